import { describe, expect, it } from 'vitest';
import {
  transform_layout,
  transform_pixels,
  type TransformLayout,
} from '@/tabs/watermark/draw_watermark';
import {
  INITIAL_WATERMARK,
  apply_padding,
  build_merge_task,
  free_position,
  transformed_bounds,
  watermark_size,
  type WatermarkSettings,
} from '@/tabs/watermark/watermark_logic';
import { img } from './harness';

const settings = (over: Partial<WatermarkSettings> = {}): WatermarkSettings => ({
  ...INITIAL_WATERMARK,
  ...over,
});

describe('watermark size', () => {
  // A 200 by 100 watermark (ratio 2) on a 1000 by 300 image unless said otherwise.
  it.each([
    ['30 %, keep ratio', 1000, 300, 2, { wmWidthPct: 30 }, [300, 150]],
    ['100 %: the height would exceed the image', 1000, 300, 2, { wmWidthPct: 100 }, [600, 300]],
    ['height 30 % without keep ratio', 1000, 300, 2, { keepRatio: false }, [300, 90]],
    ['keep ratio ignores the height field', 1000, 300, 2, { wmHeightPct: 90 }, [300, 150]],
    ['ratio 1 without a watermark', 1000, 300, 1, {}, [300, 300]],
    ['halves round up', 5, 5, 1, { wmWidthPct: 50 }, [3, 3]],
    ['a tiny image rounds to 0', 1, 1, 1, { wmWidthPct: 30 }, [0, 0]],
  ])('%s', (_, W, H, a, over, expected) => {
    const { w, h } = watermark_size(W, H, a, settings(over));
    expect([w, h]).toEqual(expected);
  });
});

describe('free position and its clamp', () => {
  it('with no rotation posX 100 puts the left edge at W - w, posX 0 at 0', () => {
    expect(free_position(settings({ posX: 100, posY: 100 }), 1000, 300, 300, 150)).toEqual({
      x: 700,
      y: 150,
    });
    expect(free_position(settings({ posX: 0, posY: 0 }), 1000, 300, 300, 150)).toEqual({
      x: 0,
      y: 0,
    });
  });

  it('"Rotate Z°" 45 clamps by the rotated box; crossed bounds give the lower one', () => {
    // The rotated 300 by 150 box reaches (150 + 75) / sqrt(2) = 159.1 from its centre.
    const b = transformed_bounds(0, 0, 45, 300, 150, 4);
    expect(b.maxX).toBeCloseTo(159.099, 3);
    expect(b.minY).toBeCloseTo(-159.099, 3);
    const s = settings({ rotateZ: 45 });
    expect(free_position({ ...s, posX: 100, posY: 100 }, 1000, 300, 300, 150)).toEqual({
      x: 691, // round(1000 - 150 - 159.1)
      y: 84, // the lower bound round(-75 + 159.1) = 84 wins over the upper one, 66
    });
    expect(free_position({ ...s, posX: 0, posY: 0 }, 1000, 300, 300, 150)).toEqual({
      x: 9,
      y: 84,
    });
  });

  it('the bounds use the full sides times the depth, and clamp corners behind the eye', () => {
    // Tilt Y 30 on 100 by 100, depth 4: D' = 400, the right edge comes nearer.
    const b = transformed_bounds(0, 30, 0, 100, 100, 4);
    const c = Math.cos(Math.PI / 6);
    const s = Math.sin(Math.PI / 6);
    expect(b.maxX).toBeCloseTo((50 * c * 400) / (400 - 50 * s), 9);
    expect(b.minX).toBeCloseTo((-50 * c * 400) / (400 + 50 * s), 9);
    // Depth 0.01: D' = 1, every corner nearer than that counts as the centre.
    const flat = transformed_bounds(0, 80, 0, 100, 100, 0.01);
    expect(flat.maxX).toBe(0);
  });
});

describe('apply_padding', () => {
  // A 300 by 150 box on a 1000 by 300 image, placed at its preset corner first.
  it.each([
    ['bottom-right', 700, 150, 20, 10, [680, 140]],
    ['top-left', 0, 0, 20, 10, [20, 10]],
    ['top-right', 700, 0, 20, 10, [680, 10]],
    ['bottom-left', 0, 150, 20, 10, [20, 140]],
    ['bottom-right: more than the free room clamps to the far edge', 700, 150, 9999, 9999, [0, 0]],
    ['top-left: likewise', 0, 0, 9999, 9999, [700, 150]],
    ['center ignores the padding', 350, 75, 20, 10, [350, 75]],
  ] as const)('%s', (label, x, y, px, py, expected) => {
    const preset = label.split(':')[0].split(' ')[0] as 'bottom-right';
    const p = apply_padding(x, y, 1000, 300, 300, 150, preset, px, py);
    expect([p.x, p.y]).toEqual(expected);
  });
});

