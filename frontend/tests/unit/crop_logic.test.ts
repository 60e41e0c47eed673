import { describe, expect, it } from 'vitest';
import {
  INITIAL_CROP,
  build_crop_task,
  choose_preset,
  crop_apply_check,
  crop_limits,
  crop_preview_args,
  default_crop_for,
  select_crop_rect,
  set_free_position_x,
  set_free_position_y,
  type CropSettings,
  type LimitInputs,
} from '@/tabs/crop/crop_logic';

const img = (name: string, width: number, height: number, path = `/pics/${name}`) => ({
  name,
  width,
  height,
  path,
  file_size: '1 KB',
});

const stats = { min_width: 640, min_height: 480, max_width: 4000, max_height: 3000, count: 3 };
const base: LimitInputs = {
  image: img('a.png', 1920, 1080),
  sizeConstraint: true,
  allInFolder: true,
  oneByOne: false,
  folderStats: stats,
};

describe('crop_limits', () => {
  it.each([
    ['no image', { image: undefined }, [9999, 9999]],
    ['no image, constraints off', { image: undefined, sizeConstraint: false }, [9999, 9999]],
    ['folder stats', {}, [640, 480]],
    ['one by one uses the image', { oneByOne: true }, [1920, 1080]],
    ['folder off uses the image', { allInFolder: false }, [1920, 1080]],
    ['stats missing uses the image', { folderStats: null }, [1920, 1080]],
    ['constraints off: longer side both ways', { sizeConstraint: false }, [1920, 1920]],
    [
      'constraints off: portrait',
      { sizeConstraint: false, image: img('p.png', 300, 400) },
      [400, 400],
    ],
  ] as const)('%s', (_name, over, [maxW, maxH]) => {
    const l = crop_limits({ ...base, ...over }, INITIAL_CROP);
    expect([l.maxW, l.maxH]).toEqual([maxW, maxH]);
  });

  it('position bounds follow the crop size and the constraint', () => {
    const input = { ...base, allInFolder: false, image: img('a.png', 400, 300) };
    const crop = { ...INITIAL_CROP, cropWidth: 100, cropHeight: 50 };
    expect(crop_limits(input, crop)).toEqual({
      maxW: 400,
      maxH: 300,
      maxPosX: 300,
      maxPosY: 250,
      minPosX: 0,
      minPosY: 0,
    });
    expect(crop_limits({ ...input, sizeConstraint: false }, crop)).toEqual({
      maxW: 400,
      maxH: 400,
      maxPosX: 300,
      maxPosY: 350,
      minPosX: -400,
      minPosY: -400,
    });
    // A crop above its limit gives a position maximum of 0, never negative.
    const big = { ...crop, cropWidth: 500, cropHeight: 500 };
    expect(crop_limits(input, big)).toMatchObject({ maxPosX: 0, maxPosY: 0 });
  });
});

describe('default_crop_for', () => {
  it.each([
    [101, 75, 50, 37],
    [1, 20, 0, 10],
    [2, 2, 1, 1],
  ])('%ix%i gives %ix%i at top-left (0,0)', (W, H, w, h) => {
    expect(default_crop_for({ width: W, height: H })).toEqual({
      cropWidth: w,
      cropHeight: h,
      position: 'top-left',
      posX: 0,
      posY: 0,
    });
  });
});

describe('positions', () => {
  const free: CropSettings = { cropWidth: 50, cropHeight: 40, posX: 30, posY: 20, position: null };

  it('a preset resets the free position', () => {
    expect(choose_preset(free, 'center')).toEqual({
      ...free,
      position: 'center',
      posX: 0,
      posY: 0,
    });
  });

  it.each([
    ['X 10 clears the preset', set_free_position_x(INITIAL_CROP, 10), 10, 0, null],
    ['X 0 while Y is 20 stays free', set_free_position_x(free, 0), 0, 20, null],
    [
      'X 0 while Y is 0 is top-left',
      set_free_position_x({ ...free, posY: 0 }, 0),
      0,
      0,
      'top-left',
    ],
    ['Y -5 clears the preset', set_free_position_y(INITIAL_CROP, -5), 0, -5, null],
    [
      'Y 0 while X is 0 is top-left',
      set_free_position_y({ ...free, posX: 0 }, 0),
      0,
      0,
      'top-left',
    ],
  ] as const)('%s', (_name, got, x, y, position) => {
    expect([got.posX, got.posY, got.position]).toEqual([x, y, position]);
  });

  it('a canvas selection sets the size and the position', () => {
    expect(select_crop_rect(INITIAL_CROP, 12, 0, 30, 40)).toEqual({
      cropWidth: 30,
      cropHeight: 40,
      posX: 12,
      posY: 0,
      position: null,
    });
    expect(select_crop_rect(free, 0, 0, 30, 40).position).toBe('top-left');
  });
});

