import { describe, expect, it } from 'vitest';
import {
  INITIAL_REDUCE,
  build_reduce_task,
  canApply,
  output_file_name,
  type OutputFormat,
  type ReduceSettings,
} from '@/tabs/reduce/reduce_logic';

const s = (over: Partial<ReduceSettings>): ReduceSettings => ({ ...INITIAL_REDUCE, ...over });

describe('canApply', () => {
  it.each([
    ['defaults', {}, false],
    ['PNG', { format: 'png' }, true],
    ['quality 5', { qualityPct: 5 }, true],
    ['resize -90', { resizePct: -90 }, true],
    ['resize 2.5', { resizePct: 2.5 }, true],
    ['width 1', { resizeW: 1 }, true],
    ['height alone, ratio off', { resizeH: 600, keepRatio: false }, false],
    ['ratio off alone', { keepRatio: false }, false],
  ] as const)('%s: %s', (_name, over, want) => {
    expect(canApply(1, s(over))).toBe(want);
  });

  it('needs an image', () => {
    expect(canApply(0, s({ format: 'png', resizePct: 10 }))).toBe(false);
  });
});

describe('build_reduce_task', () => {
  const image = { name: 'photo.JPG', path: 'D:\\elsewhere\\photo.JPG' };
  const fields = (t: ReturnType<typeof build_reduce_task>) => [
    t.resize_pct,
    t.resize_w,
    t.resize_h,
  ];

  it.each([
    ['height alone with ratio off', { resizeH: 600, keepRatio: false, format: 'png' }, [0, 0, 600]],
    ['percent overrides both', { resizePct: 50, resizeW: 800, resizeH: 600 }, [50, 0, 0]],
    ['ratio on drops the height', { resizeW: 800, resizeH: 600, keepRatio: true }, [0, 800, 0]],
    ['ratio off keeps both', { resizeW: 800, resizeH: 600, keepRatio: false }, [0, 800, 600]],
    ['percent with ratio off', { resizePct: -90, resizeW: 8, keepRatio: false }, [-90, 0, 0]],
  ] as const)('%s', (_name, over, want) => {
    expect(fields(build_reduce_task(image, s(over), '/pics', true))).toEqual(want);
  });

  it('carries the other settings unchanged', () => {
    const t = build_reduce_task(
      image,
      s({ keepRatio: false, qualityPct: 35, format: 'webp' }),
      '/pics',
      false,
    );
    expect(t).toEqual({
      src_path: 'D:\\elsewhere\\photo.JPG',
      save_path: '/pics/photo.webp',
      resize_pct: 0,
      resize_w: 0,
      resize_h: 0,
      keep_ratio: false,
      quality_pct: 35,
      output_format: 'webp',
    });
  });

  it.each([
    ['photo.JPG', 'original', 'photo.jpg'],
    ['photo.JPG', 'jpeg', 'photo.jpg'],
    ['photo.JPG', 'png', 'photo.png'],
    ['photo.JPG', 'webp', 'photo.webp'],
    ['photo.JPG', 'pdf', 'photo.pdf'],
    ['a.b.PNG', 'original', 'a.b.png'],
    ['a.PNG', 'jpeg', 'a.jpg'],
    ['scan', 'original', 'scan.jpg'],
  ] as const)('%s as %s is %s', (name, format: OutputFormat, want) => {
    expect(output_file_name(name, format)).toBe(want);
  });

  it.each([
    [true, 'C:\\pics/rds_pics/photo.png'],
    [false, 'C:\\pics/photo.png'],
  ])('keepOriginal %s saves into the tab folder: %s', (keep, want) => {
    const t = build_reduce_task(image, s({ format: 'png' }), 'C:\\pics', keep);
    expect(t.save_path).toBe(want);
  });
});
