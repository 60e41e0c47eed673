import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { CropTab } from '@/tabs/crop';
import { fake } from './fakeShell';
import { img } from './harness';

vi.mock('@/shell', () => import('./fakeShell'));

const flush = () => act(async () => {});

function Host() {
  const [status, setStatus] = useState('Ready');
  return (
    <>
      <span data-testid="status">{status}</span>
      <CropTab active onStatus={setStatus} />
    </>
  );
}

const status = () => screen.getByTestId('status').textContent;
const spin = (labelStart: string) => {
  const row = Array.from(document.querySelectorAll('.spin-row')).find((r) =>
    r.querySelector('.spin-label')!.textContent!.startsWith(labelStart),
  );
  if (!row) throw new Error('no spin row ' + labelStart);
  return {
    label: row.querySelector('.spin-label')!.textContent,
    input: row.querySelector('input') as HTMLInputElement,
  };
};
const value = (labelStart: string) => Number(spin(labelStart).input.value);
const type = (labelStart: string, text: string) =>
  fireEvent.change(spin(labelStart).input, { target: { value: text } });
const ticked = () =>
  Array.from(document.querySelectorAll('.presets-group label'))
    .filter((l) => (l.querySelector('input') as HTMLInputElement).checked)
    .map((l) => l.textContent);
const constraint = () =>
  (document.querySelector('.size-constraint-row input') as HTMLInputElement).checked;
const apply = () => userEvent.click(screen.getByText('APPLY'));
const space = () => {
  const e = new KeyboardEvent('keydown', { code: 'Space', bubbles: true, cancelable: true });
  act(() => void window.dispatchEvent(e));
  return e.defaultPrevented;
};

async function open(info = img('/pics/a.png', 400, 300)) {
  fake.on('open_file_dialog', () => info.path);
  fake.on('get_image_info', () => info);
  await userEvent.click(screen.getByText('Choose an Image'));
  await flush();
}

async function drop(...infos: ReturnType<typeof img>[]) {
  const byPath = new Map(infos.map((i) => [i.path, i]));
  fake.on('get_image_info', ({ path }) => byPath.get(path as string));
  await act(async () => fake.drag({ type: 'drop', paths: infos.map((i) => i.path) }));
  await flush();
}

beforeEach(() => {
  fake.reset();
  // jsdom has no 2D canvas; the canvas code is exercised in the browser tests.
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
  render(<Host />);
});
afterEach(cleanup);

