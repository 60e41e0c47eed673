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

/**
 * Whether a field's text, as a number field reports it, stands for `value` while more keys may
 * follow: the value's own text, the emptied field or a text with no number yet (both 0), or
 * the value with a sign or decimals still being typed ("-0", "2.0", ".5"). Not a number past
 * the range, which shows the limit, nor leading zeros ("00", "-05"), which show the value.
 */
function on_the_way(text: string, value: number): boolean {
  if (text === '') return value === 0;
  return /^-?(0|[1-9][0-9]*)?(\.[0-9]*)?$/.test(text) && Number(text) === value;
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

  // The field always shows the value the tab holds. While it has focus it keeps a typed text
  // that is that value on its way to a longer number ("-", "", "-0", "2.0"), so that a number
  // can be typed key by key; any other text ("00", "05", a number beyond the range) turns into
  // the value at once.
  const [draft, setDraft] = useState<Draft | null>(null);
  const typed = (e: ChangeEvent<HTMLInputElement>) => {
    const el = e.target;
    const focused = el.ownerDocument.activeElement === el;
    // A number field reports a text that holds no number yet ("-", ".", "1e") as the empty
    // text, told apart by its validity; like the emptied field it reads as 0.
    const text = el.validity?.badInput || Number.isNaN(Number(el.value)) ? '' : el.value;
    // A signed zero is held as 0.
    const v = clamp(Number(text), min, max) || 0;
    setDraft(focused && on_the_way(text, v) ? { text, value: v } : null);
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
