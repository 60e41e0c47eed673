/**
 * Rounds to the nearest integer, halves towards positive infinity (-2.5 gives -2, 2.5 gives 3).
 * Math.round has exactly this rule and, unlike floor(x + 0.5), no error just below a half.
 */
export function round_half_up(x: number): number {
  const r = Math.round(x);
  return r === 0 ? 0 : r;
}

/** Keeps x within [min, max]; min wins when it exceeds max. */
export function clamp(x: number, min: number, max: number): number {
  return Math.max(min, Math.min(max, x));
}
