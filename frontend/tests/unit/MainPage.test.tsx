import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { fake } from './fakeShell';
import { img } from './harness';
import { MainPage } from '@/main/MainPage';

vi.mock('@/shell', () => import('./fakeShell'));

beforeEach(() => {
  fake.reset();
  window.localStorage.clear();
});
afterEach(cleanup);

const contents = () => Array.from(document.querySelectorAll<HTMLElement>('.tab-content'));

it('shows four tabs, "Ready", and keeps every tab mounted while it is hidden', async () => {
  render(<MainPage />);
  await act(async () => {});
  const buttons = screen.getAllByRole('button', { name: /^(CROP|WATERMARK|REDUCE|SETTINGS)/ });
  expect(buttons.map((b) => b.textContent)).toEqual([
    'CROP',
    'WATERMARK',
    'REDUCE / RESIZE',
    'SETTINGS',
  ]);
  expect(document.querySelector('.tab-status')!.textContent).toBe('Ready');
  expect(contents().map((c) => c.style.display)).toEqual(['flex', 'none', 'none', 'none']);
  expect(contents()[3].classList.contains('settings-tab')).toBe(true);
  expect(buttons[0].classList.contains('tab-btn--active')).toBe(true);

  // A drop reaches only the shown work tab, although every list subscribed.
  fake.on('get_image_info', ({ path }) => img(path as string));
  await act(async () => fake.drag({ type: 'drop', paths: ['/p/a.png'] }));
  await act(async () => {});
  expect(document.querySelector('.tab-status')!.textContent).toBe('1 image loaded');
  expect(fake.callsOf('get_image_info')).toHaveLength(1);

  await userEvent.click(screen.getByText('SETTINGS'));
  expect(contents().map((c) => c.style.display)).toEqual(['none', 'none', 'none', 'grid']);
  await act(async () => fake.drag({ type: 'drop', paths: ['/p/b.png'] }));
  expect(fake.callsOf('get_image_info')).toHaveLength(1);
  // The status line is not reset by a switch.
  expect(document.querySelector('.tab-status')!.textContent).toBe('1 image loaded');

  await userEvent.click(screen.getByText('CROP'));
  expect(contents()[0].querySelectorAll('.image-list__item')).toHaveLength(1);
  expect(contents()[2].querySelector('.image-list__empty')).not.toBeNull();
});
