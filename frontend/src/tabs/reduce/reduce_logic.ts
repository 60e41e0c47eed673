// The REDUCE / RESIZE tab's own rules: its settings, when APPLY may run, which fields are in
// force, and the task each image gets with its output name. No React here.
import { split_name } from '@/shared/paths';
import type { ImageInfo } from '@/shared/types';

export const OutputFormatTable = [
  { value: 'original', label: 'Original', note: 'keep source format' },
  { value: 'jpeg', label: 'JPEG', note: 'lossy · smallest' },
  { value: 'png', label: 'PNG', note: 'lossless · alpha' },
  { value: 'webp', label: 'WebP', note: 'modern · best ratio' },
  { value: 'pdf', label: 'PDF', note: 'document · page' },
] as const;

export type OutputFormat = (typeof OutputFormatTable)[number]['value'];

export interface ReduceSettings {
  resizePct: number;
  resizeW: number;
  resizeH: number;
  keepRatio: boolean;
  qualityPct: number;
  format: OutputFormat;
}

export const INITIAL_REDUCE: ReduceSettings = {
  resizePct: 0,
  resizeW: 0,
  resizeH: 0,
  keepRatio: true,
  qualityPct: 0,
  format: 'original',
};

export interface ReduceTask {
  src_path: string;
  save_path: string;
  resize_pct: number;
  resize_w: number;
  resize_h: number;
  keep_ratio: boolean;
  quality_pct: number;
  output_format: OutputFormat;
}

export const REDUCE_SUBFOLDER = 'rds_pics';

/**
 * APPLY needs a loaded image and at least one change. A height alone does not count: the
 * native side resizes by height only together with a width.
 */
export function canApply(imageCount: number, s: ReduceSettings): boolean {
  return (
    imageCount > 0 &&
    (s.resizePct !== 0 || s.resizeW > 0 || s.qualityPct > 0 || s.format !== 'original')
  );
}

/** A percentage overrides both pixel fields. */
export function width_in_force(s: ReduceSettings): boolean {
  return s.resizePct === 0;
}

/** The height counts only without a percentage and without a kept ratio. */
export function height_in_force(s: ReduceSettings): boolean {
  return s.resizePct === 0 && !s.keepRatio;
}

export function output_extension(format: OutputFormat, sourceExt: string): string {
  if (format === 'original') return sourceExt;
  if (format === 'jpeg') return 'jpg';
  return format;
}

export function output_file_name(name: string, format: OutputFormat): string {
  const { base, ext } = split_name(name);
  return `${base}.${output_extension(format, ext.toLowerCase())}`;
}

/**
 * Every result goes into the tab's folder (or its "rds_pics" subfolder), also for images
 * dropped from other folders.
 */
export function reduce_save_path(
  folder: string,
  name: string,
  format: OutputFormat,
  keepOriginal: boolean,
): string {
  const file = output_file_name(name, format);
  return keepOriginal ? `${folder}/${REDUCE_SUBFOLDER}/${file}` : `${folder}/${file}`;
}

export function build_reduce_task(
  image: Pick<ImageInfo, 'name' | 'path'>,
  s: ReduceSettings,
  folder: string,
  keepOriginal: boolean,
): ReduceTask {
  return {
    src_path: image.path,
    save_path: reduce_save_path(folder, image.name, s.format, keepOriginal),
    resize_pct: s.resizePct,
    resize_w: width_in_force(s) ? s.resizeW : 0,
    resize_h: height_in_force(s) ? s.resizeH : 0,
    keep_ratio: s.keepRatio,
    quality_pct: s.qualityPct,
    output_format: s.format,
  };
}
