// The CROP tab's preview canvas: the selected image fitted into the frame, the crop
// rectangle over it, and a mouse selection that sets a new crop.
import { useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import {
  canvas_point,
  canvas_to_image,
  draw_fitted_image,
  type CanvasFit,
} from '@/canvas/canvas_fit';
import { useDecodedImage, useFramedCanvas } from '@/canvas/canvas_hooks';
import { crop_rect, has_cutting_position, type CropSettings } from './crop_logic';

export interface CropCanvasProps {
  imageUrl: string | null;
  imageWidth: number;
  imageHeight: number;
  cropWidth: number;
  cropHeight: number;
  position: CropSettings['position'];
  posX: number;
  posY: number;
  /** Absent while no selection is allowed. Image pixels. */
  onSelect?: (x: number, y: number, width: number, height: number) => void;
}

interface CropDrag {
  active: boolean;
  startX: number;
  startY: number;
  curX: number;
  curY: number;
}

const OVERLAY_COLOUR = '#c49a27';

/** The overlay style of the crop and drag rectangles. */
function draw_overlay(
  ctx: CanvasRenderingContext2D,
  left: number,
  top: number,
  width: number,
  height: number,
) {
  ctx.save();
  ctx.fillStyle = OVERLAY_COLOUR;
  ctx.globalAlpha = 0.3;
  ctx.fillRect(left, top, width, height);
  ctx.globalAlpha = 1;
  ctx.strokeStyle = OVERLAY_COLOUR;
  ctx.lineWidth = 1.5;
  ctx.setLineDash([5, 3]);
  ctx.strokeRect(left + 0.5, top + 0.5, width, height);
  ctx.restore();
}

export function CropCanvas(props: CropCanvasProps) {
  const { imageUrl, imageWidth, imageHeight, onSelect } = props;
  const { cropWidth, cropHeight, position, posX, posY } = props;
  const { canvasRef, size, begin } = useFramedCanvas();
  const fitRef = useRef<CanvasFit | null>(null);
  const [drag, setDrag] = useState<CropDrag | null>(null);
  const decoded = useDecodedImage(imageUrl, imageWidth, imageHeight, size.shown);
  // The picture shown is the last one decoded, with its own size, until the next one loads.
  const image = decoded?.image ?? null;
  const W = decoded?.width ?? 0;
  const H = decoded?.height ?? 0;

  useLayoutEffect(() => {
    const drawing = begin();
    if (!drawing) return;
    const { canvas, ctx } = drawing;
    if (!image || W <= 0 || H <= 0) return;
    const fit = draw_fitted_image(ctx, image, canvas.width, canvas.height, W, H);
    fitRef.current = fit;
    if (drag?.active) {
      const width = Math.abs(drag.curX - drag.startX);
      const height = Math.abs(drag.curY - drag.startY);
      if (width > 1 || height > 1) {
        draw_overlay(
          ctx,
          Math.min(drag.startX, drag.curX),
          Math.min(drag.startY, drag.curY),
          width,
          height,
        );
      }
      return;
    }
    const crop = { cropWidth, cropHeight, position, posX, posY };
    if (cropWidth > 0 && cropHeight > 0 && has_cutting_position(crop)) {
      const r = crop_rect(W, H, crop);
      draw_overlay(
        ctx,
        fit.offX + r.x1 * fit.scale,
        fit.offY + r.y1 * fit.scale,
        (r.x2 - r.x1) * fit.scale,
        (r.y2 - r.y1) * fit.scale,
      );
    }
  }, [decoded, image, W, H, cropWidth, cropHeight, position, posX, posY, drag, size, begin]);

  const selectable = !!onSelect && !!image;

  const onMouseDown = (e: MouseEvent<HTMLCanvasElement>) => {
    if (!selectable) return;
    const p = canvas_point(e, e.currentTarget);
    setDrag({ active: true, startX: p.x, startY: p.y, curX: p.x, curY: p.y });
  };

  const onMouseMove = (e: MouseEvent<HTMLCanvasElement>) => {
    if (!drag?.active) return;
    const p = canvas_point(e, e.currentTarget);
    setDrag({ ...drag, curX: p.x, curY: p.y });
  };

  const onMouseUp = (e: MouseEvent<HTMLCanvasElement>) => {
    if (!drag?.active || !onSelect) return;
    const end = canvas_point(e, e.currentTarget);
    setDrag({ ...drag, active: false });
    const a = canvas_to_image(fitRef.current, drag.startX, drag.startY, W, H);
    const b = canvas_to_image(fitRef.current, end.x, end.y, W, H);
    const width = Math.abs(a.x - b.x);
    const height = Math.abs(a.y - b.y);
    if (width > 0 && height > 0) onSelect(Math.min(a.x, b.x), Math.min(a.y, b.y), width, height);
  };

  const onMouseLeave = () => {
    if (drag?.active) setDrag({ ...drag, active: false });
  };

  return (
    <canvas
      ref={canvasRef}
      className="preview-canvas"
      width={size.width}
      height={size.height}
      style={{ cursor: selectable ? 'crosshair' : 'default' }}
      onMouseDown={onMouseDown}
      onMouseMove={onMouseMove}
      onMouseUp={onMouseUp}
      onMouseLeave={onMouseLeave}
    />
  );
}