describe('build_crop_task', () => {
  const big = img('big.png', 400, 300);
  const small = img('small.jpeg', 101, 75, 'D:\\other\\small.jpeg');
  const crop = (position: CropSettings['position'], posX = 0, posY = 0): CropSettings => ({
    cropWidth: 50,
    cropHeight: 40,
    position,
    posX,
    posY,
  });
  const rect = (t: { x1: number; y1: number; x2: number; y2: number }) => [t.x1, t.y1, t.x2, t.y2];

  it.each([
    ['top-left', big, [0, 0, 50, 40]],
    ['top-right', big, [350, 0, 400, 40]],
    ['bottom-left', small, [0, 35, 50, 75]],
    ['bottom-right', big, [350, 260, 400, 300]],
    ['bottom-right', small, [51, 35, 101, 75]],
    ['center', big, [175, 130, 225, 170]],
    // floor(50.5 - 25) = 25, floor(37.5 - 20) = 17
    ['center', small, [25, 17, 75, 57]],
  ] as const)("preset %s on %s sits at that image's own place", (position, image, want) => {
    expect(rect(build_crop_task(image, crop(position), '/pics', true))).toEqual(want);
  });

  it('a free position is the same on every image, unclamped', () => {
    for (const image of [big, small]) {
      expect(rect(build_crop_task(image, crop(null, 80, -10), '/pics', true))).toEqual([
        80, -10, 130, 30,
      ]);
    }
  });

  it('a crop larger than the image is sent as it is', () => {
    const c = { cropWidth: 400, cropHeight: 400, position: 'top-left' as const, posX: 0, posY: 0 };
    expect(rect(build_crop_task(big, c, '/pics', true))).toEqual([0, 0, 400, 400]);
    expect(rect(build_crop_task(big, { ...c, position: 'center' }, '/pics', true))).toEqual([
      0, -50, 400, 350,
    ]);
  });

  it.each([
    ['a.b.png', true, '/pics/crp_pics/a.b.png'],
    ['Photo.JPG', true, '/pics/crp_pics/Photo.JPG'],
    ['scan', true, '/pics/crp_pics/scan.jpg'],
    ['a.b.png', false, 'D:\\else\\a.b.png'],
  ])('%s with keepOriginal %s saves to %s', (name, keep, want) => {
    const image = img(name, 10, 10, `D:\\else\\${name}`);
    const t = build_crop_task(image, crop('top-left'), '/pics', keep);
    expect(t.save_path).toBe(want);
    expect(t.src_path).toBe(`D:\\else\\${name}`);
  });
});

describe('crop_apply_check', () => {
  it.each([
    [{ ...INITIAL_CROP }, 'Set a valid crop size'],
    [{ ...INITIAL_CROP, cropWidth: 10 }, 'Set a valid crop size'],
    [{ ...INITIAL_CROP, cropWidth: -1, cropHeight: 5 }, 'Set a valid crop size'],
    [{ ...INITIAL_CROP, cropWidth: 10, cropHeight: 5, position: null }, 'Set a cutting position'],
    [{ ...INITIAL_CROP, cropWidth: 10, cropHeight: 5, position: null, posY: 3 }, null],
    [{ ...INITIAL_CROP, cropWidth: 10, cropHeight: 5 }, null],
  ])('%o gives %s', (crop, want) => {
    expect(crop_apply_check(crop)).toBe(want);
  });
});

it('the preview rectangle of an unset position is the one at (0, 0)', () => {
  const crop = { cropWidth: 10, cropHeight: 5, position: null, posX: 0, posY: 0 };
  expect(crop_preview_args(img('a.png', 40, 30), crop)).toEqual({
    path: '/pics/a.png',
    x1: 0,
    y1: 0,
    x2: 10,
    y2: 5,
  });
});
