// The switch for new-mail notifications (the `notifications_enabled` setting). In a browser it is
// on only once the browser allows notifications, and it asks only when the user clicks it.
import { useState } from "preact/hooks";
import { askNotificationPermission, notificationPermission } from "../notify";

interface Props {
  enabled: boolean;
  onSet: (on: boolean) => Promise<void>;
  inWindow: boolean;
}

export function NotificationSwitch({ enabled, onSet, inWindow }: Props) {
  const [permission, setPermission] = useState(notificationPermission);
  const allowed = inWindow || permission === "granted";
  const on = enabled && allowed;
  const blocked = !inWindow && (permission === "denied" || permission === "unsupported");

  const toggle = async () => {
    if (on) {
      await onSet(false);
      return;
    }
    if (!inWindow) {
      const granted = await askNotificationPermission();
      setPermission(notificationPermission());
      if (!granted) return;
    }
    await onSet(true);
  };

  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      class={`notify-switch${on ? " on" : ""}`}
      disabled={blocked}
      title={blocked ? "This browser does not allow notifications for the page" : undefined}
      onClick={() => void toggle()}
    >
      <span class="notify-label">Notify on new mail</span>
      <span class="notify-track" aria-hidden="true">
        <span class="notify-thumb" />
      </span>
    </button>
  );
}