describe('merge task', () => {
  const wm = img('/wm/logo.png', 200, 100);
  const master = img('/m/master.png', 1000, 800);

  it('scales the padding of another image by its shorter side', () => {
    const s = settings({ padX: 40, padY: 40 });
    const other = img('/m/other.png', 400, 600);
    // 30 % of 400 with ratio 2: 120 by 60; padding round(40 / 800 * 400) = 20.
    expect(build_merge_task(s, other, wm, master, '/m/mrg_pics/other.png')).toEqual({
      base_path: '/m/other.png',
      wm_path: '/wm/logo.png',
      wm_w: 120,
      wm_h: 60,
      x: 400 - 120 - 20,
      y: 600 - 60 - 20,
      opacity: 1,
      rotate_z: 0,
      rotate_x: 0,
      rotate_y: 0,
      mirror: false,
      perspective: 4,
      save_path: '/m/mrg_pics/other.png',
    });
    // The master keeps its own padding; a fraction is rounded after scaling.
    const t = build_merge_task({ ...s, padX: 2.5, padY: 0 }, master, wm, master, 'x');
    expect([t.x, t.y]).toEqual([1000 - 300 - 3, 800 - 150]);
  });

  it('carries the free position clamped on each image and every transform field', () => {
    const s = settings({
      position: null,
      posX: 90,
      posY: 10,
      opacity: 35,
      rotateX: 10,
      rotateY: -20,
      rotateZ: 30,
      perspective: 6,
      mirror: true,
      padX: 50,
    });
    const t = build_merge_task(s, master, wm, master, '/m/master.png');
    const b = transformed_bounds(10, -20, 30, 300, 150, 6);
    expect(t).toMatchObject({
      wm_w: 300,
      wm_h: 150,
      x: Math.min(900, Math.round(1000 - 150 - b.maxX)),
      y: Math.max(Math.round(-75 - b.minY), 80),
      opacity: 0.35,
      rotate_x: 10,
      rotate_y: -20,
      rotate_z: 30,
      perspective: 6,
      mirror: true,
    });
    expect(t.x).toBeLessThan(900);
  });
});

describe('canvas transform', () => {
  // The sizes and centres that the native transform gives for the same geometry.
  it.each([
    [100, 100, 0.001, 0, 0, 4, [105, 105, 52, 52]],
    [100, 100, 30, 0, 0, 1, [141, 141, 70, 70]],
    [100, 100, 0, 30, 0, 4, [119, 92, 59, 51]],
    [100, 100, 0, 0, 30, 4, [92, 119, 40, 59]],
    [200, 100, 45, 20, -15, 3, [214, 205, 110, 117]],
    [100, 60, 180, 0, 0, 4, [105, 65, 52, 32]],
    [100, 100, 0, 90, 0, 1, [5004, 5, 2502, 2]],
    [100, 100, 0, 0, 90, 0, [5, 5004, 2, 2502]],
    [600, 600, 0, 80, 80, 1, [16384, 15913, 71660, 15630]],
  ])('%i by %i, Z %f X %f Y %f, depth %f', (w, h, z, x, y, depth, expected) => {
    const l = transform_layout(w, h, z, x, y, depth) as TransformLayout;
    expect([l.ow, l.oh, l.ox, l.oy]).toEqual(expected);
  });

  it('draws untransformed without angles or with degenerate bounds', () => {
    expect(transform_layout(100, 100, 0, 0, 0, 1)).toBe('flat');
    expect(transform_layout(100, 100, Infinity, 0, 0, 4)).toBe('flat');
  });

  it('samples the source centre at the box centre and leaves the margin transparent', () => {
    const w = 4;
    const h = 2;
    const src = new Uint8ClampedArray(w * h * 4);
    for (let i = 0; i < w * h; i++) src.set([i * 30, 255 - i * 30, 7, 200], i * 4);
    const l = transform_layout(w, h, 90, 0, 0, 4) as TransformLayout;
    const all = { j0: 0, i0: 0, j1: l.ow, i1: l.oh };
    const out = transform_pixels(src, w, h, l, all);
    const at = (j: number, i: number) =>
      Array.from(out.slice((i * l.ow + j) * 4, (i * l.ow + j) * 4 + 4));
    // The centre (2, 1) of the source lands on (ox, oy).
    expect(at(l.ox, l.oy)).toEqual(Array.from(src.slice((1 * w + 2) * 4, (1 * w + 2) * 4 + 4)));
    expect(at(0, 0)).toEqual([0, 0, 0, 0]);
    // A part of the output is the same as the matching window of the whole.
    const part = transform_pixels(src, w, h, l, { j0: 1, i0: 2, j1: 3, i1: 5 });
    expect(Array.from(part.slice(0, 4))).toEqual(at(1, 2));
    expect(Array.from(part.slice(-4))).toEqual(at(2, 4));
  });
});
