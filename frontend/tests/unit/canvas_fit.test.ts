import { describe, expect, it } from 'vitest';
import { canvas_point, canvas_to_image, fit_image } from '@/canvas/canvas_fit';

describe('fit_image', () => {
  it.each([
    // canvas, image -> scale, offX, offY, dw, dh
    ['wide image', [246, 138], [400, 100], [0.615, 0, 38, 246, 62]],
    ['tall image', [246, 138], [100, 400], [0.345, 106, 0, 35, 138]],
    ['small image is enlarged', [200, 100], [20, 10], [10, 0, 0, 200, 100]],
    // 101 * 0.5 = 50.5 rounds up to 51; (100 - 51) / 2 = 24.5 rounds up to 25
    ['halves round up', [100, 60], [101, 120], [0.5, 25, 0, 51, 60]],
  ] as const)('%s', (_n, [cw, ch], [W, H], [scale, offX, offY, dw, dh]) => {
    const f = fit_image(cw, ch, W, H);
    expect(f.scale).toBeCloseTo(scale, 12);
    expect([f.offX, f.offY, f.dw, f.dh]).toEqual([offX, offY, dw, dh]);
  });
});

describe('canvas_to_image', () => {
  const fit = { scale: 0.5, offX: 10, offY: 20 };
  it.each([
    [10, 20, 0, 0],
    [60, 70, 100, 100],
    // (10.75 - 10) / 0.5 = 1.5 rounds up to 2; (19 - 20) / 0.5 = -2 clamps to 0
    [10.75, 19, 2, 0],
    // beyond the image: clamped to the far edge W, H (a corner coordinate)
    [500, 500, 300, 200],
    [-50, -50, 0, 0],
  ])('(%d, %d) maps to (%d, %d)', (cx, cy, x, y) => {
    expect(canvas_to_image(fit, cx, cy, 300, 200)).toEqual({ x, y });
  });

  it('gives (0, 0) before the first draw', () => {
    expect(canvas_to_image(null, 120, 80, 300, 200)).toEqual({ x: 0, y: 0 });
  });
});

it('canvas_point is relative to the canvas box at the time of the event', () => {
  const canvas = { getBoundingClientRect: () => ({ left: 30.5, top: 12 }) };
  expect(canvas_point({ clientX: 100, clientY: 50 }, canvas)).toEqual({ x: 69.5, y: 38 });
});
