// Temporary stand-ins for the frame's shared helpers and records, until the frame lands.
export type Position = 'top-left' | 'top-right' | 'bottom-left' | 'bottom-right' | 'center';

export interface PresetRect {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

export interface ImageInfo {
  name: string;
  width: number;
  height: number;
  path: string;
  file_size: string;
}

export interface FolderStats {
  min_width: number;
  min_height: number;
  max_width: number;
  max_height: number;
  count: number;
}

export function preset_rect(
  W: number,
  H: number,
  w: number,
  h: number,
  position: string | null,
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

export function split_name(name: string): { base: string; ext: string } {
  const dot = name.lastIndexOf('.');
  if (dot < 0) return { base: name, ext: 'jpg' };
  return { base: name.slice(0, dot), ext: name.slice(dot + 1) };
}
