/** One image as the native side describes it. */
export interface ImageInfo {
  name: string;
  width: number;
  height: number;
  path: string;
  file_size: string;
}

export type Preset = 'top-left' | 'top-right' | 'bottom-left' | 'bottom-right' | 'center';

export interface PresetRect {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}
