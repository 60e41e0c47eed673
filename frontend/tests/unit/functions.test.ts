import { describe, expect, it } from 'vitest';
import { preset_origin, preset_rect } from '@/shared/geometry';
import { clamp, round_half_up } from '@/shared/math';
import { folder_of, has_drop_extension, same_path, split_name } from '@/shared/paths';
import { save_path, saved_name } from '@/work/useWorkTab';
import { img } from './harness';

describe('preset_rect', () => {
  it.each([
    ['top-left', [0, 0, 50, 30]],
    ['top-right', [51, 0, 101, 30]],
    ['bottom-left', [0, 45, 50, 75]],
    ['bottom-right', [51, 45, 101, 75]],
    ['center', [25, 22, 75, 52]],
    [null, [7, -3, 57, 27]],
    ['middle', [7, -3, 57, 27]],
  ])('%s on 101 x 75', (position, [x1, y1, x2, y2]) => {
    expect(preset_rect(101, 75, 50, 30, position, 7, -3)).toEqual({ x1, y1, x2, y2 });
  });

  it('does not clamp a rectangle larger than the image', () => {
    expect(preset_rect(100, 50, 120, 80, 'bottom-right', 0, 0)).toEqual({
      x1: -20,
      y1: -30,
      x2: 100,
      y2: 50,
    });
    expect(preset_rect(101, 75, 120, 80, 'center', 0, 0)).toEqual({
      x1: -10,
      y1: -3,
      x2: 110,
      y2: 77,
    });
    expect(preset_origin(100, 50, 10, 10, 'top-right', 0, 0)).toEqual({ x: 90, y: 0 });
  });
});

describe('names and paths', () => {
  it.each([
    ['C:\\pics/sub\\a.png', 'C:\\pics/sub'],
    ['/home/u/a.png', '/home/u'],
    ['a.png', ''],
    ['/a.png', ''],
  ])('folder_of(%j) = %j', (path, folder) => {
    expect(folder_of(path)).toBe(folder);
  });

  it.each([
    ['/home/u\\a.png', '/home/u/a.png', true],
    ['C:\\p\\a.png', 'C:\\p/a.png', true],
    ['/home/u/a.png', '/home/u/A.png', false],
    ['/home/u/a.png', '/home/u/a.png ', false],
  ])('same_path(%j, %j) = %j', (a, b, same) => {
    expect(same_path(a, b)).toBe(same);
  });

  it.each([
    ['a.b.png', 'a.b', 'png'],
    ['scan', 'scan', 'jpg'],
    ['photo.JPG', 'photo', 'JPG'],
    ['.hidden', '', 'hidden'],
  ])('split_name(%j)', (name, base, ext) => {
    expect(split_name(name)).toEqual({ base, ext });
  });

  it.each([
    ['/a/b.PNG', true],
    ['/a/b.Tif', true],
    ['/a/b.jpeg', true],
    ['/a/b.txt', false],
    ['/a.dir/file', false],
    ['/a/noext', false],
  ])('drop filter %j: %s', (path, kept) => {
    expect(has_drop_extension(path)).toBe(kept);
  });

  it.each([
    ['C:\\pics/crp_pics/a.png', 'a.png'],
    ['C:\\pics\\a.png', 'C:\\pics\\a.png'],
  ])('saved_name(%j)', (path, name) => {
    expect(saved_name(path)).toBe(name);
  });

  it.each([
    [true, undefined, '/f/crp_pics/a.b.PNG'],
    [false, undefined, '/src/a.b.PNG'],
    [true, (e: string) => e.toLowerCase(), '/f/crp_pics/a.b.png'],
    [false, () => 'pdf', '/f/a.b.pdf'],
  ])('save_path keep=%s', (keep, outExt, expected) => {
    expect(save_path(img('/src/a.b.PNG'), '/f', 'crp_pics', keep, outExt)).toBe(expected);
  });
});

describe('arithmetic', () => {
  it.each([
    [-2.5, -2],
    [2.5, 3],
    [-0.5, 0],
    [0.49999999999999994, 0],
    [1.4, 1],
    [-1.6, -2],
  ])('round_half_up(%d) = %d', (x, r) => {
    expect(Object.is(round_half_up(x), r)).toBe(true);
  });

  it('clamp lets the minimum win over a smaller maximum', () => {
    expect(clamp(5, 10, 3)).toBe(10);
    expect(clamp(-1, 0, 9)).toBe(0);
  });
});
