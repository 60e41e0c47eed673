import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from './fakeShell';
import { img, renderTab, type TestTask } from './harness';

vi.mock('@/shell', () => import('./fakeShell'));

const flush = () => act(async () => {});
const status = () => screen.getByTestId('status').textContent;
const items = () =>
  Array.from(document.querySelectorAll('.image-list__item')).map((e) => e.textContent);
const option = (label: string) =>
  screen.getByText(label).closest('label')!.querySelector('input') as HTMLInputElement;
const picture = () => document.querySelector('.preview-img') as HTMLImageElement | null;

beforeEach(() => {
  fake.reset();
  window.localStorage.clear();
});
afterEach(cleanup);

async function openImage(path: string, info = img(path)) {
  fake.on('open_file_dialog', () => path);
  fake.on('get_image_info', () => info);
  await userEvent.click(screen.getByText('Choose an Image'));
  await flush();
}

describe('open', () => {
  it.each([
    ['cancelled', () => null, 'Ready'],
    ['empty path', () => '', 'Ready'],
    [
      'rejected',
      () => {
        throw 'No dialog';
      },
      'Dialog error: No dialog',
    ],
  ])('dialog %s: nothing changes', async (_, answer, text) => {
    renderTab();
    fake.on('open_file_dialog', answer);
    await userEvent.click(screen.getByText('Choose an Image'));
    await flush();
    expect(status()).toBe(text);
    expect(fake.callsOf('get_image_info')).toEqual([]);
    expect(screen.getByText('Drop images here')).toBeTruthy();
  });

  it('a rejected image information keeps list and folder', async () => {
    renderTab();
    await openImage('/p/a.png');
    fake.on('open_file_dialog', () => '/q/b.png');
    fake.on('get_image_info', () => {
      throw 'Unsupported image';
    });
    await userEvent.click(screen.getByText('Choose an Image'));
    await flush();
    expect(status()).toBe('Info error: Unsupported image');
    expect(items()).toEqual(['a.png [100x50]']);
    fake.on('get_folder_images', () => [img('/p/a.png'), img('/p/c.png')]);
    await userEvent.click(screen.getByText('All in the Folder'));
    await flush();
    expect(fake.callsOf('get_folder_images')).toEqual([{ folder: '/p' }]);
  });

  it('lists one opened image alone, selected, silently, with a fresh URL', async () => {
    const onNewList = vi.fn();
    renderTab({ onNewList });
    await openImage('C:\\pics/a.png');
    expect(fake.callsOf('open_file_dialog')).toEqual([{}]);
    expect(items()).toEqual(['a.png [100x50]']);
    expect(document.querySelector('.image-list__item--active')!.textContent).toBe('a.png [100x50]');
    expect(status()).toBe('Ready');
    expect(picture()!.getAttribute('src')).toBe(
      'asset://localhost/' + encodeURIComponent('C:\\pics/a.png') + '?v=1',
    );
    expect(onNewList).toHaveBeenCalledWith(img('C:\\pics/a.png'));
    expect(document.querySelector('.left-header__count')!.textContent).toBe('1');
  });

  it('with "All in the Folder" on lists the folder and selects the opened image', async () => {
    renderTab();
    await openImage('/p/b.png');
    fake.on('get_folder_images', () => [img('/p/a.png'), img('/p/b.png')]);
    await userEvent.click(screen.getByText('All in the Folder'));
    await flush();
    await openImage('/p/b.png');
    expect(fake.callsOf('get_folder_images')).toEqual([{ folder: '/p' }, { folder: '/p' }]);
    expect(document.querySelector('.image-list__item--active')!.textContent).toBe('b.png [100x50]');
    expect(status()).toBe('2 images loaded');
  });

  it('passes the dialog arguments of the tab and reports the chosen folder', async () => {
    const onOpenedFolder = vi.fn();
    renderTab({ dialogArgs: () => ({ dir: '/last' }), onOpenedFolder });
    await openImage('/p/q/a.png');
    expect(fake.callsOf('open_file_dialog')).toEqual([{ dir: '/last' }]);
    expect(onOpenedFolder).toHaveBeenCalledWith('/p/q');
  });
});

