// The preview window's page: the stored image or "No preview", and what closes the window.
import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { fake } from './fakeShell';
import { closeCurrentWindow } from '@/shell';
import { mount_preview_page } from '@/preview/PreviewPage';

vi.mock('@/shell', async () => ({
  ...(await import('./fakeShell')),
  closeCurrentWindow: vi.fn(async () => undefined),
}));

const closes = () => vi.mocked(closeCurrentWindow).mock.calls.length;
const listeners = () => fake.listeners.get('tessera://close-preview')?.size ?? 0;
const png = 'data:image/png;base64,iVBORw0KGgo=';

let ends: (() => void)[] = [];
/** Puts the page into a fresh root, as its entry does; `unmount` ends it. */
function render() {
  const root = document.body.appendChild(document.createElement('div'));
  const end = mount_preview_page(root);
  ends.push(end);
  return {
    unmount: () => {
      end();
      root.remove();
    },
  };
}

beforeEach(() => {
  fake.reset();
  vi.mocked(closeCurrentWindow).mockClear();
  window.localStorage.clear();
});
afterEach(() => {
  ends.forEach((end) => end());
  ends = [];
  document.body.replaceChildren();
});

it.each([
  ['with a stored image', png],
  ['without one', null],
  ['with an empty stored text', ''],
])('%s: keys, the close event and clicks', async (_, stored) => {
  if (stored !== null) window.localStorage.setItem('tessera_preview', stored);
  render();
  await act(async () => {});
  const img = screen.queryByRole('img');
  if (stored) {
    expect(img!.getAttribute('src')).toBe(png);
    expect(img!.getAttribute('alt')).toBe('Crop preview');
    expect(screen.getByText('Space / Esc / click to close')).toBeTruthy();
  } else {
    expect(img).toBeNull();
    expect(document.body.textContent).toBe('No preview');
  }

  for (const code of ['KeyA', 'Enter', 'ArrowDown']) fireEvent.keyDown(window, { code });
  expect(closes()).toBe(0);
  fireEvent.keyDown(window, { code: 'Space', key: ' ' });
  expect(closes()).toBe(1);
  fireEvent.keyDown(window, { code: 'Escape', key: 'Escape' });
  expect(closes()).toBe(2);
  await act(async () => fake.send('tessera://close-preview', null));
  expect(closes()).toBe(3);
  // A click closes only while an image is shown.
  fireEvent.click(document.body.firstElementChild!.firstElementChild!);
  expect(closes()).toBe(stored ? 4 : 3);
});

it('reads the storage once and ends its listening with the page', async () => {
  window.localStorage.setItem('tessera_preview', png);
  const { unmount } = render();
  await act(async () => {});
  window.localStorage.setItem('tessera_preview', 'data:image/png;base64,other');
  expect(screen.getByRole('img').getAttribute('src')).toBe(png);
  expect(listeners()).toBe(1);
  unmount();
  expect(listeners()).toBe(0);
  fireEvent.keyDown(window, { code: 'Space' });
  expect(closes()).toBe(0);
});

it('a page gone before its listening was in place ends it as soon as it exists', async () => {
  const { unmount } = render();
  unmount();
  await act(async () => {});
  expect(listeners()).toBe(0);
});