describe('without an image', () => {
  it('has the 9999 limits, disabled controls, a working constraint row and no Space', async () => {
    expect(spin('Width').label).toBe('Width: Max 9999');
    expect(spin('Height').label).toBe('Height: Max 9999');
    for (const l of ['Width', 'Height', 'X', 'Y']) expect(spin(l).input.disabled).toBe(true);
    expect(
      Array.from(document.querySelectorAll<HTMLInputElement>('.presets-group input')).every(
        (i) => i.disabled,
      ),
    ).toBe(true);
    expect(screen.getByText('No preview')).toBeTruthy();
    expect((screen.getByText('APPLY') as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(screen.getByText('Size constraints:'));
    expect(constraint()).toBe(false);
    await userEvent.click(document.querySelector('.size-constraint-row input')!);
    expect(constraint()).toBe(true);
    expect(space()).toBe(false);
    expect(fake.callsOf('get_crop_preview')).toEqual([]);
  });
});

describe('default crop', () => {
  it('opening a 101 by 75 image sets 50 by 37 at top-left (0, 0)', async () => {
    await open(img('/pics/odd.png', 101, 75));
    expect([value('Width'), value('Height'), value('X'), value('Y')]).toEqual([50, 37, 0, 0]);
    expect(ticked()).toEqual(['Top-Left']);
    expect(spin('Width').label).toBe('Width: Max 101');
    expect(spin('X').label).toBe('X : max 51');
  });

  it('a 1-pixel-wide image gets width 0: APPLY refuses, Space does nothing', async () => {
    await open(img('/pics/line.png', 1, 40));
    expect(value('Width')).toBe(0);
    await apply();
    expect(status()).toBe('Set a valid crop size');
    expect(fake.calls.filter((c) => c.cmd.startsWith('crop_'))).toEqual([]);
    expect(space()).toBe(false);
    expect(fake.callsOf('get_crop_preview')).toEqual([]);
    type('Width', '1');
    fake.on('crop_single', () => '/pics/crp_pics/line.png');
    await apply();
    expect(status()).toBe('Saved: line.png');
  });

  it('selecting another row keeps the changed crop; a new list sets it again', async () => {
    await drop(img('/d/a.png', 400, 300), img('/d/b.png', 200, 100));
    expect(value('Width')).toBe(200);
    type('Width', '120');
    await userEvent.click(screen.getByText('b.png [200x100]'));
    expect(value('Width')).toBe(120);
    await drop(img('/d/c.png', 60, 40));
    expect([value('Width'), value('Height')]).toEqual([30, 20]);
  });
});

describe('limits', () => {
  it('without constraints: the longer side both ways, negative positions, unclamped task', async () => {
    await open(img('/pics/a.png', 400, 300));
    await userEvent.click(screen.getByText('Size constraints:'));
    expect(spin('Width').label).toBe('Width: Max 400');
    expect(spin('Height').label).toBe('Height: Max 400');
    expect(spin('X').label).toBe('X : max 200');
    expect(spin('X').input.min).toBe('-400');
    expect(spin('Y').input.min).toBe('-400');
    type('Width', '400');
    type('Height', '400');
    expect(spin('Y').label).toBe('Y : max 0');
    fake.on('crop_single', () => '/pics/crp_pics/a.png');
    await apply();
    expect(fake.callsOf('crop_single')).toEqual([
      {
        task: {
          src_path: '/pics/a.png',
          x1: 0,
          y1: 0,
          x2: 400,
          y2: 400,
          save_path: '/pics/crp_pics/a.png',
        },
        keepOriginal: true,
      },
    ]);
    // Back under constraints the height stays above its new limit until the field changes.
    await userEvent.click(screen.getByText('Size constraints:'));
    expect(spin('Height').label).toBe('Height: Max 300');
    expect(value('Height')).toBe(400);
    type('Height', '350');
    expect(value('Height')).toBe(300);
  });

  it('folder statistics bound the crop until "One by one" or the folder is switched off', async () => {
    await open(img('/pics/big.png', 1920, 1080));
    fake.on('get_folder_images', () => [
      img('/pics/big.png', 1920, 1080),
      img('/pics/small.png', 800, 480),
    ]);
    await userEvent.click(screen.getByText('All in the Folder'));
    await flush();
    // The count text waits for the statistics.
    expect(fake.callsOf('get_folder_stats')).toEqual([{ folder: '/pics' }]);
    expect(status()).toBe('Ready');
    await act(async () =>
      fake.answer('get_folder_stats', {
        min_width: 640,
        min_height: 480,
        max_width: 1920,
        max_height: 1080,
        count: 2,
      }),
    );
    expect(status()).toBe('2 images loaded');
    expect([spin('Width').label, spin('Height').label]).toEqual([
      'Width: Max 640',
      'Height: Max 480',
    ]);
    await userEvent.click(screen.getByText('One by one'));
    expect(spin('Width').label).toBe('Width: Max 1920');
    await userEvent.click(screen.getByText('One by one'));
    expect(spin('Width').label).toBe('Width: Max 640');
    await userEvent.click(screen.getByText('All in the Folder'));
    expect(spin('Width').label).toBe('Width: Max 1920');
    // Turned on again, a rejected statistics call leaves the image's own size, silently.
    fake.on('get_folder_stats', () => {
      throw 'Access denied (os error 13)';
    });
    await userEvent.click(screen.getByText('All in the Folder'));
    await flush();
    expect(status()).toBe('2 images loaded');
    expect(spin('Width').label).toBe('Width: Max 1920');
  });
});

describe('positions', () => {
  it('presets reset X and Y; a free X clears the preset; X 0 with Y 0 is top-left', async () => {
    await open(img('/pics/a.png', 400, 300));
    type('X', '10');
    expect(ticked()).toEqual([]);
    type('Y', '30');
    await userEvent.click(screen.getByText('Center'));
    expect([ticked(), value('X'), value('Y')]).toEqual([['Center'], 0, 0]);
    type('Y', '30');
    type('Y', '0');
    expect(ticked()).toEqual(['Top-Left']);
  });

  it("bulk: a preset sits at each image's own corner, a free position is shared", async () => {
    await drop(img('/d/a.png', 400, 300), img('/other/b.jpg', 101, 75));
    type('Width', '50');
    type('Height', '40');
    await userEvent.click(screen.getByText('Bottom-Right'));
    fake.on('crop_bulk', () => 1);
    await apply();
    expect(fake.callsOf('crop_bulk')).toEqual([
      {
        tasks: [
          {
            src_path: '/d/a.png',
            x1: 350,
            y1: 260,
            x2: 400,
            y2: 300,
            save_path: '/d/crp_pics/a.png',
          },
          {
            src_path: '/other/b.jpg',
            x1: 51,
            y1: 35,
            x2: 101,
            y2: 75,
            save_path: '/d/crp_pics/b.jpg',
          },
        ],
        keepOriginal: true,
        outputFolder: '/d/crp_pics',
      },
    ]);
    expect(status()).toBe('1 of 2 images cropped');
    await userEvent.click(screen.getByText('OK'));

    type('X', '20');
    type('Y', '10');
    await userEvent.click(screen.getByText('Keep original files'));
    await apply();
    const [, second] = fake.callsOf('crop_bulk');
    expect(second).toEqual({
      tasks: [
        { src_path: '/d/a.png', x1: 20, y1: 10, x2: 70, y2: 50, save_path: '/d/a.png' },
        { src_path: '/other/b.jpg', x1: 20, y1: 10, x2: 70, y2: 50, save_path: '/other/b.jpg' },
      ],
      keepOriginal: false,
      outputFolder: '',
    });
  });
});

describe('after a run that replaced the sources', () => {
  const items = () =>
    Array.from(document.querySelectorAll('.image-list__item')).map((e) => e.textContent);

  it('lists the new sizes, so that the next crop lies on the cropped image', async () => {
    const sizes = new Map([['/pics/a.jpg', [4000, 3000]]]);
    fake.on('open_file_dialog', () => '/pics/a.jpg');
    fake.on('get_image_info', ({ path }) => img(path as string, ...sizes.get(path as string)!));
    await userEvent.click(screen.getByText('Choose an Image'));
    await flush();
    await userEvent.click(screen.getByText('Keep original files'));
    fake.on('crop_single', () => {
      sizes.set('/pics/a.jpg', [2000, 1500]);
      return '/pics/a.jpg';
    });
    await apply();
    await flush();
    expect(fake.callsOf('get_image_info').slice(-1)).toEqual([{ path: '/pics/a.jpg' }]);
    expect(items()).toEqual(['a.jpg [2000x1500]']);
    // The limits and the crop follow the new size.
    expect([spin('Width').label, value('Width'), value('Height'), ticked()]).toEqual([
      'Width: Max 2000',
      1000,
      750,
      ['Top-Left'],
    ]);
    await userEvent.click(screen.getByText('OK'));
    await userEvent.click(screen.getByText('Bottom-Right'));
    await apply();
    expect(fake.callsOf('crop_single')[1].task).toMatchObject({
      x1: 1000,
      y1: 750,
      x2: 2000,
      y2: 1500,
    });
  });

  it('a bulk run reads every image again, and the folder statistics', async () => {
    const sizes = new Map([
      ['/pics/a.png', [800, 600]],
      ['/pics/b.png', [400, 300]],
    ]);
    const info = (path: string) => img(path, ...sizes.get(path)!);
    const stats = () => ({
      min_width: Math.min(...[...sizes.values()].map((v) => v[0])),
      min_height: Math.min(...[...sizes.values()].map((v) => v[1])),
      max_width: 800,
      max_height: 600,
      count: 2,
    });
    await open(info('/pics/a.png'));
    fake.on('get_image_info', ({ path }) => info(path as string));
    fake.on('get_folder_images', () => [info('/pics/a.png'), info('/pics/b.png')]);
    fake.on('get_folder_stats', stats);
    await userEvent.click(screen.getByText('All in the Folder'));
    await flush();
    expect(spin('Width').label).toBe('Width: Max 400');
    await userEvent.click(screen.getByText('Keep original files'));
    fake.on('crop_bulk', () => {
      sizes.set('/pics/a.png', [200, 150]);
      sizes.set('/pics/b.png', [200, 150]);
      return 2;
    });
    await apply();
    await flush();
    expect(items()).toEqual(['a.png [200x150]', 'b.png [200x150]']);
    expect(fake.callsOf('get_folder_stats')).toHaveLength(2);
    expect([spin('Width').label, value('Width')]).toEqual(['Width: Max 200', 100]);
    expect(status()).toBe('2 of 2 images cropped');
  });

  it('with the originals kept nothing is read again', async () => {
    await open(img('/pics/a.png', 400, 300));
    fake.on('crop_single', () => '/pics/crp_pics/a.png');
    await apply();
    await flush();
    expect(fake.callsOf('get_image_info')).toHaveLength(1);
    expect(items()).toEqual(['a.png [400x300]']);
  });
});

describe('Space preview', () => {
  it('previews the current rectangle; Reset brings every crop setting back', async () => {
    await open(img('/pics/a.png', 101, 75));
    await userEvent.click(screen.getByText('Center'));
    fake.on('get_crop_preview', () => 'data:image/png;base64,AAAA');
    expect(space()).toBe(true);
    await flush();
    expect(fake.callsOf('get_crop_preview')).toEqual([
      { path: '/pics/a.png', x1: 25, y1: 19, x2: 75, y2: 56, maxW: 1920, maxH: 1200 },
    ]);
    expect(fake.windows.map((w) => w.options.title)).toEqual(['Crop Preview']);

    await userEvent.click(screen.getByText('Size constraints:'));
    await userEvent.click(screen.getByText('Reset'));
    expect([value('Width'), value('Height'), value('X'), value('Y')]).toEqual([0, 0, 0, 0]);
    expect(ticked()).toEqual(['Top-Left']);
    expect(constraint()).toBe(true);
    expect(spin('Width').label).toBe('Width: Max 9999');
  });
});
