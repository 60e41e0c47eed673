// The watermark as the canvas draws it: the same 3D turn with perspective as the native merge
// (rotation about X, then Y, then Z; viewing distance max(w, h) / 2 times the depth; inverse
// mapping with bilinear sampling; a 2-pixel margin; at most 16384 pixels a side), in double
// precision, applied to a copy scaled to the canvas and drawn at the canvas's own opacity.
import { clamp, round_half_up } from '@/shared/math';

const round = round_half_up;
const MAX_SIDE = 16384;
const MIN_DET = 1e-6;
/** Output pixels computed beyond the visible part, so that its edges still blend correctly. */
const CLIP_MARGIN = 2;

export interface Projection {
  c1x: number;
  c1y: number;
  c1z: number;
  c2x: number;
  c2y: number;
  c2z: number;
  /** The viewing distance. */
  D: number;
  hw: number;
  hh: number;
}

/** Where the turned w by h image lies: its output size and the box centre within it. */
export interface TransformLayout extends Projection {
  ow: number;
  oh: number;
  ox: number;
  oy: number;
}

/**
 * The layout of the turned w by h image, "flat" when it is drawn untransformed (no angle, or
 * bounds that are degenerate or not finite), or null when nothing is drawn.
 */
export function transform_layout(
  w: number,
  h: number,
  rotateZ: number,
  rotateX: number,
  rotateY: number,
  depth: number,
): TransformLayout | 'flat' | null {
  if (rotateZ === 0 && rotateX === 0 && rotateY === 0) return 'flat';
  const rad = (d: number) => (d * Math.PI) / 180;
  const cZ = Math.cos(rad(rotateZ));
  const sZ = Math.sin(rad(rotateZ));
  const cX = Math.cos(rad(rotateX));
  const sX = Math.sin(rad(rotateX));
  const cY = Math.cos(rad(rotateY));
  const sY = Math.sin(rad(rotateY));
  const p: Projection = {
    c1x: cY * cZ,
    c1y: cY * sZ,
    c1z: -sY,
    c2x: sY * sX * cZ - cX * sZ,
    c2y: sY * sX * sZ + cX * cZ,
    c2z: cY * sX,
    D: Math.max(w / 2, h / 2) * clamp(depth, 1, 20),
    hw: w / 2,
    hh: h / 2,
  };
  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  for (const [x, y] of [
    [-p.hw, -p.hh],
    [p.hw, -p.hh],
    [-p.hw, p.hh],
    [p.hw, p.hh],
  ]) {
    const X = x * p.c1x + y * p.c2x;
    const Y = x * p.c1y + y * p.c2y;
    const Z = x * p.c1z + y * p.c2z;
    const s = p.D / Math.max(p.D + Z, 1);
    minX = Math.min(minX, X * s);
    maxX = Math.max(maxX, X * s);
    minY = Math.min(minY, Y * s);
    maxY = Math.max(maxY, Y * s);
  }
  const finite = [minX, maxX, minY, maxY].every(Number.isFinite);
  if (!finite || maxX <= minX || maxY <= minY) return 'flat';
  const ow = Math.min(MAX_SIDE, Math.ceil(maxX - minX) + 4);
  const oh = Math.min(MAX_SIDE, Math.ceil(maxY - minY) + 4);
  if (ow <= 0 || oh <= 0) return null;
  return { ...p, ow, oh, ox: round(-minX) + 2, oy: round(-minY) + 2 };
}

/** A rectangle of output pixels: columns j0 to j1 - 1, rows i0 to i1 - 1. */
export interface PixelRect {
  j0: number;
  i0: number;
  j1: number;
  i1: number;
}

/**
 * Fills the output pixels of `rect` (RGBA, row by row, rect-sized) from the w by h source
 * (RGBA, not premultiplied): each output pixel is the bilinear sample at the source point that
 * projects onto it, or transparent where there is none.
 */