describe('folder loading', () => {
  async function turnOn(extra = {}) {
    renderTab(extra);
    await openImage('/p/a.png');
    await userEvent.click(screen.getByText('All in the Folder'));
    await flush();
  }

  it.each([
    [
      'rejected',
      () => {
        throw 'Access denied (os error 13)';
      },
      'Folder error: Access denied (os error 13)',
    ],
    ['empty', () => [], 'No images found in folder'],
  ])('%s listing keeps the list and the option', async (_, answer, text) => {
    fake.on('get_folder_images', answer);
    await turnOn();
    expect(status()).toBe(text);
    expect(items()).toEqual(['a.png [100x50]']);
    expect(option('All in the Folder').checked).toBe(true);
  });

  it.each([
    [
      'rejected',
      () => {
        throw 'x';
      },
    ],
    ['empty', () => []],
  ])('%s listing is silent when the tab says so', async (_, answer) => {
    fake.on('get_folder_images', answer);
    await turnOn({ quietFolderErrors: true });
    expect(status()).toBe('Ready');
    expect(items()).toEqual(['a.png [100x50]']);
  });

  it('a single-image folder still reads "images loaded"; the tab runs its folder step first', async () => {
    const order: string[] = [];
    fake.on('get_folder_images', () => [img('/p/a.png')]);
    await turnOn({
      afterFolderLoad: async (folder: string) => {
        order.push('stats ' + folder);
      },
      onNewList: () => order.push('new list'),
    });
    expect(status()).toBe('1 images loaded');
    expect(order).toEqual(['new list', 'new list', 'stats /p']);
  });

  it('turning the option off restores the opened image and turns "One by one" off', async () => {
    fake.on('get_folder_images', () => [img('/p/x.png'), img('/p/a.png'), img('/p/z.png')]);
    await turnOn();
    expect(items()).toHaveLength(3);
    await userEvent.click(screen.getByText('z.png [100x50]'));
    await userEvent.click(screen.getByText('One by one'));
    expect(option('One by one').checked).toBe(true);
    const before = picture()!.getAttribute('src')!;
    expect(before.endsWith('?v=2')).toBe(true);
    await userEvent.click(screen.getByText('All in the Folder'));
    expect(items()).toEqual(['a.png [100x50]']);
    expect(option('One by one').checked).toBe(false);
    expect(option('One by one').disabled).toBe(true);
    expect(picture()!.getAttribute('src')!.endsWith('?v=2')).toBe(true);
    expect(status()).toBe('3 images loaded');
  });

  it('a listing that answers after Reset still sets its list', async () => {
    renderTab();
    await openImage('/p/a.png');
    await userEvent.click(screen.getByText('All in the Folder'));
    await userEvent.click(screen.getByText('Reset'));
    expect(items()).toEqual([]);
    await act(async () => fake.answer('get_folder_images', [img('/p/a.png'), img('/p/b.png')]));
    expect(items()).toHaveLength(2);
  });
});

