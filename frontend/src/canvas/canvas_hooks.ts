// React hooks shared by the preview canvases: the canvas size that follows its wrapper, and
// the decoded image that follows a URL and a size.
//
// A canvas in a hidden tab keeps its state but may lose what it shows: the web view may drop
// a hidden canvas's pixels, or release the decoded data of a large image. So a canvas that is
// shown again after being hidden is drawn again, on a fresh backing store, and its images are
// decoded again before that drawing.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { INITIAL_CANVAS_HEIGHT, INITIAL_CANVAS_WIDTH } from './canvas_fit';

export interface CanvasSize {
  width: number;
  height: number;
  /** How often the canvas has been shown again after it was hidden; 0 at first. */
  shown: number;
}

/**
 * The canvas size: initially 246 by 138, then the floor of the wrapper's content box
 * whenever that changes and both sides are above 0. A wrapper that is hidden (its box is
 * empty, as under a tab that is not displayed) and then shown again gives a new size object
 * with `shown` raised, so that every drawing that depends on the size runs again.
 */
export function useCanvasSize(wrapper: HTMLElement | null): CanvasSize {
  const [size, setSize] = useState<CanvasSize>({
    width: INITIAL_CANVAS_WIDTH,
    height: INITIAL_CANVAS_HEIGHT,
    shown: 0,
  });
  useEffect(() => {
    if (!wrapper || typeof ResizeObserver === 'undefined') return;
    let hidden = false;
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (!entry) return;
      const width = Math.floor(entry.contentRect.width);
      const height = Math.floor(entry.contentRect.height);
      if (width > 0 && height > 0) {
        const again = hidden;
        hidden = false;
        setSize((old) =>
          again
            ? { width, height, shown: old.shown + 1 }
            : old.width === width && old.height === height
              ? old
              : { width, height, shown: old.shown },
        );
      } else {
        hidden = true;
      }
    });
    observer.observe(wrapper);
    return () => observer.disconnect();
  }, [wrapper]);
  return size;
}

/** A canvas that follows the frame it sits in. */
export interface FramedCanvas {
  canvasRef: RefObject<HTMLCanvasElement | null>;
  size: CanvasSize;
  /**
   * Starts a drawing: a fresh backing store when the canvas has been shown again since its last
   * drawing (the old one may have been dropped while it was hidden), then the whole canvas
   * cleared. Null without a canvas or a 2D context.
   */
  begin: () => { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D } | null;
}

/** The canvas whose ref is `canvasRef`, sized by the element it sits in, whoever renders it. */
export function useFramedCanvas(): FramedCanvas {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [wrapper, setWrapper] = useState<HTMLElement | null>(null);
  const size = useCanvasSize(wrapper);
  const drawnShown = useRef(size.shown);
  useLayoutEffect(() => {
    setWrapper(canvasRef.current?.parentElement ?? null);
  }, []);
  const begin = useCallback(() => {
    const canvas = canvasRef.current;
    if (!canvas) return null;
    if (drawnShown.current !== size.shown) {
      drawnShown.current = size.shown;
      canvas.width = size.width;
    }
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    return { canvas, ctx };
  }, [size]);
  return { canvasRef, size, begin };
}

/** A loaded image with the size (in image pixels) that it stands for. */
export interface DecodedImage {
  image: HTMLImageElement;
  width: number;
  height: number;
}

/**
 * Calls `land` once the image is loaded and decoded (never for one that fails to load), and
 * gives the function that cancels that.
 */
function when_decoded(image: HTMLImageElement, land: () => void): () => void {
  let live = true;
  const done = () => {
    if (live) land();
  };
  if (typeof image.decode === 'function') {
    // A web view may refuse to decode ahead of drawing; a loaded image is drawn all the same.
    image.decode().then(done, () => {
      if (image.complete && image.naturalWidth > 0) done();
    });
  } else {
    image.onload = done;
  }
  return () => {
    live = false;
    image.onload = null;
  };
}

/**
 * The decoded image of a canvas. A missing URL or a zero size drops it at once; otherwise the
 * image at the URL loads while the previous one stays, with its own size, and replaces it
 * once loaded and decoded. An image that fails to load leaves the previous one. Only the
 * latest request may land. When `shown` rises (the canvas is shown again), the image is
 * decoded again and then given as a new object, so that the canvas draws it once more.
 */
export function useDecodedImage(
  url: string | null | undefined,
  width: number,
  height: number,
  shown = 0,
): DecodedImage | null {
  const [decoded, setDecoded] = useState<DecodedImage | null>(null);
  const wanted = !!url && width > 0 && height > 0;
  // Dropped during render, so that the canvas clears in the same pass.
  if (!wanted && decoded !== null) setDecoded(null);
  useEffect(() => {
    if (!url || !(width > 0 && height > 0)) return;
    // No CORS request: the canvases only draw the image and never read it back, and a
    // CORS-mode load would fail outright on a response without the allow-origin header.
    const image = new Image();
    image.src = url;
    return when_decoded(image, () => setDecoded({ image, width, height }));
  }, [url, width, height]);

  const decodedRef = useRef(decoded);
  useEffect(() => {
    decodedRef.current = decoded;
  });
  useEffect(() => {
    const d = decodedRef.current;
    if (shown === 0 || !d) return;
    return when_decoded(d.image, () =>
      setDecoded((now) => (now?.image === d.image ? { ...now } : now)),
    );
  }, [shown]);
  return wanted ? decoded : null;
}
