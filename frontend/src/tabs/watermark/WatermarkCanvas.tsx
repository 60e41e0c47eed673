// The WATERMARK tab's preview canvas: the base image fitted into the frame with the watermark
// drawn over it as the merge will place it; the box can be dragged and the wheel sets the
// opacity.
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { canvas_point, draw_fitted_image, type CanvasFit } from '@/canvas/canvas_fit';
import { useDecodedImage, useFramedCanvas } from '@/canvas/canvas_hooks';
import { preset_origin } from '@/shared/geometry';
import type { Preset } from '@/shared/types';
import { draw_watermark } from './draw_watermark';
import { clamp_dragged } from './watermark_logic';

export interface WatermarkCanvasProps {
  baseImageUrl: string | null;
  wmImageUrl: string | null;
  /** The selected image's size. */
  imageWidth: number;
  imageHeight: number;
  /** The watermark box in image pixels. */
  wmWidth: number;
  wmHeight: number;
  position: Preset | null;
  /** The box's top-left corner in image pixels (used while `position` is null). */
  posX: number;
  posY: number;
  /** 0 to 100. */
  opacity: number;
  rotateZ: number;
  rotateX: number;
  rotateY: number;
  mirror: boolean;
  perspective: number;
  /** The dragged box's top-left corner in image pixels; absent while dragging is off. */
  onMove?: (x: number, y: number) => void;
  /** +5 or -5 from the wheel; absent while the wheel is off. */
  onOpacityChange?: (delta: number) => void;
  label?: string;
}

interface WatermarkDrag {
  startCanvasX: number;
  startCanvasY: number;
  startImgX: number;
  startImgY: number;
}

export function WatermarkCanvas(props: WatermarkCanvasProps) {
  const { baseImageUrl, wmImageUrl, imageWidth, imageHeight, wmWidth, wmHeight } = props;
  const { position, posX, posY, opacity, rotateZ, rotateX, rotateY, mirror, perspective } = props;
  const { onMove, onOpacityChange, label = 'Preview' } = props;
  const { canvasRef, size, begin } = useFramedCanvas();
  const fitRef = useRef<CanvasFit | null>(null);
  const dragRef = useRef<WatermarkDrag | null>(null);
  const [cursor, setCursor] = useState<'grab' | 'default'>('default');
  const base = useDecodedImage(baseImageUrl, imageWidth, imageHeight, size.shown);
  const markDecoded = useDecodedImage(wmImageUrl, 1, 1, size.shown);
  const mark = markDecoded?.image ?? null;
  // The picture shown is the last one decoded, with its own size, until the next one loads.
  const image = base?.image ?? null;
  const W = base?.width ?? 0;
  const H = base?.height ?? 0;

  const origin = () => preset_origin(W, H, wmWidth, wmHeight, position, posX, posY);

  useLayoutEffect(() => {
    const drawing = begin();
    if (!drawing) return;
    const { canvas, ctx } = drawing;
    if (!image || W <= 0 || H <= 0) return;
    const fit = draw_fitted_image(ctx, image, canvas.width, canvas.height, W, H);
    fitRef.current = fit;
    if (!mark || wmWidth <= 0 || wmHeight <= 0) return;
    const o = preset_origin(W, H, wmWidth, wmHeight, position, posX, posY);
    const left = fit.offX + o.x * fit.scale;
    const top = fit.offY + o.y * fit.scale;
    const bw = wmWidth * fit.scale;
    const bh = wmHeight * fit.scale;
    draw_watermark(ctx, mark, {
      cx: left + bw / 2,
      cy: top + bh / 2,
      bw,
      bh,
      rotateZ,
      rotateX,
      rotateY,
      alpha: opacity / 100,
      mirror,
      depth: perspective,
    });
  }, [
    base,
    markDecoded,
    image,
    mark,
    W,
    H,
    wmWidth,
    wmHeight,
    position,
    posX,
    posY,
    opacity,
    rotateZ,
    rotateX,
    rotateY,
    mirror,
    perspective,
    size,
    begin,
  ]);

  /** Whether a canvas point lies in the untransformed box, edges included. */
  const hit = (cx: number, cy: number): boolean => {
    const fit = fitRef.current;
    if (!fit || wmWidth <= 0 || wmHeight <= 0 || !mark) return false;
    const o = origin();
    const left = fit.offX + o.x * fit.scale;
    const top = fit.offY + o.y * fit.scale;
    return (
      cx >= left &&
      cx <= left + wmWidth * fit.scale &&
      cy >= top &&
      cy <= top + wmHeight * fit.scale
    );
  };

  const onMouseDown = (e: MouseEvent<HTMLCanvasElement>) => {
    if (!onMove) return;
    const p = canvas_point(e, e.currentTarget);
    if (!hit(p.x, p.y)) return;
    const o = origin();
    dragRef.current = { startCanvasX: p.x, startCanvasY: p.y, startImgX: o.x, startImgY: o.y };
    e.preventDefault();
  };

  const onMouseMove = (e: MouseEvent<HTMLCanvasElement>) => {
    const p = canvas_point(e, e.currentTarget);
    const drag = dragRef.current;
    if (drag) {
      const fit = fitRef.current;
      if (!onMove || !fit) return;
      const dx = (p.x - drag.startCanvasX) / fit.scale;
      const dy = (p.y - drag.startCanvasY) / fit.scale;
      const at = clamp_dragged(
        { rotateX, rotateY, rotateZ, perspective },
        W,
        H,
        wmWidth,
        wmHeight,
        drag.startImgX + dx,
        drag.startImgY + dy,
      );
      onMove(at.x, at.y);
      return;
    }
    setCursor(onMove && hit(p.x, p.y) ? 'grab' : 'default');
  };

  const endDrag = () => {
    dragRef.current = null;
    setCursor('default');
  };

  // React's wheel listeners are passive and cannot keep the page from scrolling.
  const wheelRef = useRef(onOpacityChange);
  useEffect(() => {
    wheelRef.current = onOpacityChange;
  });
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const wheel = (e: WheelEvent) => {
      const change = wheelRef.current;
      if (!change) return;
      e.preventDefault();
      change(e.deltaY < 0 ? 5 : -5);
    };
    canvas.addEventListener('wheel', wheel, { passive: false });
    return () => canvas.removeEventListener('wheel', wheel);
  }, [canvasRef]);

  return (
    <canvas
      ref={canvasRef}
      className="preview-canvas"
      aria-label={label}
      width={size.width}
      height={size.height}
      style={{ cursor }}
      onMouseDown={onMouseDown}
      onMouseMove={onMouseMove}
      onMouseUp={endDrag}
      onMouseLeave={endDrag}
    />
  );
}
