// The WATERMARK tab's own rules: the watermark box on an image, the bounds of the turned
// watermark, free positions and their clamp, presets with padding, the handlers of the
// controls, the merge task of each image and the preview's arguments. No React here.
import { preset_origin } from '@/shared/geometry';
import { clamp, round_half_up } from '@/shared/math';
import type { ImageInfo, Preset } from '@/shared/types';

const round = round_half_up;
const radians = (degrees: number) => (degrees * Math.PI) / 180;

export const MERGE_SUBFOLDER = 'mrg_pics';
export const WM_DIR_KEY = 'tessera_merge_wm_dir';
export const BASE_DIR_KEY = 'tessera_merge_base_dir';
/** The preset that a free position of (0, 0) stands for. */
export const DEFAULT_PRESET: Preset = 'bottom-right';

export interface WatermarkSettings {
  /** Watermark size in percent of the base image's width and height. */
  wmWidthPct: number;
  wmHeightPct: number;
  /** The height follows the watermark's own aspect ratio. */
  keepRatio: boolean;
  /** 0 to 100. */
  opacity: number;
  /** A preset, or null for the free position (posX, posY). */
  position: Preset | null;
  /** Free position of the box's top-left corner in percent of the base image. */
  posX: number;
  posY: number;
  /** Padding in pixels of the master image, used with the four corner presets. */
  padX: number;
  padY: number;
  /** Degrees. */
  rotateX: number;
  rotateY: number;
  rotateZ: number;
  /** The perspective factor ("Depth"). */
  perspective: number;
  mirror: boolean;
}

export const INITIAL_WATERMARK: WatermarkSettings = {
  wmWidthPct: 30,
  wmHeightPct: 30,
  keepRatio: true,
  opacity: 100,
  position: DEFAULT_PRESET,
  posX: 0,
  posY: 0,
  padX: 0,
  padY: 0,
  rotateX: 0,
  rotateY: 0,
  rotateZ: 0,
  perspective: 4,
  mirror: false,
};

/** Field order as the native record has it. */
export interface MergeTask {
  base_path: string;
  wm_path: string;
  wm_w: number;
  wm_h: number;
  x: number;
  y: number;
  opacity: number;
  rotate_z: number;
  rotate_x: number;
  rotate_y: number;
  mirror: boolean;
  perspective: number;
  save_path: string;
}

/** Extent of the turned box relative to the box's centre, in base-image pixels. */
export interface TransformBounds {
  minX: number;
  maxX: number;
  minY: number;
  maxY: number;
}

type Size = Pick<ImageInfo, 'width' | 'height'>;

/** The watermark's width divided by its height; 1 while none is chosen. */
export function aspect_ratio(watermark: Size | null): number {
  return watermark ? watermark.width / watermark.height : 1;
}

/**
 * The watermark box on a W by H image. With "Keep ratio" the height follows the aspect ratio
 * a and the width shrinks so that the height never exceeds H.
 */
export function watermark_size(
  W: number,
  H: number,
  a: number,
  s: Pick<WatermarkSettings, 'wmWidthPct' | 'wmHeightPct' | 'keepRatio'>,
): { w: number; h: number } {
  const w0 = round((s.wmWidthPct / 100) * W);
  if (!s.keepRatio) return { w: w0, h: round((s.wmHeightPct / 100) * H) };
  const w = round(w0 / a) > H ? round(H * a) : w0;
  return { w, h: round(w / a) };
}

/**
 * How far the turned w by h box reaches from its centre, used to keep free positions inside
 * the image. The distance is max(w, h) times the depth as set.
 */
