// The update card: checking, the offered update, the download's progress and the restart, with
// every failure read as "No updates available". The updater and process clients are stand-ins
// that count when they are loaded.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from './fakeShell';
import type { DownloadEvent, Update } from '@/shell/updater';
import { SettingsTab, useSettings } from '@/tabs/settings';

vi.mock('@/shell', () => import('./fakeShell'));

/** Pending promise with its settlers. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const svc = vi.hoisted(() => ({
  loaded: [] as string[],
  check: null as unknown as () => Promise<unknown>,
  restart: null as unknown as () => Promise<void>,
}));
vi.mock('@/shell/updater', () => {
  svc.loaded.push('updater');
  return { checkForUpdate: () => svc.check() };
});
vi.mock('@/shell/process', () => {
  svc.loaded.push('process');
  return { restartProgram: () => svc.restart() };
});

/** An update whose download the test drives through `send` and settles through `done`. */
function offered(version = '0.2.0') {
  const download = deferred<void>();
  let onEvent: ((e: DownloadEvent) => void) | null = null;
  const update: Update = {
    version,
    downloadAndInstall: (h) => {
      onEvent = h;
      return download.promise;
    },
  };
  return {
    update,
    send: (e: DownloadEvent) => act(async () => onEvent!(e)),
    done: () => act(async () => download.resolve()),
    fail: () => act(async () => download.reject('signature mismatch')),
  };
}

function Host() {
  return <SettingsTab {...useSettings()} />;
}

const card = () => document.querySelector('.update-card') as HTMLElement;
/** The card's content after its title, as text and classes. */
const content = () =>
  Array.from(card().children)
    .slice(1)
    .map((e) => `${e.tagName.toLowerCase()}.${e.className}: ${e.textContent}`);
const bar = () =>
  (document.querySelector('.update-progress-bar') as HTMLElement | null)?.style.width;
const settle = () => act(async () => {});
const click = (name: string) =>
  act(async () => fireEvent.click(screen.getByRole('button', { name })));

beforeEach(() => {
  fake.reset();
  svc.check = () => Promise.resolve(null);
  svc.restart = () => Promise.resolve();
});
afterEach(cleanup);

const upToDate = ['p.settings-feedback settings-feedback--ok: No updates available'];

it('loads the updater client only at the first check, the process client only to restart', async () => {
  const u = offered();
  svc.check = () => Promise.resolve(u.update);
  render(<Host />);
  await settle();
  expect(svc.loaded).toEqual([]);
  await click('Check for updates');
  expect(svc.loaded).toEqual(['updater']);
  await click('Update');
  await u.done();
  expect(svc.loaded).toEqual(['updater', 'process']);
});

describe('checking', () => {
  it('shows "Checking for updates..." until the answer, then "No updates available"', async () => {
    const answer = deferred<null>();
    svc.check = () => answer.promise;
    render(<Host />);
    expect(content()).toEqual(['button.btn btn--update: Check for updates']);
    await click('Check for updates');
    expect(content()).toEqual(['p.settings-hint: Checking for updates...']);
    await act(async () => answer.resolve(null));
    // Final for the page: no button is offered again.
    expect(content()).toEqual(upToDate);
  });

  it.each([
    ['no connection', () => Promise.reject('error sending request')],
    ['a thrown error', () => Promise.reject(new Error('invalid feed'))],
    ['a client that does not load', () => Promise.reject(new TypeError('import failed'))],
  ])('%s reads as "No updates available"', async (_, check) => {
    svc.check = check;
    render(<Host />);
    await click('Check for updates');
    expect(content()).toEqual(upToDate);
  });

  it('offers a newer version with "Update"', async () => {
    svc.check = () => Promise.resolve(offered('1.4.2').update);
    render(<Host />);
    await click('Check for updates');
    expect(content()).toEqual([
      'p.settings-feedback settings-feedback--ok: New Version 1.4.2 available. Update?',
      'button.btn btn--update: Update',
    ]);
  });
});

describe('downloading', () => {
  async function start(u: ReturnType<typeof offered>) {
    svc.check = () => Promise.resolve(u.update);
    render(<Host />);
    await click('Check for updates');
    await click('Update');
  }

  it.each([
    [
      '2,000 bytes in chunks of 500',
      2000,
      [
        ['0%', '0%'],
        ['25%', '25%'],
        ['50%', '50%'],
        ['75%', '75%'],
        ['100%', '100%'],
      ],
    ],
    [
      'an unknown length',
      null,
      [
        ['0%', '0%'],
        ['0%', '0%'],
        ['0%', '0%'],
        ['0%', '0%'],
        ['0%', '0%'],
      ],
    ],
  ])('%s', async (_, contentLength, shown) => {
    const u = offered();
    const restart = vi.fn(() => Promise.resolve());
    svc.restart = restart;
    await start(u);
    const seen = () => [content()[0].replace('p.settings-hint: Downloading update... ', ''), bar()];
    expect(seen()).toEqual(['0%', '0%']);
    await u.send({ event: 'Started', data: { contentLength } });
    expect(seen()).toEqual(shown[0]);
    for (let i = 1; i <= 4; i++) {
      await u.send({ event: 'Progress', data: { chunkLength: 500 } });
      expect(seen()).toEqual(shown[i]);
    }
    await u.send({ event: 'Finished' });
    expect(seen()).toEqual(['100%', '100%']);
    expect(content()[1]).toBe('div.update-progress-track: ');
    expect(restart).not.toHaveBeenCalled();
    await u.done();
    expect(restart).toHaveBeenCalledTimes(1);
  });

  it('rounds halves up and never shows more than 100', async () => {
    const u = offered();
    await start(u);
    await u.send({ event: 'Started', data: { contentLength: 8 } });
    await u.send({ event: 'Progress', data: { chunkLength: 1 } }); // 12.5
    expect(bar()).toBe('13%');
    await u.send({ event: 'Progress', data: { chunkLength: 20 } });
    expect(bar()).toBe('100%');
  });

  it('the second check finding nothing ends in "No updates available"', async () => {
    const u = offered();
    svc.check = () => Promise.resolve(u.update);
    render(<Host />);
    await click('Check for updates');
    const second = deferred<null>();
    svc.check = () => second.promise;
    await click('Update');
    expect(content()).toEqual([
      'p.settings-hint: Downloading update... 0%',
      'div.update-progress-track: ',
    ]);
    await act(async () => second.resolve(null));
    expect(content()).toEqual(upToDate);
  });

  it.each([
    ['the download or its signature check fails', 'download'],
    ['the restart fails', 'restart'],
  ])('%s: "No updates available"', async (_, where) => {
    const u = offered();
    svc.restart = () => Promise.reject('Command plugin:process|restart not allowed by ACL');
    await start(u);
    await u.send({ event: 'Started', data: { contentLength: 1000 } });
    await u.send({ event: 'Progress', data: { chunkLength: 400 } });
    expect(bar()).toBe('40%');
    if (where === 'download') await u.fail();
    else await u.done();
    expect(content()).toEqual(upToDate);
  });
});
