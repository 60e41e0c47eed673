// The appearance settings: the store file "settings.json", the root element's theme attributes
// and the clock of the time-based mode.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from './fakeShell';
import { MainPage } from '@/main/MainPage';
import { SettingsTab, useSettings } from '@/tabs/settings';

vi.mock('@/shell', () => import('./fakeShell'));

/** The store file as the store service would keep it: `file` is what the last save wrote. */
let file: Record<string, unknown> | null;
let memory: Record<string, unknown>;

function storeFile(contents: Record<string, unknown> | null) {
  file = contents;
  memory = { ...(contents ?? {}) };
  fake.on('plugin:store|load', () => 1);
  fake.on('plugin:store|get', ({ key }) =>
    (key as string) in memory ? [memory[key as string], true] : [null, false],
  );
  fake.on('plugin:store|set', ({ key, value }) => {
    memory[key as string] = value;
    return null;
  });
  fake.on('plugin:store|save', () => {
    file = { ...memory };
    return null;
  });
}

const root = document.documentElement;
const look = () => [root.getAttribute('data-theme'), root.getAttribute('data-style')];
const written = () => fake.callsOf('plugin:store|set').map((a) => [a.key, a.value]);
const row = (text: string) => screen.getByText(text).closest('.settings-row') as HTMLElement;
const box = (text: string) => row(text).querySelector('input') as HTMLInputElement;
const boxes = () =>
  ['Auto mode (time-based)', 'Dark mode', 'Plain theme'].map((t) => box(t).checked);
const settle = () => act(async () => {});

function Host() {
  return <SettingsTab {...useSettings()} />;
}