export function transformed_bounds(
  rotateX: number,
  rotateY: number,
  rotateZ: number,
  w: number,
  h: number,
  depth: number,
): TransformBounds {
  const hw = w / 2;
  const hh = h / 2;
  if (rotateX === 0 && rotateY === 0 && rotateZ === 0) {
    return { minX: -hw, maxX: hw, minY: -hh, maxY: hh };
  }
  const [cX, sX] = [Math.cos(radians(rotateX)), Math.sin(radians(rotateX))];
  const [cY, sY] = [Math.cos(radians(rotateY)), Math.sin(radians(rotateY))];
  const [cZ, sZ] = [Math.cos(radians(rotateZ)), Math.sin(radians(rotateZ))];
  const D = Math.max(w, h) * depth;
  const xs: number[] = [];
  const ys: number[] = [];
  for (const [x, y] of [
    [-hw, -hh],
    [hw, -hh],
    [-hw, hh],
    [hw, hh],
  ]) {
    const X = cY * cZ * x + (sY * sX * cZ - cX * sZ) * y;
    const Y = cY * sZ * x + (sY * sX * sZ + cX * cZ) * y;
    const Z = -sY * x + cY * sX * y;
    if (D + Z <= 1) {
      xs.push(0);
      ys.push(0);
    } else {
      xs.push((X * D) / (D + Z));
      ys.push((Y * D) / (D + Z));
    }
  }
  return {
    minX: Math.min(...xs),
    maxX: Math.max(...xs),
    minY: Math.min(...ys),
    maxY: Math.max(...ys),
  };
}

type Transform = Pick<WatermarkSettings, 'rotateX' | 'rotateY' | 'rotateZ' | 'perspective'>;

function bounds_of(s: Transform, w: number, h: number): TransformBounds {
  return transformed_bounds(s.rotateX, s.rotateY, s.rotateZ, w, h, s.perspective);
}

/** One axis of the free position's clamp: the lower bound wins when the two cross. */
function clamp_axis(want: number, size: number, side: number, lo: number, hi: number): number {
  return Math.max(round(-size / 2 - lo), Math.min(want, round(side - size / 2 - hi)));
}

/**
 * The free position (posX, posY in percent) in pixels on a W by H image for a w by h box,
 * clamped so that the turned watermark stays inside the image.
 */
export function free_position(
  s: Transform & Pick<WatermarkSettings, 'posX' | 'posY'>,
  W: number,
  H: number,
  w: number,
  h: number,
): { x: number; y: number } {
  const b = bounds_of(s, w, h);
  return {
    x: clamp_axis(round((s.posX / 100) * W), w, W, b.minX, b.maxX),
    y: clamp_axis(round((s.posY / 100) * H), h, H, b.minY, b.maxY),
  };
}

/**
 * The clamp of a dragged box: its top-left corner (x, y) in image pixels, kept so that the
 * turned watermark stays inside the W by H image, rounded.
 */
export function clamp_dragged(
  s: Transform,
  W: number,
  H: number,
  w: number,
  h: number,
  x: number,
  y: number,
): { x: number; y: number } {
  const b = bounds_of(s, w, h);
  return {
    x: round(clamp_axis(x, w, W, b.minX, b.maxX)),
    y: round(clamp_axis(y, h, H, b.minY, b.maxY)),
  };
}

/**
 * Moves a box placed at a corner preset inwards by the padding, never out of the image. The
 * centre and the free position are left as they are.
 */
export function apply_padding(
  x: number,
  y: number,
  W: number,
  H: number,
  w: number,
  h: number,
  preset: Preset | null,
  px: number,
  py: number,
): { x: number; y: number } {
  if (preset === null || preset === 'center') return { x, y };
  const left = preset === 'top-left' || preset === 'bottom-left';
  const top = preset === 'top-left' || preset === 'top-right';
  return {
    x: Math.max(0, Math.min(W - w, left ? x + px : x - px)),
    y: Math.max(0, Math.min(H - h, top ? y + py : y - py)),
  };
}

/**
 * The box's top-left corner on a W by H image for a w by h box: the preset's corner or the
 * clamped free position, then the padding (px, py) as given.
 */
export function placed_position(
  s: WatermarkSettings,
  W: number,
  H: number,
  w: number,
  h: number,
  px: number,
  py: number,
): { x: number; y: number } {
  const origin = s.position
    ? preset_origin(W, H, w, h, s.position, 0, 0)
    : free_position(s, W, H, w, h);
  return apply_padding(origin.x, origin.y, W, H, w, h, s.position, px, py);
}

