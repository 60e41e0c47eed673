import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { ReduceTab } from '@/tabs/reduce';
import { fake } from './fakeShell';
import { img } from './harness';

vi.mock('@/shell', () => import('./fakeShell'));

const flush = () => act(async () => {});

function Host() {
  const [status, setStatus] = useState('Ready');
  return (
    <>
      <span data-testid="status">{status}</span>
      <ReduceTab active onStatus={setStatus} />
    </>
  );
}

const status = () => screen.getByTestId('status').textContent;
const field = (label: string) => {
  const row = Array.from(document.querySelectorAll('.spin-row')).find(
    (r) => r.querySelector('.spin-label')!.textContent === label,
  );
  if (!row) throw new Error('no spin row ' + label);
  return row.querySelector('input') as HTMLInputElement;
};
const type = (label: string, text: string) =>
  fireEvent.change(field(label), { target: { value: text } });
const applyButton = () => screen.getByText('APPLY') as HTMLButtonElement;
const chosen = () =>
  Array.from(document.querySelectorAll('.format-row'))
    .filter((r) => (r.querySelector('input') as HTMLInputElement).checked)
    .map((r) => r.querySelector('.format-label')!.textContent);
const keepRatio = () =>
  (document.querySelector('.size-constraint-row input') as HTMLInputElement).checked;

async function drop(...infos: ReturnType<typeof img>[]) {
  const byPath = new Map(infos.map((i) => [i.path, i]));
  fake.on('get_image_info', ({ path }) => byPath.get(path as string));
  await act(async () => fake.drag({ type: 'drop', paths: infos.map((i) => i.path) }));
  await flush();
}

async function applySingle() {
  fake.on('reduce_single', ({ task }) => (task as { save_path: string }).save_path);
  await userEvent.click(applyButton());
  await flush();
  return fake.callsOf('reduce_single').at(-1)!;
}

beforeEach(() => {
  fake.reset();
  render(<Host />);
});
afterEach(cleanup);

describe('without an image', () => {
  it('disables the groups; "Keep ratio" still toggles once per click', async () => {
    for (const l of ['Resize %', 'Width px', 'Height px', 'Quality %'])
      expect(field(l).disabled).toBe(true);
    await userEvent.click(screen.getByText('WebP'));
    expect(chosen()).toEqual(['Original']);
    expect(applyButton().disabled).toBe(true);
    await userEvent.click(screen.getByText('Keep ratio'));
    expect(keepRatio()).toBe(false);
    await userEvent.click(document.querySelector('.size-constraint-row input')!);
    expect(keepRatio()).toBe(true);
    expect(screen.getByText('No preview')).toBeTruthy();
  });
});

