// How a preview canvas shows an image and how mouse points map back to image pixels.
// Shared by the CROP and WATERMARK canvases.

import { clamp, round_half_up } from '@/shared/math';

/** Canvas pixels per image pixel, and where the drawn image's top-left corner sits. */
export interface CanvasFit {
  scale: number;
  offX: number;
  offY: number;
}

/** A fit together with the drawn size of the image. */
export interface FittedBox extends CanvasFit {
  dw: number;
  dh: number;
}

export interface Point {
  x: number;
  y: number;
}

/** Initial canvas size, before the wrapper has reported its own. */
export const INITIAL_CANVAS_WIDTH = 246;
export const INITIAL_CANVAS_HEIGHT = 138;

const round = round_half_up;

/**
 * Fits a W by H image into a canvas of cw by ch, centred. There is no upper limit on the
 * scale: a small image is enlarged to fill the canvas.
 */
export function fit_image(cw: number, ch: number, W: number, H: number): FittedBox {
  const scale = Math.min(cw / W, ch / H);
  const dw = round(W * scale);
  const dh = round(H * scale);
  return { scale, offX: round((cw - dw) / 2), offY: round((ch - dh) / 2), dw, dh };
}

/** The mouse event's point in canvas layout pixels. */
export function canvas_point(
  event: { clientX: number; clientY: number },
  canvas: { getBoundingClientRect(): { left: number; top: number } },
): Point {
  const r = canvas.getBoundingClientRect();
  return { x: event.clientX - r.left, y: event.clientY - r.top };
}

/**
 * A canvas point as an image corner coordinate, clamped to [0, W] by [0, H]; (0, 0) before
 * any image has been drawn.
 */
export function canvas_to_image(
  fit: CanvasFit | null,
  cx: number,
  cy: number,
  W: number,
  H: number,
): Point {
  if (!fit) return { x: 0, y: 0 };
  return {
    x: clamp(round((cx - fit.offX) / fit.scale), 0, W),
    y: clamp(round((cy - fit.offY) / fit.scale), 0, H),
  };
}

/**
 * Clears the canvas, draws the image fitted into it and returns the fit. The caller has
 * checked that W and H are above 0.
 */
export function draw_fitted_image(
  ctx: CanvasRenderingContext2D,
  image: CanvasImageSource,
  cw: number,
  ch: number,
  W: number,
  H: number,
): CanvasFit {
  const box = fit_image(cw, ch, W, H);
  ctx.drawImage(image, box.offX, box.offY, box.dw, box.dh);
  return { scale: box.scale, offX: box.offX, offY: box.offY };
}
