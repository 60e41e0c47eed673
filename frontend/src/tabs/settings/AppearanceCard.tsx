import type { MouseEvent } from 'react';
import { check_row_click } from '@/shared/check_row';
import type { Appearance } from './appearance';

interface SettingsRowProps {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onToggle: () => void;
}

/** A settings row: read-only box, then text. A click anywhere on it toggles once. */
function SettingsRow({ label, checked, disabled = false, onToggle }: SettingsRowProps) {
  const click = (e: MouseEvent) => {
    // A click on the box keeps its default only when the setting changes with it.
    check_row_click(e, !disabled);
    if (!disabled) onToggle();
  };
  return (
    <div
      className={disabled ? 'settings-row settings-row--disabled' : 'settings-row'}
      onClick={click}
    >
      <input
        className="option-checkbox"
        type="checkbox"
        checked={checked}
        disabled={disabled}
        readOnly
      />
      <span className="option-label">{label}</span>
    </div>
  );
}

export function AppearanceCard({ appearance: a }: { appearance: Appearance }) {
  return (
    <div className="settings-group appearance-card">
      <span className="settings-group__title">Appearance</span>
      <SettingsRow
        label="Auto mode (time-based)"
        checked={a.autoMode}
        onToggle={a.toggleAutoMode}
      />
      <SettingsRow
        label="Dark mode"
        checked={a.darkMode}
        disabled={a.autoMode}
        onToggle={a.toggleDarkMode}
      />
      <SettingsRow label="Plain theme" checked={a.plainTheme} onToggle={a.togglePlainTheme} />
    </div>
  );
}
