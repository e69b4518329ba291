// The three-way theme control: Light, System, Dark.
import { MonitorIcon, MoonIcon, SunIcon } from "../icons";
import type { ThemeMode } from "../types";

const options = [
  { mode: "light", label: "Light", Icon: SunIcon },
  { mode: "system", label: "System", Icon: MonitorIcon },
  { mode: "dark", label: "Dark", Icon: MoonIcon },
] as const;

interface Props {
  themeMode: ThemeMode;
  onSetTheme: (mode: ThemeMode) => void;
}

export function ThemeSwitch({ themeMode, onSetTheme }: Props) {
  return (
    <div class="theme-switch" role="group" aria-label="Theme">
      {options.map(({ mode, label, Icon }) => (
        <button
          type="button"
          key={mode}
          class={`theme-option${mode === themeMode ? " active" : ""}`}
          aria-pressed={mode === themeMode}
          onClick={() => onSetTheme(mode)}
        >
          <Icon size={14} />
          {label}
        </button>
      ))}
    </div>
  );
}
