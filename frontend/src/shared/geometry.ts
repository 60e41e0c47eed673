import type { PresetRect } from './types';

/**
 * The corners of a w by h rectangle on a W by H image, placed by a preset or, for any other
 * position (null included), at the free point (x, y). Nothing is clamped.
 */
export function preset_rect(
  W: number,
  H: number,
  w: number,
  h: number,
  position: string | null | undefined,
  x: number,
  y: number,
): PresetRect {
  switch (position) {
    case 'top-left':
      return { x1: 0, y1: 0, x2: w, y2: h };
    case 'top-right':
      return { x1: W - w, y1: 0, x2: W, y2: h };
    case 'bottom-left':
      return { x1: 0, y1: H - h, x2: w, y2: H };
    case 'bottom-right':
      return { x1: W - w, y1: H - h, x2: W, y2: H };
    case 'center':
      return {
        x1: Math.floor(W / 2 - w / 2),
        y1: Math.floor(H / 2 - h / 2),
        x2: Math.floor(W / 2 + w / 2),
        y2: Math.floor(H / 2 + h / 2),
      };
    default:
      return { x1: x, y1: y, x2: x + w, y2: y + h };
  }
}

/** The top-left corner of `preset_rect`. */
export function preset_origin(
  W: number,
  H: number,
  w: number,
  h: number,
  position: string | null | undefined,
  x: number,
  y: number,
): { x: number; y: number } {
  const r = preset_rect(W, H, w, h, position, x, y);
  return { x: r.x1, y: r.y1 };
}