/** The box on the selected image, as the canvas and the preview show it. */
export interface ShownBox {
  w: number;
  h: number;
  x: number;
  y: number;
}

/** Size and position of the box on an image (the padding unscaled). */
export function shown_box(
  s: WatermarkSettings,
  image: Size | undefined,
  watermark: Size | null,
): ShownBox {
  const W = image?.width ?? 0;
  const H = image?.height ?? 0;
  const { w, h } = watermark_size(W, H, aspect_ratio(watermark), s);
  const { x, y } = placed_position(s, W, H, w, h, s.padX, s.padY);
  return { w, h, x, y };
}

// Handlers of the controls.

/** A preset clears the free position and the padding, also when chosen again. */
export function choose_preset(s: WatermarkSettings, value: Preset): WatermarkSettings {
  return { ...s, position: value, posX: 0, posY: 0, padX: 0, padY: 0 };
}

/** The X field; (0, 0) stands for the default preset. The padding stays. */
export function set_free_position_x(s: WatermarkSettings, v: number): WatermarkSettings {
  return { ...s, posX: v, position: v !== 0 || s.posY !== 0 ? null : DEFAULT_PRESET };
}

/** The Y field, likewise. */
export function set_free_position_y(s: WatermarkSettings, v: number): WatermarkSettings {
  return { ...s, posY: v, position: v !== 0 || s.posX !== 0 ? null : DEFAULT_PRESET };
}

const two_decimals = (v: number) => round(v * 100) / 100;

/** The canvas drag: a free position in percent with two decimals. The padding stays. */
export function move_watermark(
  s: WatermarkSettings,
  x: number,
  y: number,
  W: number,
  H: number,
): WatermarkSettings {
  return {
    ...s,
    posX: W === 0 ? 0 : two_decimals((x / W) * 100),
    posY: H === 0 ? 0 : two_decimals((y / H) * 100),
    position: null,
  };
}

/** The canvas wheel. */
export function nudge_opacity(s: WatermarkSettings, delta: number): WatermarkSettings {
  return { ...s, opacity: clamp(s.opacity + delta, 0, 100) };
}

/**
 * The merge task of one image: the same relative size, the preset with the padding scaled by
 * the ratio of this image's shorter side to the master's, or the free position clamped on
 * this image.
 */
export function build_merge_task(
  s: WatermarkSettings,
  image: ImageInfo,
  watermark: ImageInfo,
  master: Size | undefined,
  savePath: string,
): MergeTask {
  const W = image.width;
  const H = image.height;
  const { w, h } = watermark_size(W, H, aspect_ratio(watermark), s);
  const side = Math.min(W, H);
  const m = master ? Math.min(master.width, master.height) : side;
  const pX = m > 0 ? round((s.padX / m) * side) : s.padX;
  const pY = m > 0 ? round((s.padY / m) * side) : s.padY;
  const { x, y } = placed_position(s, W, H, w, h, pX, pY);
  return {
    base_path: image.path,
    wm_path: watermark.path,
    wm_w: w,
    wm_h: h,
    x,
    y,
    opacity: s.opacity / 100,
    rotate_z: s.rotateZ,
    rotate_x: s.rotateX,
    rotate_y: s.rotateY,
    mirror: s.mirror,
    perspective: s.perspective,
    save_path: savePath,
  };
}

/**
 * The arguments of `get_merge_preview` for the selected image (without the fit box), or null
 * while there is nothing to preview.
 */
export function merge_preview_args(
  s: WatermarkSettings,
  image: ImageInfo | undefined,
  watermark: ImageInfo | null,
): Record<string, unknown> | null {
  if (!image || !watermark) return null;
  const box = shown_box(s, image, watermark);
  if (!(box.w > 0 && box.h > 0)) return null;
  return {
    basePath: image.path,
    wmPath: watermark.path,
    wmW: box.w,
    wmH: box.h,
    x: box.x,
    y: box.y,
    opacity: s.opacity / 100,
    rotateZ: s.rotateZ,
    rotateX: s.rotateX,
    rotateY: s.rotateY,
    mirror: s.mirror,
    perspective: s.perspective,
  };
}
