// The CROP tab's own rules: size limits, the default crop, presets and free positions, the
// task each image gets, and the checks before APPLY. No React here.
import { preset_rect } from '@/shared/geometry';
import { split_name } from '@/shared/paths';
import type { ImageInfo, Preset, PresetRect } from '@/shared/types';

/** Size statistics of a folder's images, as the native side answers them. */
export interface FolderStats {
  min_width: number;
  min_height: number;
  max_width: number;
  max_height: number;
  count: number;
}

export interface CropSettings {
  cropWidth: number;
  cropHeight: number;
  posX: number;
  posY: number;
  /** A preset, or null for the free position (posX, posY). */
  position: Preset | null;
}

export const INITIAL_CROP: CropSettings = {
  cropWidth: 0,
  cropHeight: 0,
  posX: 0,
  posY: 0,
  position: 'top-left',
};

export interface CropTask {
  src_path: string;
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  save_path: string;
}

export interface LimitInputs {
  image: Pick<ImageInfo, 'width' | 'height'> | undefined;
  sizeConstraint: boolean;
  allInFolder: boolean;
  oneByOne: boolean;
  folderStats: FolderStats | null;
}

export interface CropLimits {
  maxW: number;
  maxH: number;
  maxPosX: number;
  maxPosY: number;
  minPosX: number;
  minPosY: number;
}

export const NO_IMAGE_LIMIT = 9999;
export const CROP_SUBFOLDER = 'crp_pics';

/** The upper bounds of the crop size, and from them the bounds of the free position. */
export function crop_limits(input: LimitInputs, crop: CropSettings): CropLimits {
  let maxW: number;
  let maxH: number;
  const { image } = input;
  if (!image) {
    maxW = NO_IMAGE_LIMIT;
    maxH = NO_IMAGE_LIMIT;
  } else if (!input.sizeConstraint) {
    maxW = maxH = Math.max(image.width, image.height);
  } else if (input.allInFolder && !input.oneByOne && input.folderStats) {
    maxW = input.folderStats.min_width;
    maxH = input.folderStats.min_height;
  } else {
    maxW = image.width;
    maxH = image.height;
  }
  return {
    maxW,
    maxH,
    maxPosX: Math.max(0, maxW - crop.cropWidth),
    maxPosY: Math.max(0, maxH - crop.cropHeight),
    minPosX: input.sizeConstraint ? 0 : -maxW,
    minPosY: input.sizeConstraint ? 0 : -maxH,
  };
}

/** Half the image at its top-left corner: the crop a newly selected image starts with. */
export function default_crop_for(image: Pick<ImageInfo, 'width' | 'height'>): CropSettings {
  return {
    cropWidth: Math.floor(image.width / 2),
    cropHeight: Math.floor(image.height / 2),
    position: 'top-left',
    posX: 0,
    posY: 0,
  };
}

export function choose_preset(crop: CropSettings, position: Preset): CropSettings {
  return { ...crop, position, posX: 0, posY: 0 };
}

// A free position of (0, 0) is stored as the preset "top-left", so that a set crop always
// has a cutting position.
function free_position(crop: CropSettings, posX: number, posY: number): CropSettings {
  return { ...crop, posX, posY, position: posX !== 0 || posY !== 0 ? null : 'top-left' };
}

export function set_free_position_x(crop: CropSettings, v: number): CropSettings {
  return free_position(crop, v, crop.posY);
}

export function set_free_position_y(crop: CropSettings, v: number): CropSettings {
  return free_position(crop, crop.posX, v);
}

/** A rectangle selected on the canvas sets both the crop size and the free position. */
export function select_crop_rect(
  crop: CropSettings,
  x: number,
  y: number,
  width: number,
  height: number,
): CropSettings {
  return { ...free_position(crop, x, y), cropWidth: width, cropHeight: height };
}

export function has_cutting_position(crop: CropSettings): boolean {
  return crop.position !== null || crop.posX !== 0 || crop.posY !== 0;
}

/** The crop rectangle on a W by H image: a preset at that image's own corner or centre. */
export function crop_rect(W: number, H: number, crop: CropSettings): PresetRect {
  return preset_rect(W, H, crop.cropWidth, crop.cropHeight, crop.position, crop.posX, crop.posY);
}

export function build_crop_task(
  image: ImageInfo,
  crop: CropSettings,
  folder: string,
  keepOriginal: boolean,
): CropTask {
  const r = crop_rect(image.width, image.height, crop);
  const { base, ext } = split_name(image.name);
  return {
    src_path: image.path,
    x1: r.x1,
    y1: r.y1,
    x2: r.x2,
    y2: r.y2,
    save_path: keepOriginal ? `${folder}/${CROP_SUBFOLDER}/${base}.${ext}` : image.path,
  };
}

/** The status text that stops APPLY, or null when the crop can be sent. */
export function crop_apply_check(crop: CropSettings): string | null {
  if (crop.cropWidth <= 0 || crop.cropHeight <= 0) return 'Set a valid crop size';
  if (!has_cutting_position(crop)) return 'Set a cutting position';
  return null;
}

/** Whether Space may open the preview for the selected image. */
export function crop_preview_ready(
  image: ImageInfo | undefined,
  crop: CropSettings,
): image is ImageInfo {
  return !!image && crop.cropWidth > 0 && crop.cropHeight > 0;
}

/** The preview command's arguments; the shared preview flow adds the size limits. */
export function crop_preview_args(image: ImageInfo, crop: CropSettings) {
  const r = crop_rect(image.width, image.height, crop);
  return {
    path: image.path,
    x1: r.x1,
    y1: r.y1,
    x2: r.x2,
    y2: r.y2,
  };
}
