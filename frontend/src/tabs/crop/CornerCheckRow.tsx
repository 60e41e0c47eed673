import type { MouseEvent } from 'react';
import { check_row_click } from './check_row';

export interface CornerCheckRowProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

/**
 * The check row set into a size group's top-right corner: text, then a read-only box. It is
 * never disabled; one click anywhere on it toggles once.
 */
export function CornerCheckRow({ label, checked, onChange }: CornerCheckRowProps) {
  const click = (e: MouseEvent) => {
    check_row_click(e, true);
    onChange(!checked);
  };
  return (
    <label className="size-constraint-row" onClick={click}>
      <span className="option-label" style={{ fontSize: 11 }}>
        {label}
      </span>
      <input className="option-checkbox" type="checkbox" checked={checked} readOnly />
    </label>
  );
}
