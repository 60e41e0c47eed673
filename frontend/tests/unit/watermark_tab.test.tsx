import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { WatermarkTab } from '@/tabs/watermark';
import type { WatermarkCanvasProps } from '@/tabs/watermark/WatermarkCanvas';
import { fake } from './fakeShell';
import { img } from './harness';

vi.mock('@/shell', () => import('./fakeShell'));

// The canvas draws in the browser tests; here it only shows what the tab hands it.
const canvas = vi.hoisted(() => ({ props: null as WatermarkCanvasProps | null }));
vi.mock('@/tabs/watermark/WatermarkCanvas', () => ({
  WatermarkCanvas: (p: WatermarkCanvasProps) => {
    canvas.props = p;
    return null;
  },
}));

const flush = () => act(async () => {});
const shown = () => {
  const p = canvas.props!;
  return { w: p.wmWidth, h: p.wmHeight, x: p.posX, y: p.posY };
};

function Host({ mounted = true }: { mounted?: boolean }) {
  const [status, setStatus] = useState('Ready');
  return (
    <>
      <span data-testid="status">{status}</span>
      {mounted && <WatermarkTab active onStatus={setStatus} />}
    </>
  );
}

const status = () => screen.getByTestId('status').textContent;
const spin = (label: string) => {
  const row = Array.from(document.querySelectorAll('.spin-row')).find(
    (r) => r.querySelector('.spin-label')!.textContent === label,
  );
  if (!row) throw new Error('no spin row ' + label);
  return row.querySelector('input') as HTMLInputElement;
};
const value = (label: string) => Number(spin(label).value);
const type = (label: string, text: string) =>
  fireEvent.change(spin(label), { target: { value: text } });
const X = 'X % : max 100 %';
const Y = 'Y % : max 100 %';
const ticked = () =>
  Array.from(document.querySelectorAll('.presets-group label'))
    .filter((l) => (l.querySelector('input') as HTMLInputElement).checked)
    .map((l) => l.textContent);
const wmButton = () =>
  document.querySelector('.top-bar .btn:not(.btn--open):not(.btn--reset)') as HTMLButtonElement;
const applyButton = () => screen.getByText('APPLY') as HTMLButtonElement;
const resetButton = () => screen.getByText('Reset') as HTMLButtonElement;
const space = () => {
  const e = new KeyboardEvent('keydown', { code: 'Space', bubbles: true, cancelable: true });
  act(() => void window.dispatchEvent(e));
  return e.defaultPrevented;
};
const frameLabel = () => document.querySelector('.preview-label')!.textContent;

const WM = img('/wm/logo.png', 200, 100);

/** Chooses a watermark; its pixels answer at once unless `pending`. */
async function chooseWatermark(info = WM, { pending = false, url = 'data:image/png;wm' } = {}) {
  fake.on('open_file_dialog', () => info.path);
  fake.on('get_image_info', () => info);
  if (pending) fake.handlers.delete('get_image_data_url');
  else fake.on('get_image_data_url', () => url);
  await userEvent.click(wmButton());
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
  window.localStorage.clear();
  canvas.props = null;
});
afterEach(cleanup);

describe('without a watermark', () => {
  it('computes the box with ratio 1, but APPLY stays off and Space does nothing', async () => {
    render(<Host />);
    expect(resetButton().disabled).toBe(true);
    expect(wmButton().textContent).toBe('Choose Watermark');
    expect(wmButton().className).toBe('btn');
    for (const l of ['Width %', 'Opacity %', X, 'Tilt X°', 'Depth']) {
      expect(spin(l).disabled).toBe(true);
    }
    await drop(img('/b/base.png', 1000, 300));
    expect(shown()).toEqual({ w: 300, h: 300, x: 700, y: 0 });
    expect(canvas.props!.wmImageUrl).toBeNull();
    expect(canvas.props!.onMove).toBeUndefined();
    expect(applyButton().disabled).toBe(true);
    expect(space()).toBe(false);
    expect(fake.callsOf('get_merge_preview')).toEqual([]);
    expect(fake.callsOf('get_image_data_url')).toEqual([]);
    expect(resetButton().disabled).toBe(false);
    expect(spin('Height %').disabled).toBe(true);
    await userEvent.click(screen.getByText('Keep ratio'));
    expect(spin('Height %').disabled).toBe(false);
  });
});

