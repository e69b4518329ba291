// The root view: creates the application state, lays out the window and owns the keyboard.
import { useEffect, useMemo } from "preact/hooks";
import type { Bridge } from "../bridge";
import { offerDownload } from "../download";
import { handleKey } from "../keys";
import { AppState } from "../state";
import type { ThemeEnv } from "../theme";
import type { AttachmentMeta } from "../types";
import { MessageList } from "./MessageList";
import { MessageViewer } from "./MessageViewer";
import { Sidebar } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { UpdateBanner } from "./UpdateBanner";

interface Props {
  bridge: Bridge;
  env: ThemeEnv;
}

export function App({ bridge, env }: Props) {
  const state = useMemo(() => new AppState(bridge, env), [bridge, env]);

  useEffect(() => state.start(), [state]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) =>
      handleKey(event, {
        emails: state.emails.peek(),
        selectedEmailId: state.selectedEmailId.peek(),
        selectEmail: (id) => void state.selectEmail(id),
        deleteEmail: (id) => void state.deleteEmail(id),
        focusSearch: () => document.getElementById("search-input")?.focus(),
      });
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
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

  return (
    <>
      <UpdateBanner bridge={bridge} />
      <div class="app-columns">
        <Sidebar
          inboxes={state.inboxes.value}
          selectedInboxId={state.selectedInboxId.value}
          onSelectInbox={state.setSelectedInboxId}
          onCreateInbox={(name, address) => void state.createInbox(name, address)}
          onDeleteInbox={(id) => void state.deleteInbox(id)}
          themeMode={state.themeMode.value}
          onSetTheme={state.setTheme}
        />
        <MessageList
          emails={state.emails.value}
          selectedEmailId={state.selectedEmailId.value}
          onSelectEmail={(id) => void state.selectEmail(id)}
          searchQuery={state.searchQuery.value}
          onSearchChange={state.setSearchQuery}
          onDeleteAll={() => void state.deleteAllEmails()}
        />
        <MessageViewer
          email={state.selectedEmail.value}
          attachments={state.attachments.value}
          linkChecks={state.linkChecks.value}
          loading={state.loading.value}
          onRunLinkCheck={(id) => void state.runLinkCheck(id)}
          onSanitizeHtml={state.sanitizeHtml}
          onExport={state.exportEmail}
          onDelete={(id) => void state.deleteEmail(id)}
          onSaveAttachment={(attachment) => void saveAttachment(attachment)}
        />
      </div>
      <StatusBar stats={state.stats.value} />
    </>
  );
}
