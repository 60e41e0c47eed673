// React hooks shared by the preview canvases: the canvas size that follows its wrapper, and
// the decoded image that follows a URL and a size.
import { useEffect, useState } from 'react';
import { INITIAL_CANVAS_HEIGHT, INITIAL_CANVAS_WIDTH } from './canvas_fit';

export interface CanvasSize {
  width: number;
  height: number;
}

/**
 * The canvas size: initially 246 by 138, then the floor of the wrapper's content box
 * whenever that changes and both sides are above 0.
 */
export function useCanvasSize(wrapper: HTMLElement | null): CanvasSize {
  const [size, setSize] = useState<CanvasSize>({
    width: INITIAL_CANVAS_WIDTH,
    height: INITIAL_CANVAS_HEIGHT,
  });
  useEffect(() => {
    if (!wrapper || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (!entry) return;
      const width = Math.floor(entry.contentRect.width);
      const height = Math.floor(entry.contentRect.height);
      if (width > 0 && height > 0) {
        setSize((old) => (old.width === width && old.height === height ? old : { width, height }));
      }
    });
    observer.observe(wrapper);
    return () => observer.disconnect();
  }, [wrapper]);
  return size;
}

/** A loaded image with the size (in image pixels) that it stands for. */
export interface DecodedImage {
  image: HTMLImageElement;
  width: number;
  height: number;
}

/**
 * The decoded image of a canvas. A missing URL or a zero size drops it at once; otherwise the
 * image at the URL loads while the previous one stays, with its own size, and replaces it
 * once loaded. An image that fails to load leaves the previous one. Only the latest request
 * may land.
 */
export function useDecodedImage(
  url: string | null | undefined,
  width: number,
  height: number,
): DecodedImage | null {
  const [decoded, setDecoded] = useState<DecodedImage | null>(null);
  const wanted = !!url && width > 0 && height > 0;
  // Dropped during render, so that the canvas clears in the same pass.
  if (!wanted && decoded !== null) setDecoded(null);
  useEffect(() => {
    if (!url || !(width > 0 && height > 0)) return;
    let current = true;
    // No CORS request: the canvases only draw the image and never read it back, and a
    // CORS-mode load would fail outright on a response without the allow-origin header.
    const image = new Image();
    image.onload = () => {
      if (current) setDecoded({ image, width, height });
    };
    image.src = url;
    return () => {
      current = false;
      image.onload = null;
    };
  }, [url, width, height]);
  return wanted ? decoded : null;
}