describe('choosing the watermark', () => {
  it('starts in the stored folder, stores the new one and fetches the pixels', async () => {
    render(<Host />);
    await chooseWatermark(img('/wm/a/first.png', 50, 50));
    expect(fake.callsOf('open_file_dialog')).toEqual([{}]);
    expect(window.localStorage.getItem('tessera_merge_wm_dir')).toBe('/wm/a');
    expect(status()).toBe('Watermark: first.png');
    expect(wmButton().className).toBe('btn btn--wm-loaded');
    expect(wmButton().querySelector('.btn__label')!.textContent).toBe('first.png');
    expect(wmButton().title).toBe('/wm/a/first.png');
    // Reset is available with a watermark alone.
    expect(resetButton().disabled).toBe(false);

    // The same watermark again fetches its pixels again.
    await chooseWatermark(img('/wm/a/first.png', 50, 50));
    expect(fake.callsOf('open_file_dialog')).toEqual([{}, { dir: '/wm/a' }]);
    expect(fake.callsOf('get_image_data_url')).toEqual([
      { path: '/wm/a/first.png' },
      { path: '/wm/a/first.png' },
    ]);
  });

  it('reports dialog and info errors, ignores a cancel, and keeps the base dialog apart', async () => {
    render(<Host />);
    fake.on('open_file_dialog', () => {
      throw 'no portal';
    });
    await userEvent.click(wmButton());
    await flush();
    expect(status()).toBe('Dialog error: no portal');
    fake.on('open_file_dialog', () => null);
    await userEvent.click(wmButton());
    await flush();
    expect(status()).toBe('Dialog error: no portal');
    fake.on('open_file_dialog', () => '/wm/bad.png');
    fake.on('get_image_info', () => {
      throw 'Failed to open image';
    });
    await userEvent.click(wmButton());
    await flush();
    expect(status()).toBe('Info error: Failed to open image');
    expect(wmButton().textContent).toBe('Choose Watermark');
    expect(window.localStorage.getItem('tessera_merge_wm_dir')).toBeNull();

    // The base images' dialog has its own folder.
    window.localStorage.setItem('tessera_merge_base_dir', '/bases');
    fake.on('open_file_dialog', () => '/bases/new/b.png');
    fake.on('get_image_info', () => img('/bases/new/b.png', 10, 10));
    await userEvent.click(screen.getByText('Choose Base Image'));
    await flush();
    expect(fake.callsOf('open_file_dialog').at(-1)).toEqual({ dir: '/bases' });
    expect(window.localStorage.getItem('tessera_merge_base_dir')).toBe('/bases/new');
    expect(window.localStorage.getItem('tessera_merge_wm_dir')).toBeNull();
  });

  it('drops answers that a newer choice or the unmount has overtaken', async () => {
    const { rerender } = render(<Host />);
    await drop(img('/b/base.png', 1000, 300));
    await chooseWatermark(img('/wm/a.png', 20, 20), { pending: true });
    await chooseWatermark(img('/wm/b.png', 20, 20), { pending: true });
    expect(fake.pending.map((p) => p.args.path)).toEqual(['/wm/a.png', '/wm/b.png']);
    expect(canvas.props!.wmImageUrl).toBeNull();
    await act(async () => fake.pending[1].resolve('data:b'));
    expect(canvas.props!.wmImageUrl).toBe('data:b');
    await act(async () => fake.pending[0].resolve('data:a'));
    expect(canvas.props!.wmImageUrl).toBe('data:b');

    // A new list raises the reload counter: the pixels are fetched again, shown as none
    // meanwhile, and a failure of that fetch is reported; a stale failure is not.
    await chooseWatermark(img('/wm/c.png', 20, 20), { pending: true });
    await drop(img('/b/other.png', 500, 500));
    const [stale, current] = fake.pending.slice(-2);
    await act(async () => stale.reject('stale'));
    expect(status()).toBe('1 image loaded');
    await act(async () => current.reject('Failed to read'));
    expect(status()).toBe('Watermark preview error: Failed to read');
    expect(canvas.props!.wmImageUrl).toBeNull();
    // APPLY and Space need only the path.
    expect(applyButton().disabled).toBe(false);

    await chooseWatermark(img('/wm/d.png', 20, 20), { pending: true });
    rerender(<Host mounted={false} />);
    await act(async () => fake.pending.at(-1)!.reject('late'));
    expect(status()).toBe('Watermark: d.png');
  });
});

