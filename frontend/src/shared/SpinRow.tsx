import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { clamp } from './math';

export interface SpinRowProps {
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  disabled?: boolean;
  onChange: (value: number) => void;
}

/** The user's text while it is being typed, with the value it stood for when it was typed. */
interface Draft {
  text: string;
  value: number;
}

/** A labelled number field with arrows, typing and the wheel, always clamped. */
export function SpinRow({
  label,
  value,
  min,
  max,
  step = 10,
  disabled = false,
  onChange,
}: SpinRowProps) {
  const input = useRef<HTMLInputElement>(null);
  const current = useRef({ value, min, max, step, disabled, onChange });
  useEffect(() => {
    current.current = { value, min, max, step, disabled, onChange };
  });

  // React registers wheel listeners as passive, which cannot stop the page from scrolling.
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const c = current.current;
      if (c.disabled) return;
      c.onChange(clamp(e.deltaY < 0 ? c.value + c.step : c.value - c.step, c.min, c.max));
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => el.removeEventListener('wheel', wheel);
  }, []);

  // While the field has focus it keeps what the user typed, so that a number can be typed
  // through forms that are not numbers yet ("-", an emptied field, "-0"). The field shows the
  // value the tab holds again once that value changes otherwise, or the field is left.
  const [draft, setDraft] = useState<Draft | null>(null);
  const typed = (e: ChangeEvent<HTMLInputElement>) => {
    const el = e.target;
    const focused = el.ownerDocument.activeElement === el;
    const text = el.value;
    const n = text.trim() === '' ? 0 : Number(text);
    // A half-typed number ("-", "1e") holds no number yet; a number field reads it as the
    // empty text and tells it apart by its validity.
    if (el.validity?.badInput || Number.isNaN(n)) {
      setDraft(focused ? { text, value } : null);
      return;
    }
    // A signed zero is held as 0.
    const v = clamp(n, min, max) || 0;
    // A number outside the range shows the limit at once.
    setDraft(focused && (v === n || text.trim() === '') ? { text, value: v } : null);
    onChange(v);
  };
  // As text: a number field compares a number loosely and would keep "-0" for 0.
  const shown = draft !== null && draft.value === value ? draft.text : String(value);

  return (
    <div className="spin-row">
      <span className="spin-label">{label}</span>
      <input
        ref={input}
        className="spin-input"
        type="number"
        value={shown}
        min={min}
        max={max}
        step={step}
        disabled={disabled}
        onChange={typed}
        onBlur={() => setDraft(null)}
      />
      <div className="spin-arrows">
        <button
          type="button"
          className="spin-arrow-btn"
          disabled={disabled}
          onClick={() => onChange(clamp(value + step, min, max))}
        >
          ▲
        </button>
        <button
          type="button"
          className="spin-arrow-btn"
          disabled={disabled}
          onClick={() => onChange(clamp(value - step, min, max))}
        >
          ▼
        </button>
      </div>
    </div>
  );
}