describe('drops', () => {
  const drop = async (paths: string[]) => {
    await act(async () => fake.drag({ type: 'drop', paths }));
    await flush();
  };

  it('takes only the accepted extensions, in dropped order, leaving out unreadable files', async () => {
    renderTab();
    fake.on('get_image_info', ({ path }) => {
      if (path === '/d/bad.jpg') throw 'Failed to read';
      return img(path as string);
    });
    await drop(['/d/one.PNG', '/d/notes.txt', '/d/bad.jpg', '/d/two.Tif', '/d/noext', '/d/3.webp']);
    expect(fake.callsOf('get_image_info').map((a) => a.path)).toEqual([
      '/d/one.PNG',
      '/d/bad.jpg',
      '/d/two.Tif',
      '/d/3.webp',
    ]);
    expect(items()).toEqual(['one.PNG [100x50]', 'two.Tif [100x50]', '3.webp [100x50]']);
    expect(status()).toBe('3 images loaded');
  });

  it('one readable file reads "1 image loaded"', async () => {
    renderTab();
    fake.on('get_image_info', ({ path }) => img(path as string));
    await drop(['/d/one.bmp']);
    expect(status()).toBe('1 image loaded');
  });

  it('a drop of only rejected kinds changes nothing, not even the folder', async () => {
    renderTab();
    await drop(['/d/a.txt', '/d/b']);
    expect(fake.calls).toEqual([]);
    expect(option('All in the Folder').disabled).toBe(true);
  });

  it('a drop whose files all fail to read sets only the folder', async () => {
    renderTab();
    await openImage('/p/a.png');
    fake.on('get_image_info', () => {
      throw 'bad';
    });
    await drop(['/d/x.png', '/d/y.png']);
    expect(items()).toEqual(['a.png [100x50]']);
    expect(status()).toBe('Ready');
    fake.on('get_folder_images', () => [img('/d/z.png')]);
    await userEvent.click(screen.getByText('All in the Folder'));
    await flush();
    expect(fake.callsOf('get_folder_images')).toEqual([{ folder: '/d' }]);
  });

  it('a hidden tab ignores drops but shows the outline', async () => {
    renderTab({}, false);
    await act(async () => fake.drag({ type: 'enter', paths: ['/d/a.png'] }));
    expect(document.querySelector('.image-list')!.classList.contains('drag-over')).toBe(true);
    await drop(['/d/a.png']);
    expect(document.querySelector('.image-list')!.classList.contains('drag-over')).toBe(false);
    expect(fake.calls).toEqual([]);
  });

  it('uses "active" of the moment of the drop', async () => {
    const t = renderTab({}, false);
    fake.on('get_image_info', ({ path }) => img(path as string));
    act(() => t.setActive(true));
    await drop(['/d/a.png']);
    expect(items()).toEqual(['a.png [100x50]']);
  });

  it('with "All in the Folder" on loads the folder of the first file and selects it', async () => {
    renderTab();
    await openImage('/p/a.png');
    fake.on('get_folder_images', () => [img('/p/a.png')]);
    await userEvent.click(screen.getByText('All in the Folder'));
    await flush();
    fake.on('get_folder_images', () => [img('/e/1.png'), img('/e/2.png')]);
    await drop(['/e/2.png', '/f/9.png']);
    expect(fake.callsOf('get_folder_images').at(-1)).toEqual({ folder: '/e' });
    expect(fake.callsOf('get_image_info')).toHaveLength(1);
    expect(document.querySelector('.image-list__item--active')!.textContent).toBe('2.png [100x50]');
  });
});

describe('reset', () => {
  it('empties the tab, restores the options and keeps the reload counter', async () => {
    const onReset = vi.fn();
    renderTab({ onReset });
    expect((screen.getByText('Reset') as HTMLButtonElement).disabled).toBe(true);
    await openImage('/p/a.png');
    await userEvent.click(screen.getByText('Keep original files'));
    await userEvent.click(screen.getByText('Reset'));
    expect(items()).toEqual([]);
    expect(status()).toBe('Ready');
    expect(onReset).toHaveBeenCalledOnce();
    expect(option('Keep original files').checked).toBe(true);
    expect(option('All in the Folder').disabled).toBe(true);
    expect(screen.getByText('No preview')).toBeTruthy();
    await openImage('/p/a.png');
    expect(picture()!.getAttribute('src')!.endsWith('?v=2')).toBe(true);
  });
});