describe('watermark size', () => {
  // The 200 by 100 watermark (ratio 2) on a 1000 by 300 image.
  it.each([
    ['"Width %" 30 with "Keep ratio"', [], [300, 150]],
    [
      '"Width %" 100: the width shrinks to keep the height in the image',
      [['Width %', '100']],
      [600, 300],
    ],
    ['"Keep ratio" off, "Height %" 30', [['keep']], [300, 90]],
    ['"Keep ratio" off, "Height %" 55', [['keep'], ['Height %', '55']], [300, 165]],
  ])('%s', async (_, steps, expected) => {
    render(<Host />);
    await drop(img('/b/base.png', 1000, 300));
    await chooseWatermark();
    for (const [label, text] of steps) {
      if (label === 'keep') await userEvent.click(screen.getByText('Keep ratio'));
      else type(label, text);
    }
    const { w, h } = shown();
    expect([w, h]).toEqual(expected);
  });
});

describe('presets, padding and free positions', () => {
  it('pads a corner inwards, clamps a large padding and hides it for "center"', async () => {
    render(<Host />);
    await drop(img('/b/base.png', 1000, 300));
    await chooseWatermark();
    expect(ticked()).toEqual(['Bottom-Right']);
    type('X', '20');
    type('Y', '10');
    expect(shown()).toEqual({ w: 300, h: 150, x: 680, y: 140 });
    type('X', '9999');
    expect(shown()).toMatchObject({ x: 0, y: 140 });
    await userEvent.click(screen.getByText('Top-Left'));
    expect([value('X'), value('Y')]).toEqual([0, 0]);
    type('Y', '500');
    expect(shown()).toMatchObject({ x: 0, y: 150 });
    await userEvent.click(screen.getByText('Center'));
    expect(document.querySelector('.presets-padding')).toBeNull();
    expect(shown()).toMatchObject({ x: 350, y: 75 });
  });

  it('the padding survives a free position and comes back with (0, 0)', async () => {
    render(<Host />);
    await drop(img('/b/base.png', 1000, 300));
    await chooseWatermark();
    type('X', '20');
    type('Y', '10');
    type(X, '10');
    expect(ticked()).toEqual([]);
    expect(document.querySelector('.presets-padding')).toBeNull();
    expect(shown()).toMatchObject({ x: 100, y: 0 });
    type(X, '0');
    expect(ticked()).toEqual(['Bottom-Right']);
    expect(shown()).toMatchObject({ x: 680, y: 140 });
    // Choosing a preset clears position and padding, also the same one again.
    type(Y, '50');
    await userEvent.click(screen.getByText('Bottom-Right'));
    expect([value(X), value(Y), value('X'), value('Y')]).toEqual([0, 0, 0, 0]);
    expect(shown()).toMatchObject({ x: 700, y: 150 });
  });

  it('clamps free positions by the box, and under "Rotate Z°" 45 by the rotated box', async () => {
    render(<Host />);
    await drop(img('/b/base.png', 1000, 300));
    await chooseWatermark();
    type(X, '100');
    type(Y, '100');
    expect(shown()).toMatchObject({ x: 700, y: 150 });
    type(X, '0.5');
    type(Y, '0');
    expect(shown()).toMatchObject({ x: 5, y: 0 });
    type('Rotate Z°', '45');
    // The rotated 300 by 150 box reaches 159.1 from its centre: x from 9 to 691; y's bounds
    // cross (84 above 66) and the lower one wins.
    expect(shown()).toMatchObject({ x: 9, y: 84 });
    type(X, '100');
    expect(shown()).toMatchObject({ x: 691, y: 84 });
  });

  it('a drag stores the percent with two decimals and clears the preset; the wheel nudges', async () => {
    render(<Host />);
    await drop(img('/b/a.png', 1000, 300), img('/b/b.png', 300, 700));
    await chooseWatermark();
    type('X', '15');
    expect(frameLabel()).toBe('Master — drag to position');
    expect(canvas.props!.label).toBe('Master — drag to position');
    act(() => canvas.props!.onMove!(123, 47));
    expect([value(X), value(Y)]).toEqual([12.3, 15.67]);
    expect(ticked()).toEqual([]);
    expect(shown()).toMatchObject({ x: 123, y: 47 });
    act(() => canvas.props!.onOpacityChange!(5));
    expect(value('Opacity %')).toBe(100);
    act(() => canvas.props!.onOpacityChange!(-5));
    act(() => canvas.props!.onOpacityChange!(-5));
    expect(value('Opacity %')).toBe(90);
    type('Opacity %', '3');
    act(() => canvas.props!.onOpacityChange!(-5));
    expect(value('Opacity %')).toBe(0);

    // Another row shows the result on it and takes neither drag nor wheel...
    await userEvent.click(screen.getByText('b.png [300x700]'));
    expect(frameLabel()).toBe('Result preview');
    expect(canvas.props!.label).toBe('Result preview');
    expect(canvas.props!.onMove).toBeUndefined();
    expect(canvas.props!.onOpacityChange).toBeUndefined();
    // 30 % of 300 with ratio 2 is 90 by 45, at 12.3 % and 15.67 %.
    expect(shown()).toEqual({ w: 90, h: 45, x: 37, y: 110 });
    // ...unless "One by one" is on.
    await userEvent.click(screen.getByText('One by one'));
    expect(frameLabel()).toBe('Master — drag to position');
    expect(canvas.props!.onMove).toBeDefined();
    act(() => canvas.props!.onMove!(0, 0));
    expect([value(X), value(Y)]).toEqual([0, 0]);
    expect(ticked()).toEqual([]);
  });
});

