// The root view: creates the application state, lays out the window and owns the keyboard.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Bridge } from "../bridge";
import { offerDownload } from "../download";
import { smtpSendTo } from "../format";
import { handleKey } from "../keys";
import { browserNotifyEnv } from "../notify";
import { AppState } from "../state";
import type { ThemeEnv } from "../theme";
import type { AttachmentMeta } from "../types";
import { ErrorBoundary } from "./ErrorBoundary";
import { MessageList } from "./MessageList";
import { MessageViewer } from "./MessageViewer";
import { ShortcutSheet } from "./ShortcutSheet";
import { Sidebar } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { UpdateBanner } from "./UpdateBanner";

interface Props {
  bridge: Bridge;
  env: ThemeEnv;
}

export function App({ bridge, env }: Props) {
  const state = useMemo(() => {
    // In the window the shell posts notifications of its own.
    const notify = bridge.inWindow() ? null : browserNotifyEnv(() => state.notificationsEnabled.peek());
    const state: AppState = new AppState(bridge, env, notify);
    return state;
  }, [bridge, env]);
  const [showHelp, setShowHelp] = useState(false);

  useEffect(() => state.start(), [state]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) =>
      handleKey(
        event,
        {
          emails: state.emails.peek(),
          selectedEmailId: state.selectedEmailId.peek(),
          selectEmail: (id) => void state.selectEmail(id),
          deleteEmail: (id) => void state.deleteEmail(id),
          focusSearch: () => document.getElementById("search-input")?.focus(),
          showHelp: () => setShowHelp(true),
        },
        document.querySelector('[aria-modal="true"]') !== null,
      );
    const onFront = () => {
      if (document.visibilityState === "visible") state.mailSeen();
    };
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("focus", onFront);
    document.addEventListener("visibilitychange", onFront);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("focus", onFront);
      document.removeEventListener("visibilitychange", onFront);
    };
  }, [state]);

  const saveAttachment = async (attachment: AttachmentMeta) => {
    const bytes = await state.attachmentContent(attachment.id);
    if (bytes === null) return;
    offerDownload(
      bytes,
      attachment.content_type || "application/octet-stream",
      attachment.filename || "attachment",
    );
  };

  const selectedInbox = state.inboxes.value.find((inbox) => inbox.id === state.selectedInboxId.value);

  return (
    <>
      <UpdateBanner bridge={bridge} />
      <div class="app-columns">
        <ErrorBoundary part="sidebar">
          <Sidebar
            inboxes={state.inboxes.value}
            selectedInboxId={state.selectedInboxId.value}
            onSelectInbox={state.setSelectedInboxId}
            onCreateInbox={(name, address) => void state.createInbox(name, address)}
            onDeleteInbox={(id) => void state.deleteInbox(id)}
            themeMode={state.themeMode.value}
            onSetTheme={state.setTheme}
            smtp={state.smtpStatus.value}
            notificationsEnabled={state.notificationsEnabled.value}
            onSetNotifications={state.setNotificationsEnabled}
            inWindow={bridge.inWindow()}
          />
        </ErrorBoundary>
        <ErrorBoundary part="message list">
          <MessageList
            emails={state.emails.value}
            selectedEmailId={state.selectedEmailId.value}
            onSelectEmail={(id) => void state.selectEmail(id)}
            searchQuery={state.searchQuery.value}
            onSearchChange={state.setSearchQuery}
            onDeleteAll={() => void state.deleteAllEmails()}
            total={state.listTotal()}
            scopeName={selectedInbox?.name ?? null}
            onLoadMore={state.loadMore}
            sendTo={smtpSendTo(state.smtpStatus.value)}
          />
        </ErrorBoundary>
        <ErrorBoundary part="message viewer">
          <MessageViewer
            email={state.selectedEmail.value}
            attachments={state.attachments.value}
            linkChecks={state.linkChecks.value}
            smtpSession={state.smtpSession.value}
            loading={state.loading.value}
            onRunLinkCheck={state.runLinkCheck}
            onPreviewDocument={state.previewDocument}
            onExport={state.exportEmail}
            onDelete={(id) => void state.deleteEmail(id)}
            onSaveAttachment={(attachment) => void saveAttachment(attachment)}
          />
        </ErrorBoundary>
      </div>
      <StatusBar stats={state.stats.value} smtp={state.smtpStatus.value} />
      {showHelp ? <ShortcutSheet onClose={() => setShowHelp(false)} /> : null}
    </>
  );
}
