import type { MouseEvent } from 'react';
import { check_row_click } from './check_row';

export interface OptionRowProps {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}

/** A labelled check row: text left, drawn box right. One click toggles once. */
export function OptionRow({ label, checked, disabled = false, onChange }: OptionRowProps) {
  const click = (e: MouseEvent) => {
    check_row_click(e, !disabled);
    if (!disabled) onChange(!checked);
  };
  return (
    <label className="option-row" onClick={click}>
      <span className="option-label">{label}</span>
      <input
        className="option-checkbox"
        type="checkbox"
        checked={checked}
        disabled={disabled}
        readOnly
      />
    </label>
  );
}