describe('APPLY', () => {
  const task = (over: Record<string, unknown>) => ({
    wm_path: '/wm/logo.png',
    opacity: 1,
    rotate_z: 0,
    rotate_x: 0,
    rotate_y: 0,
    mirror: false,
    perspective: 4,
    ...over,
  });

  it('bulk: one task per image with the padding scaled to its shorter side', async () => {
    render(<Host />);
    await drop(img('/m/master.png', 1000, 800), img('/m/other.png', 400, 600));
    await chooseWatermark();
    type('X', '40');
    type('Y', '40');
    // Selecting the other image shows its result with the padding unscaled.
    await userEvent.click(screen.getByText('other.png [400x600]'));
    expect(shown()).toEqual({ w: 120, h: 60, x: 240, y: 500 });
    fake.on('merge_bulk', () => 2);
    await userEvent.click(applyButton());
    await flush();
    expect(fake.callsOf('merge_bulk')).toEqual([
      {
        tasks: [
          task({
            base_path: '/m/master.png',
            wm_w: 300,
            wm_h: 150,
            x: 660,
            y: 610,
            save_path: '/m/mrg_pics/master.png',
          }),
          task({
            base_path: '/m/other.png',
            wm_w: 120,
            wm_h: 60,
            x: 260,
            y: 520,
            save_path: '/m/mrg_pics/other.png',
          }),
        ],
        keepOriginal: true,
        outputFolder: '/m/mrg_pics',
      },
    ]);
    expect(status()).toBe('2 of 2 images merged');
    expect(screen.getByText('OK')).toBeTruthy();
  });

  it('single: the selected image with the transform; in place it reloads both images', async () => {
    render(<Host />);
    await drop(img('/m/a.png', 1000, 800), img('/m/b.PNG', 400, 600));
    await chooseWatermark();
    await userEvent.click(screen.getByText('One by one'));
    await userEvent.click(screen.getByText('b.PNG [400x600]'));
    type(X, '50');
    type(Y, '25');
    type('Tilt X°', '10');
    type('Opacity %', '35');
    await userEvent.click(screen.getByText('Mirror'));
    let answer: (v: unknown) => void = () => undefined;
    fake.on('merge_single', () => new Promise((r) => (answer = r)));
    await userEvent.click(applyButton());
    expect(status()).toBe('Merging…');
    expect(applyButton().disabled).toBe(true);
    await act(async () => answer('/m/mrg_pics/b.PNG'));
    const sent = fake.callsOf('merge_single')[0];
    expect(sent).toEqual({
      task: task({
        base_path: '/m/b.PNG',
        wm_w: 120,
        wm_h: 60,
        x: 200,
        y: 150,
        opacity: 0.35,
        rotate_x: 10,
        mirror: true,
        save_path: '/m/mrg_pics/b.PNG',
      }),
      keepOriginal: true,
    });
    expect(status()).toBe('Saved: b.PNG');
    const before = canvas.props!.baseImageUrl;
    expect(fake.callsOf('get_image_data_url')).toHaveLength(1);
    await userEvent.click(screen.getByText('OK'));

    // With "Keep original files" off the source is replaced and shown again.
    await userEvent.click(screen.getByText('Keep original files'));
    fake.on('merge_single', ({ task }) => (task as { save_path: string }).save_path);
    await userEvent.click(applyButton());
    await flush();
    expect((fake.callsOf('merge_single')[1].task as { save_path: string }).save_path).toBe(
      '/m/b.PNG',
    );
    expect(canvas.props!.baseImageUrl).not.toBe(before);
    expect(canvas.props!.baseImageUrl).toMatch(/\?v=\d+$/);
    expect(fake.callsOf('get_image_data_url')).toHaveLength(2);
    // A failed in-place run reloads nothing.
    fake.on('merge_single', () => {
      throw 'Failed to merge: /m/b.PNG';
    });
    await userEvent.click(applyButton());
    await flush();
    expect(status()).toBe('Failed to merge: /m/b.PNG');
    expect(fake.callsOf('get_image_data_url')).toHaveLength(2);
  });

  it('APPLY is off while the selected image rounds the box to 0', async () => {
    render(<Host />);
    await drop(img('/m/a.png', 1000, 800), img('/m/dot.png', 1, 1));
    await chooseWatermark();
    expect(applyButton().disabled).toBe(false);
    await userEvent.click(screen.getByText('dot.png [1x1]'));
    expect(shown()).toMatchObject({ w: 0, h: 0 });
    expect(applyButton().disabled).toBe(true);
    expect(space()).toBe(false);
  });
});

