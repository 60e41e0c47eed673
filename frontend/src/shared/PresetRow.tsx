import type { MouseEvent } from 'react';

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
    e.preventDefault();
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