describe('APPLY', () => {
  async function load(paths: string[]) {
    fake.on('get_image_info', ({ path }) =>
      path === '/p/scan.png' ? { ...img('/p/scan.png'), name: 'scan' } : img(path as string),
    );
    await act(async () => fake.drag({ type: 'drop', paths }));
    await flush();
  }
  const apply = () => screen.getByText('APPLY') as HTMLButtonElement;

  it('is disabled on an empty list', () => {
    renderTab();
    expect(apply().disabled).toBe(true);
  });

  it('bulk: one call with a task per image in list order, then the count and the popup', async () => {
    renderTab();
    await load(['/p/a.png', '/q/b.jpg', '/p/scan.png']);
    await userEvent.click(apply());
    expect(status()).toBe('Cropping…');
    expect(apply().disabled).toBe(true);
    const [args] = fake.callsOf('crop_bulk');
    expect(args).toEqual({
      tasks: [
        { src: '/p/a.png', save_path: '/p/crp_pics/a.png', master: '/p/a.png' },
        { src: '/q/b.jpg', save_path: '/p/crp_pics/b.jpg', master: '/p/a.png' },
        { src: '/p/scan.png', save_path: '/p/crp_pics/scan.jpg', master: '/p/a.png' },
      ] satisfies TestTask[],
      keepOriginal: true,
      outputFolder: '/p/crp_pics',
    });
    await act(async () => fake.answer('crop_bulk', 2));
    expect(status()).toBe('2 of 3 images cropped');
    expect(apply().disabled).toBe(false);
    const card = document.querySelector('.saved-popup__card') as HTMLElement;
    expect(within(card).getByText('2')).toBeTruthy();
    expect(within(card).getByText('Images Saved')).toBeTruthy();
  });

  it('bulk with originals replaced: source paths and no output folder', async () => {
    renderTab();
    await load(['/p/a.png', '/p/b.png']);
    await userEvent.click(screen.getByText('Keep original files'));
    await userEvent.click(apply());
    expect(fake.callsOf('crop_bulk')[0]).toMatchObject({
      tasks: [{ save_path: '/p/a.png' }, { save_path: '/p/b.png' }],
      keepOriginal: false,
      outputFolder: '',
    });
    await act(async () => fake.answer('crop_bulk', 0));
    expect(within(document.querySelector('.saved-popup__card')!).getByText('0')).toBeTruthy();
  });

  it.each([
    ['C:\\pics/crp_pics/a.png', 'Saved: a.png'],
    ['C:\\pics\\crp_pics\\a.png', 'Saved: C:\\pics\\crp_pics\\a.png'],
  ])('single run answered %s', async (answer, text) => {
    renderTab();
    await load(['C:\\pics/a.png', 'C:\\pics/b.png']);
    await userEvent.click(screen.getByText('b.png [100x50]'));
    await userEvent.click(screen.getByText('One by one'));
    await userEvent.click(apply());
    expect(fake.callsOf('crop_bulk')).toEqual([]);
    expect(fake.callsOf('crop_single')).toEqual([
      {
        task: {
          src: 'C:\\pics/b.png',
          save_path: 'C:\\pics/crp_pics/b.png',
          master: 'C:\\pics/a.png',
        },
        keepOriginal: true,
      },
    ]);
    await act(async () => fake.answer('crop_single', answer));
    expect(status()).toBe(text);
    expect(screen.getByText('Image Saved')).toBeTruthy();
  });

  it('REDUCE-style save paths go into the folder under the output extension', async () => {
    renderTab({ apply: { outputExtension: (ext) => ext.toLowerCase() } });
    await load(['/p/photo.JPG']);
    await userEvent.click(apply());
    expect(fake.callsOf('crop_single')[0]).toMatchObject({
      task: { save_path: '/p/crp_pics/photo.jpg' },
    });
    await act(async () => fake.answer('crop_single', '/p/crp_pics/photo.jpg'));
    await userEvent.click(screen.getByText('OK'));
    await userEvent.click(screen.getByText('Keep original files'));
    await userEvent.click(apply());
    expect(fake.callsOf('crop_single')[1]).toMatchObject({ task: { save_path: '/p/photo.jpg' } });
  });

  it('a rejection shows the text alone, opens no popup and enables APPLY again', async () => {
    renderTab();
    await load(['/p/a.png']);
    await userEvent.click(apply());
    await act(async () => fake.fail('crop_single', 'Failed to crop: /p/a.png'));
    expect(status()).toBe('Failed to crop: /p/a.png');
    expect(document.querySelector('.saved-popup')).toBeNull();
    expect(apply().disabled).toBe(false);
  });

  it('the checks of the tab stop the run', async () => {
    const check = vi.fn(() => false);
    renderTab({ apply: { check } });
    await load(['/p/a.png']);
    await userEvent.click(apply());
    expect(check).toHaveBeenCalledOnce();
    expect(fake.callsOf('crop_single')).toEqual([]);
    expect(status()).toBe('1 image loaded');
  });

  it('raises the reload counter after an in-place run when the tab asks for it', async () => {
    renderTab({ apply: { reloadAfterInPlace: true } });
    await load(['/p/a.png']);
    await userEvent.click(apply());
    await act(async () => fake.answer('crop_single', '/p/crp_pics/a.png'));
    expect(picture()!.getAttribute('src')!.endsWith('?v=1')).toBe(true);
    await userEvent.click(screen.getByText('OK'));
    await userEvent.click(screen.getByText('Keep original files'));
    await userEvent.click(apply());
    await act(async () => fake.answer('crop_single', '/p/a.png'));
    expect(picture()!.getAttribute('src')!.endsWith('?v=2')).toBe(true);
  });

  it('after an in-place run reads the images again; an unreadable one keeps its entry', async () => {
    renderTab({ apply: { rereadAfterInPlace: true } });
    await load(['/p/a.png', '/p/b.png']);
    await userEvent.click(screen.getByText('Keep original files'));
    await userEvent.click(apply());
    fake.on('get_image_info', ({ path }) => {
      if (path === '/p/a.png') throw 'No such file or directory (os error 2)';
      return img(path as string, 30, 20);
    });
    await act(async () => fake.answer('crop_bulk', 1));
    await flush();
    expect(items()).toEqual(['a.png [100x50]', 'b.png [30x20]']);
    expect(picture()!.getAttribute('src')!.endsWith('?v=2')).toBe(true);
    expect(status()).toBe('1 of 2 images cropped');
  });

  it('puts what it reads again into the list as it is when the run ends', async () => {
    renderTab({ apply: { rereadAfterInPlace: true } });
    await load(['/p/a.png', '/p/b.png']);
    await userEvent.click(screen.getByText('Keep original files'));
    await userEvent.click(apply());
    // Meanwhile another list is dropped.
    await load(['/p/b.png', '/p/c.png']);
    fake.on('get_image_info', ({ path }) => img(path as string, 30, 20));
    await act(async () => fake.answer('crop_bulk', 2));
    await flush();
    expect(items()).toEqual(['b.png [30x20]', 'c.png [100x50]']);
  });

  it('an answer that arrives while the tab is hidden still writes the status', async () => {
    const t = renderTab();
    await load(['/p/a.png', '/p/b.png']);
    await userEvent.click(apply());
    act(() => t.setActive(false));
    await act(async () => fake.answer('crop_bulk', 2));
    expect(status()).toBe('2 of 2 images cropped');
    expect(document.querySelector('.saved-popup')).not.toBeNull();
  });
});

