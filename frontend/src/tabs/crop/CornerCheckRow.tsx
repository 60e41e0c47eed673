import type { MouseEvent } from 'react';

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
    // The label would otherwise pass the click on to its box as a second click.
    e.preventDefault();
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
