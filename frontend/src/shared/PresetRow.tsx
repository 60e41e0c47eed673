import type { MouseEvent } from 'react';
import { check_row_click } from './check_row';

export interface PresetRowProps {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: () => void;
  className?: string;
}

/** A preset choice: drawn box first, then its text. One click calls `onChange` once. */
export function PresetRow({
  label,
  checked,
  disabled = false,
  onChange,
  className = 'preset-row',
}: PresetRowProps) {
  const click = (e: MouseEvent) => {
    // A ticked preset stays ticked when it is chosen again.
    check_row_click(e, !disabled && !checked);
    if (!disabled) onChange();
  };
  return (
    <label className={className} onClick={click}>
      <input
        className="option-checkbox"
        type="checkbox"
        checked={checked}
        disabled={disabled}
        readOnly
      />
      <span className="preset-label">{label}</span>
    </label>
  );
}