beforeEach(() => {
  fake.reset();
  root.removeAttribute('data-theme');
  root.removeAttribute('data-style');
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('store file', () => {
  it('first start without the file: light and raised, nothing written until a change', async () => {
    storeFile(null);
    render(<MainPage />);
    await settle();
    expect(look()).toEqual(['light', 'neomorphic']);
    expect(fake.callsOf('plugin:store|load')).toEqual([
      { path: 'settings.json', autoSave: false, defaults: {} },
    ]);
    expect(fake.callsOf('plugin:store|get').map((a) => a.key)).toEqual([
      'darkMode',
      'autoMode',
      'plainTheme',
    ]);
    expect(written()).toEqual([]);
    expect(file).toBeNull();

    fireEvent.click(screen.getByText('SETTINGS'));
    fireEvent.click(screen.getByText('Plain theme'));
    await settle();
    expect(look()).toEqual(['light', 'plain']);
    expect(file).toEqual({ plainTheme: true });
    // One set, then one save of the whole file.
    expect(fake.calls.filter((c) => /set|save/.test(c.cmd)).map((c) => c.cmd)).toEqual([
      'plugin:store|set',
      'plugin:store|save',
    ]);
  });

  it('stored dark and plain apply once read and are written back unchanged', async () => {
    storeFile({ darkMode: true, plainTheme: true });
    fake.handlers.delete('plugin:store|load');
    render(<Host />);
    await settle();
    expect(look()).toEqual(['light', 'neomorphic']);
    expect(boxes()).toEqual([false, false, false]);

    await act(async () => fake.answer('plugin:store|load', 1));
    expect(look()).toEqual(['dark', 'plain']);
    expect(boxes()).toEqual([false, true, true]);
    expect(written()).toEqual([
      ['darkMode', true],
      ['plainTheme', true],
    ]);
    expect(file).toEqual({ darkMode: true, plainTheme: true });

    fireEvent.click(row('Dark mode'));
    await settle();
    expect(look()).toEqual(['light', 'plain']);
    expect(file).toEqual({ darkMode: false, plainTheme: true });
  });

  it('a change before the read is shown, not written, and a stored value replaces it', async () => {
    storeFile({ darkMode: false });
    fake.handlers.delete('plugin:store|get');
    render(<Host />);
    await settle();
    fireEvent.click(row('Dark mode'));
    fireEvent.click(row('Plain theme'));
    await settle();
    expect(boxes()).toEqual([false, true, true]);
    expect(look()).toEqual(['dark', 'plain']);
    expect(written()).toEqual([]);

    await act(async () => {
      fake.answer('plugin:store|get', [false, true]); // darkMode
      fake.answer('plugin:store|get', [null, false]); // autoMode
      fake.answer('plugin:store|get', [null, false]); // plainTheme
    });
    // darkMode takes the stored false (written back); plainTheme keeps the unsaved change.
    expect(boxes()).toEqual([false, false, true]);
    expect(written()).toEqual([['darkMode', false]]);
    expect(file).toEqual({ darkMode: false });

    // From now on every change is written.
    fireEvent.click(row('Plain theme'));
    await settle();
    expect(written()).toEqual([
      ['darkMode', false],
      ['plainTheme', false],
    ]);
    expect(file).toEqual({ darkMode: false, plainTheme: false });
  });

  it.each([
    ['the store cannot be loaded', 'plugin:store|load'],
    ['a read fails', 'plugin:store|get'],
  ])('when %s nothing is written for the rest of the page', async (_, cmd) => {
    storeFile({ darkMode: true });
    fake.on(cmd, () => {
      throw 'failed';
    });
    render(<Host />);
    await settle();
    expect(boxes()).toEqual([false, false, false]);
    fireEvent.click(row('Dark mode'));
    fireEvent.click(row('Plain theme'));
    await settle();
    expect(look()).toEqual(['dark', 'plain']);
    expect(written()).toEqual([]);
    expect(fake.callsOf('plugin:store|save')).toEqual([]);
  });

  it('a failed write keeps the new value on the page and the old one in the file', async () => {
    storeFile({ plainTheme: false });
    fake.on('plugin:store|set', () => {
      throw 'disk full';
    });
    render(<Host />);
    await settle();
    fireEvent.click(row('Plain theme'));
    await settle();
    expect(look()).toEqual(['light', 'plain']);
    expect(fake.callsOf('plugin:store|save')).toEqual([]);
    expect(file).toEqual({ plainTheme: false });
  });

  it('ignores stored values that are not booleans', async () => {
    storeFile({ darkMode: 'yes', autoMode: null, plainTheme: 1 });
    render(<Host />);
    await settle();
    expect(boxes()).toEqual([false, false, false]);
    expect(look()).toEqual(['light', 'neomorphic']);
    expect(written()).toEqual([]);
  });
});

describe('auto mode', () => {
  const at = (h: number, m: number) => new Date(2026, 5, 1, h, m, 0);
  const clock = (h: number, m: number) => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(at(h, m));
  };
  const minute = () => act(async () => vi.advanceTimersByTime(60_000));

  it.each([
    ['17:59', false, true],
    ['18:00', true, true],
    ['05:59', true, false],
    ['06:00', false, false],
  ])('turned on at %s: dark %s, a minute later dark %s', async (time, now, later) => {
    storeFile({});
    const [h, m] = time.split(':').map(Number);
    clock(h, m);
    render(<Host />);
    await settle();
    fireEvent.click(row('Auto mode (time-based)'));
    await settle();
    expect(box('Dark mode').checked).toBe(now);
    expect(root.getAttribute('data-theme')).toBe(now ? 'dark' : 'light');
    await minute();
    expect(box('Dark mode').checked).toBe(later);
    expect(root.getAttribute('data-theme')).toBe(later ? 'dark' : 'light');
    // Every change made by the clock is saved like one by hand.
    expect(file?.darkMode ?? false).toBe(later);
  });

  it('dims "Dark mode", ignores clicks on it, and stops the clock when turned off', async () => {
    storeFile({});
    clock(17, 59);
    render(<Host />);
    await settle();
    fireEvent.click(row('Auto mode (time-based)'));
    await minute();
    expect(row('Dark mode').className).toBe('settings-row settings-row--disabled');
    expect(box('Dark mode').disabled).toBe(true);
    expect(box('Dark mode').checked).toBe(true);
    fireEvent.click(row('Dark mode'));
    fireEvent.click(screen.getByText('Dark mode'));
    await settle();
    expect(box('Dark mode').checked).toBe(true);

    fireEvent.click(row('Auto mode (time-based)'));
    await settle();
    expect(row('Dark mode').className).toBe('settings-row');
    expect(box('Dark mode').disabled).toBe(false);
    expect(box('Dark mode').checked).toBe(true);
    // No timer runs while auto mode is off: morning comes and the page stays dark.
    vi.setSystemTime(at(9, 0));
    await minute();
    expect(root.getAttribute('data-theme')).toBe('dark');
    fireEvent.click(row('Dark mode'));
    await settle();
    expect(root.getAttribute('data-theme')).toBe('light');
    expect(file).toEqual({ autoMode: false, darkMode: false });
  });

  it('stored auto mode at 20:00 turns dark at once after the read and writes it', async () => {
    storeFile({ autoMode: true, darkMode: false });
    clock(20, 0);
    render(<Host />);
    await settle();
    expect(boxes()).toEqual([true, true, false]);
    // Each key is written on its own: their order does not matter.
    expect(written().sort()).toEqual([
      ['autoMode', true],
      ['darkMode', true],
    ]);
    expect(file).toEqual({ autoMode: true, darkMode: true });
  });
});

describe('started in the stored look', () => {
  /** Every value that the root element's theme attributes are set to from now on. */
  function watchLook() {
    const seen: string[] = [];
    const observer = new MutationObserver((changes) =>
      changes.forEach((c) =>
        seen.push(`${c.attributeName}=${root.getAttribute(c.attributeName!)}`),
      ),
    );
    observer.observe(root, { attributes: true, attributeFilter: ['data-theme', 'data-style'] });
    return { seen, stop: () => observer.disconnect() };
  }

  // [file, hour, the look the shell started the page in, the boxes after the read, the writes]
  it.each([
    [null, 12, ['light', 'neomorphic'], [false, false, false], []],
    [{ darkMode: false }, 12, ['light', 'neomorphic'], [false, false, false], []],
    [{ darkMode: true }, 12, ['dark', 'neomorphic'], [false, true, false], []],
    [{ plainTheme: true }, 12, ['light', 'plain'], [false, false, true], []],
    [{ darkMode: true, plainTheme: true }, 12, ['dark', 'plain'], [false, true, true], []],
    [
      { autoMode: true, darkMode: false },
      20,
      ['dark', 'neomorphic'],
      [true, true, false],
      [
        ['autoMode', true],
        ['darkMode', true],
      ],
    ],
    [
      { autoMode: true, darkMode: true },
      9,
      ['light', 'neomorphic'],
      [true, false, false],
      [
        ['autoMode', true],
        ['darkMode', false],
      ],
    ],
    [
      { autoMode: true },
      3,
      ['dark', 'neomorphic'],
      [true, true, false],
      [
        ['autoMode', true],
        ['darkMode', true],
      ],
    ],
  ])(
    '%j at %d:00, started %j: no other look shows',
    async (contents, hour, start, after, writes) => {
      storeFile(contents);
      vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
      vi.setSystemTime(new Date(2026, 5, 1, hour, 0, 0));
      root.setAttribute('data-theme', start[0]);
      root.setAttribute('data-style', start[1]);
      const look = watchLook();
      render(<Host />);
      await settle();
      look.stop();
      expect(boxes()).toEqual(after);
      // The page may set an attribute again, to the value it has.
      expect(
        look.seen.filter((v) => !v.endsWith(`=${start[0]}`) && !v.endsWith(`=${start[1]}`)),
      ).toEqual([]);
      expect(look.seen.length).toBeLessThanOrEqual(2);
      expect(written().sort()).toEqual(writes);
    },
  );
});