describe('SavedPopup', () => {
  it('closes on OK and on the layer, not on the card', async () => {
    renderTab();
    fake.on('get_image_info', ({ path }) => img(path as string));
    await act(async () => fake.drag({ type: 'drop', paths: ['/p/a.png'] }));
    await flush();
    fake.on('crop_single', () => '/p/crp_pics/a.png');
    const run = async () => {
      await userEvent.click(screen.getByText('APPLY'));
      await flush();
    };
    await run();
    fireEvent.click(document.querySelector('.saved-popup__card')!);
    expect(document.querySelector('.saved-popup')).not.toBeNull();
    fireEvent.click(document.querySelector('.saved-popup')!);
    expect(document.querySelector('.saved-popup')).toBeNull();
    await run();
    await userEvent.click(screen.getByText('OK'));
    expect(document.querySelector('.saved-popup')).toBeNull();
  });
});

describe('Space preview', () => {
  const previewArgs = vi.fn<() => Record<string, unknown> | null>();
  const extra = () => ({
    preview: { command: 'get_crop_preview', title: 'Crop Preview', args: previewArgs },
  });
  const space = () => fireEvent.keyDown(window, { code: 'Space', key: ' ' });

  beforeEach(() => {
    previewArgs.mockReset();
    previewArgs.mockReturnValue({ path: '/p/a.png', x1: 0, y1: 0, x2: 5, y2: 5 });
  });

  it('opens the window, then closes it with the event on the next press', async () => {
    renderTab(extra());
    expect(space()).toBe(false);
    expect(status()).toBe('Generating preview…');
    expect(fake.callsOf('get_crop_preview')).toEqual([
      { path: '/p/a.png', x1: 0, y1: 0, x2: 5, y2: 5, maxW: 1920, maxH: 1200 },
    ]);
    await act(async () => fake.answer('get_crop_preview', 'data:image/png;base64,AAAA'));
    expect(window.localStorage.getItem('tessera_preview')).toBe('data:image/png;base64,AAAA');
    expect(fake.windows).toEqual([
      {
        label: 'preview',
        options: {
          url: '/preview',
          title: 'Crop Preview',
          width: 1100,
          height: 800,
          resizable: true,
          center: true,
        },
      },
    ]);
    expect(status()).toBe('Ready');
    await flush();
    space();
    expect(fake.emitted).toEqual([{ event: 'tessera://close-preview', payload: undefined }]);
    expect(fake.callsOf('get_crop_preview')).toHaveLength(1);
    space();
    expect(fake.callsOf('get_crop_preview')).toHaveLength(2);
  });

  it('after the window closed by itself the next press opens a new one', async () => {
    fake.on('get_crop_preview', () => 'data:image/png;base64,AA');
    renderTab(extra());
    space();
    await flush();
    await act(async () => fake.send('tessera://window-destroyed', { label: 'preview' }));
    space();
    await flush();
    expect(fake.windows).toHaveLength(2);
    expect(fake.emitted).toEqual([]);
  });

  it('a rejected preview writes "Preview error: "', async () => {
    renderTab(extra());
    space();
    await act(async () => fake.fail('get_crop_preview', 'invalid type: floating point `2.5`'));
    expect(status()).toBe('Preview error: invalid type: floating point `2.5`');
    expect(fake.windows).toEqual([]);
  });

  it('a preview that cannot be stored writes "Preview error: "', async () => {
    fake.on('get_crop_preview', () => 'data:image/png;base64,AA');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota exceeded');
    });
    renderTab(extra());
    space();
    await flush();
    expect(status()).toBe('Preview error: quota exceeded');
    expect(fake.windows).toEqual([]);
  });

  describe('a preview larger than web storage holds', () => {
    // Web storage refuses values beyond 5 MiB; this one decodes to 4.5 MB of bytes 0, 16, 131.
    const large = 'data:image/png;base64,' + 'ABCD'.repeat(1_500_000);
    let made: Blob[];
    let revoked: string[];
    beforeEach(() => {
      made = [];
      revoked = [];
      URL.createObjectURL = vi.fn((b: Blob) => {
        made.push(b);
        return `blob:tessera://localhost/${made.length}`;
      });
      URL.revokeObjectURL = vi.fn((u: string) => void revoked.push(u));
    });

    it('is handed over as an object URL of the same PNG bytes, revoked when the window goes', async () => {
      fake.on('get_crop_preview', () => large);
      renderTab(extra());
      space();
      await flush();
      expect(status()).toBe('Ready');
      expect(window.localStorage.getItem('tessera_preview')).toBe('blob:tessera://localhost/1');
      expect(fake.windows).toHaveLength(1);
      expect(made[0].type).toBe('image/png');
      const bytes = new Uint8Array(await made[0].arrayBuffer());
      expect(bytes.length).toBe(4_500_000);
      expect([bytes[0], bytes[1], bytes[2], bytes[4_499_999]]).toEqual([0, 16, 131, 131]);
      expect(revoked).toEqual([]);
      await act(async () => fake.send('tessera://window-destroyed', { label: 'preview' }));
      expect(revoked).toEqual(['blob:tessera://localhost/1']);
    });

    it('is kept while a window is open and revoked when the next preview replaces it', async () => {
      fake.on('get_crop_preview', () => large);
      renderTab(extra());
      // Two presses before the first answer: both previews are stored, the second while the
      // first window is open, which may still be loading the first image.
      space();
      space();
      await flush();
      expect(made).toHaveLength(2);
      expect(revoked).toEqual([]);
      space(); // closes the window
      expect(fake.emitted).toHaveLength(1);
      fake.on('get_crop_preview', () => 'data:image/png;base64,AA');
      space();
      await flush();
      expect(window.localStorage.getItem('tessera_preview')).toBe('data:image/png;base64,AA');
      expect(revoked).toEqual(['blob:tessera://localhost/1', 'blob:tessera://localhost/2']);
    });

    it('a preview refused by storage for another reason still writes "Preview error: "', async () => {
      fake.on('get_crop_preview', () => large);
      vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
        throw new DOMException('The operation is insecure.', 'SecurityError');
      });
      renderTab(extra());
      space();
      await flush();
      expect(status()).toMatch(/^Preview error: .*The operation is insecure\.$/);
      expect(made).toEqual([]);
      expect(fake.windows).toEqual([]);
    });
  });

  it.each([
    ['a hidden tab', false, { path: 'x' }, { code: 'Space' }],
    ['a failing precondition', true, null, { code: 'Space' }],
    ['another key', true, { path: 'x' }, { code: 'Enter' }],
  ])('leaves the key alone on %s', (_, active, args, key) => {
    previewArgs.mockReturnValue(args);
    renderTab(extra(), active);
    expect(fireEvent.keyDown(window, key)).toBe(true);
    expect(fake.calls).toEqual([]);
    expect(status()).toBe('Ready');
  });
});