describe('Space preview', () => {
  it('sends the shown box with the current padding and opens "Merge Preview"', async () => {
    render(<Host />);
    await drop(img('/b/base.png', 1000, 300));
    await chooseWatermark();
    fake.on('get_merge_preview', () => 'data:image/png;base64,AA==');
    type('X', '20');
    expect(space()).toBe(true);
    await flush();
    expect(fake.callsOf('get_merge_preview')).toEqual([
      {
        basePath: '/b/base.png',
        wmPath: '/wm/logo.png',
        wmW: 300,
        wmH: 150,
        x: 680,
        y: 150,
        opacity: 1,
        rotateZ: 0,
        rotateX: 0,
        rotateY: 0,
        mirror: false,
        perspective: 4,
        maxW: 1920,
        maxH: 1200,
      },
    ]);
    expect(fake.windows.map((w) => w.options.title)).toEqual(['Merge Preview']);
    expect(window.localStorage.getItem('tessera_preview')).toBe('data:image/png;base64,AA==');
    expect(space()).toBe(true);
    expect(fake.emitted.map((e) => e.event)).toEqual(['tessera://close-preview']);

    // A padding-only change, here a fraction, reaches the next preview unrounded.
    type('Y', '2.5');
    space();
    await flush();
    expect(fake.callsOf('get_merge_preview')[1]).toMatchObject({ x: 680, y: 147.5 });
  });
});

describe('Reset', () => {
  it('drops the watermark and brings every setting back', async () => {
    render(<Host />);
    await drop(img('/b/base.png', 1000, 300));
    await chooseWatermark();
    await userEvent.click(screen.getByText('Keep ratio'));
    for (const [l, v] of [
      ['Width %', '50'],
      ['Height %', '40'],
      ['Opacity %', '20'],
      ['Tilt X°', '10'],
      ['Tilt Y°', '-10'],
      ['Rotate Z°', '90'],
      ['Depth', '7'],
      [X, '33'],
      [Y, '44'],
    ]) {
      type(l, v);
    }
    await userEvent.click(screen.getByText('Mirror'));
    expect(document.querySelector('.mirror-toggle__track--on')).not.toBeNull();
    await userEvent.click(resetButton());
    expect(status()).toBe('Ready');
    expect(wmButton().textContent).toBe('Choose Watermark');
    expect(document.querySelector('.image-list__item')).toBeNull();
    expect(
      ['Width %', 'Height %', 'Opacity %', 'Tilt X°', 'Tilt Y°', 'Rotate Z°', 'Depth', X, Y].map(
        value,
      ),
    ).toEqual([30, 30, 100, 0, 0, 0, 4, 0, 0]);
    expect(ticked()).toEqual(['Bottom-Right']);
    expect([value('X'), value('Y')]).toEqual([0, 0]);
    expect((document.querySelector('.size-constraint-row input') as HTMLInputElement).checked).toBe(
      true,
    );
    expect(document.querySelector('.mirror-toggle__track--on')).toBeNull();
    expect(document.querySelector('.mirror-toggle--disabled')).not.toBeNull();
    expect(resetButton().disabled).toBe(true);
  });
});