describe('with an image', () => {
  beforeEach(() => drop(img('/pics/photo.JPG', 800, 600)));

  it('shows the selected image in the preview frame', () => {
    const picture = document.querySelector('.preview-img') as HTMLImageElement;
    expect(picture.getAttribute('src')).toBe(
      'asset://localhost/' + encodeURIComponent('/pics/photo.JPG') + '?v=1',
    );
    expect(picture.getAttribute('alt')).toBe('');
  });

  it.each([
    ['PNG', () => userEvent.click(screen.getByText('PNG'))],
    ['quality 5', () => type('Quality %', '5')],
    ['resize -90', () => type('Resize %', '-90')],
    ['width 10', () => type('Width px', '10')],
  ])('APPLY is off at the defaults and on with %s', async (_, change) => {
    expect(applyButton().disabled).toBe(true);
    await change();
    expect(applyButton().disabled).toBe(false);
  });

  it('a height alone does not enable APPLY; with PNG it is sent with width 0', async () => {
    await userEvent.click(screen.getByText('Keep ratio'));
    type('Height px', '600');
    expect(applyButton().disabled).toBe(true);
    await userEvent.click(screen.getByText('PNG'));
    const { task } = await applySingle();
    expect(task).toMatchObject({ resize_w: 0, resize_h: 600, keep_ratio: false });
  });

  it('a percentage disables and overrides the pixel fields, which keep their values', async () => {
    await userEvent.click(screen.getByText('Keep ratio'));
    type('Width px', '800');
    type('Height px', '600');
    type('Resize %', '50');
    expect([field('Width px').disabled, field('Height px').disabled]).toEqual([true, true]);
    expect([field('Width px').value, field('Height px').value]).toEqual(['800', '600']);
    expect((await applySingle()).task).toMatchObject({ resize_pct: 50, resize_w: 0, resize_h: 0 });
    type('Resize %', '0');
    expect((await applySingle()).task).toMatchObject({
      resize_pct: 0,
      resize_w: 800,
      resize_h: 600,
    });
    await userEvent.click(screen.getByText('Keep ratio'));
    expect(field('Height px').disabled).toBe(true);
    expect((await applySingle()).task).toMatchObject({ resize_w: 800, resize_h: 0 });
  });

  it('clamps "Resize %" to -90..500', () => {
    type('Resize %', '-95');
    expect(field('Resize %').value).toBe('-90');
    type('Resize %', '600');
    expect(field('Resize %').value).toBe('500');
  });

  it('a click on the chosen format keeps it; another row chooses that one', async () => {
    await userEvent.click(screen.getByText('lossless · alpha'));
    expect(chosen()).toEqual(['PNG']);
    await userEvent.click(screen.getByText('PNG'));
    expect(chosen()).toEqual(['PNG']);
    await userEvent.click(screen.getByText('modern · best ratio'));
    expect(chosen()).toEqual(['WebP']);
  });

  it.each([
    ['Original', true, '/pics/rds_pics/photo.jpg'],
    ['JPEG', false, '/pics/photo.jpg'],
    ['WebP', true, '/pics/rds_pics/photo.webp'],
    ['PDF', false, '/pics/photo.pdf'],
  ])('%s with keepOriginal %s is saved as %s', async (format, keep, path) => {
    await userEvent.click(screen.getByText(format));
    type('Quality %', '35');
    if (!keep) await userEvent.click(screen.getByText('Keep original files'));
    const call = await applySingle();
    expect(call).toEqual({
      task: {
        src_path: '/pics/photo.JPG',
        save_path: path,
        resize_pct: 0,
        resize_w: 0,
        resize_h: 0,
        keep_ratio: true,
        quality_pct: 35,
        output_format: { Original: 'original', JPEG: 'jpeg', WebP: 'webp', PDF: 'pdf' }[format],
      },
      keepOriginal: keep,
    });
    expect(status()).toBe('Saved: ' + path.slice(path.lastIndexOf('/') + 1));
  });

  it('Reset brings the settings back', async () => {
    await userEvent.click(screen.getByText('Keep ratio'));
    type('Resize %', '20');
    type('Quality %', '10');
    await userEvent.click(screen.getByText('WebP'));
    await userEvent.click(screen.getByText('Reset'));
    expect(keepRatio()).toBe(true);
    expect(chosen()).toEqual(['Original']);
    for (const l of ['Resize %', 'Width px', 'Height px', 'Quality %'])
      expect(field(l).value).toBe('0');
  });
});

it('a bulk run saves every result in the tab folder, also for images of other folders', async () => {
  await drop(img('/d/a.PNG', 40, 30), img('/e/b.webp', 40, 30));
  type('Width px', '20');
  fake.on('reduce_bulk', () => 2);
  await userEvent.click(applyButton());
  await flush();
  const [call] = fake.callsOf('reduce_bulk');
  expect(call.outputFolder).toBe('/d/rds_pics');
  expect((call.tasks as { save_path: string }[]).map((t) => t.save_path)).toEqual([
    '/d/rds_pics/a.png',
    '/d/rds_pics/b.webp',
  ]);
  expect(status()).toBe('2 of 2 images reduced');
});

it('after a run in place, the replaced images show their new sizes; the others stay', async () => {
  const sizes = new Map([
    ['/d/a.jpg', [800, 600]],
    ['/d/b.png', [400, 300]],
    ['/e/c.jpg', [200, 100]],
  ]);
  fake.on('get_image_info', ({ path }) => img(path as string, ...sizes.get(path as string)!));
  await act(async () => fake.drag({ type: 'drop', paths: [...sizes.keys()] }));
  await flush();
  const picture = () => document.querySelector('.preview-img')!.getAttribute('src');
  const items = () =>
    Array.from(document.querySelectorAll('.image-list__item')).map((e) => e.textContent);
  type('Resize %', '-50');
  await userEvent.click(screen.getByText('Keep original files'));
  fake.on('reduce_bulk', () => {
    // The results in a source's own name and folder replace it: a.jpg and b.png.
    sizes.set('/d/a.jpg', [400, 300]);
    sizes.set('/d/b.png', [200, 150]);
    return 3;
  });
  await userEvent.click(applyButton());
  await flush();
  expect(fake.callsOf('get_image_info').slice(3)).toEqual([
    { path: '/d/a.jpg' },
    { path: '/d/b.png' },
  ]);
  expect(items()).toEqual(['a.jpg [400x300]', 'b.png [200x150]', 'c.jpg [200x100]']);
  expect(picture()!.endsWith('?v=2')).toBe(true);
  await userEvent.click(screen.getByText('OK'));

  // Into another format nothing is replaced, and nothing is read again.
  await userEvent.click(screen.getByText('WebP'));
  await userEvent.click(applyButton());
  await flush();
  expect(fake.callsOf('reduce_bulk')).toHaveLength(2);
  expect(fake.callsOf('get_image_info')).toHaveLength(5);
  expect(picture()!.endsWith('?v=2')).toBe(true);
});