export function transform_pixels(
  src: Uint8ClampedArray,
  w: number,
  h: number,
  t: TransformLayout,
  rect: PixelRect,
): Uint8ClampedArray<ArrayBuffer> {
  const rw = rect.j1 - rect.j0;
  const out = new Uint8ClampedArray(Math.max(0, rw) * Math.max(0, rect.i1 - rect.i0) * 4);
  const { D, c1x, c1y, c1z, c2x, c2y, c2z, hw, hh } = t;
  for (let i = rect.i0; i < rect.i1; i++) {
    const py = i - t.oy;
    const a21 = D * c1y - py * c1z;
    const a22 = D * c2y - py * c2z;
    for (let j = rect.j0; j < rect.j1; j++) {
      const px = j - t.ox;
      const a11 = D * c1x - px * c1z;
      const a12 = D * c2x - px * c2z;
      const det = a11 * a22 - a12 * a21;
      if (!Number.isFinite(det) || Math.abs(det) < MIN_DET) continue;
      const sx = (D * px * a22 - D * py * a12) / det + hw;
      const sy = (D * py * a11 - D * px * a21) / det + hh;
      if (!(sx >= 0 && sx < w && sy >= 0 && sy < h)) continue;
      const x0 = Math.floor(sx);
      const y0 = Math.floor(sy);
      const x1 = Math.min(x0 + 1, w - 1);
      const y1 = Math.min(y0 + 1, h - 1);
      const fx = sx - x0;
      const fy = sy - y0;
      const k00 = (1 - fx) * (1 - fy);
      const k10 = fx * (1 - fy);
      const k01 = (1 - fx) * fy;
      const k11 = fx * fy;
      const p00 = (y0 * w + x0) * 4;
      const p10 = (y0 * w + x1) * 4;
      const p01 = (y1 * w + x0) * 4;
      const p11 = (y1 * w + x1) * 4;
      const o = ((i - rect.i0) * rw + (j - rect.j0)) * 4;
      for (let c = 0; c < 4; c++) {
        const v = k00 * src[p00 + c] + k10 * src[p10 + c] + k01 * src[p01 + c] + k11 * src[p11 + c];
        out[o + c] = clamp(round(v), 0, 255);
      }
    }
  }
  return out;
}

export interface WatermarkDrawing {
  /** The box centre on the canvas. */
  cx: number;
  cy: number;
  /** The box size on the canvas. */
  bw: number;
  bh: number;
  rotateZ: number;
  rotateX: number;
  rotateY: number;
  /** 0 to 1. */
  alpha: number;
  mirror: boolean;
  depth: number;
}

function new_canvas(width: number, height: number): HTMLCanvasElement {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  return c;
}

/**
 * Draws the watermark turned and in perspective, centred on (cx, cy). Only the output pixels
 * that land on the canvas (and a small margin) are computed: what lies beyond its edges is
 * never seen, and a strong tilt can make the turned image far larger than the canvas.
 */
export function draw_watermark(
  ctx: CanvasRenderingContext2D,
  image: CanvasImageSource,
  d: WatermarkDrawing,
) {
  if (d.bw <= 0 || d.bh <= 0) return;
  const w = Math.max(1, round(d.bw));
  const h = Math.max(1, round(d.bh));
  ctx.save();
  try {
    ctx.globalAlpha = d.alpha;
    const scratch = new_canvas(w, h);
    const sctx = scratch.getContext('2d', { willReadFrequently: true });
    if (!sctx) return;
    sctx.imageSmoothingEnabled = true;
    sctx.imageSmoothingQuality = 'high';
    if (d.mirror) {
      sctx.translate(w, 0);
      sctx.scale(-1, 1);
    }
    sctx.drawImage(image, 0, 0, w, h);
    const layout = transform_layout(w, h, d.rotateZ, d.rotateX, d.rotateY, d.depth);
    if (layout === null) return;
    if (layout === 'flat') {
      ctx.drawImage(scratch, d.cx - w / 2, d.cy - h / 2);
      return;
    }
    const left = d.cx - layout.ox;
    const top = d.cy - layout.oy;
    const canvas = ctx.canvas;
    const rect: PixelRect = {
      j0: clamp(Math.floor(-left) - CLIP_MARGIN, 0, layout.ow),
      i0: clamp(Math.floor(-top) - CLIP_MARGIN, 0, layout.oh),
      j1: clamp(Math.ceil(canvas.width - left) + CLIP_MARGIN, 0, layout.ow),
      i1: clamp(Math.ceil(canvas.height - top) + CLIP_MARGIN, 0, layout.oh),
    };
    if (rect.j1 <= rect.j0 || rect.i1 <= rect.i0) return;
    const src = sctx.getImageData(0, 0, w, h).data;
    const pixels = transform_pixels(src, w, h, layout, rect);
    const part = new_canvas(rect.j1 - rect.j0, rect.i1 - rect.i0);
    const pctx = part.getContext('2d');
    if (!pctx) return;
    pctx.putImageData(new ImageData(pixels, part.width, part.height), 0, 0);
    ctx.drawImage(part, left + rect.j0, top + rect.i0);
  } finally {
    ctx.restore();
  }
}
