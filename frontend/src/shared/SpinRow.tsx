import { useEffect, useRef, type ChangeEvent } from 'react';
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

  const typed = (e: ChangeEvent<HTMLInputElement>) => {
    // A half-typed number ("2.", "-") has no value yet; wait for the next keystroke.
    if (e.target.validity?.badInput) return;
    const text = e.target.value;
    const n = text.trim() === '' ? 0 : Number(text);
    onChange(clamp(Number.isNaN(n) ? 0 : n, min, max));
  };

  return (
    <div className="spin-row">
      <span className="spin-label">{label}</span>
      <input
        ref={input}
        className="spin-input"
        type="number"
        value={value}
        min={min}
        max={max}
        step={step}
        disabled={disabled}
        onChange={typed}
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
