// The updater and process clients against a stand-in for the injected `window.__TESSERA__`.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import type { InjectedShell } from '@/shell/bridge';
import { restartProgram } from '@/shell/process';
import { checkForUpdate, type DownloadEvent } from '@/shell/updater';

let channels: Map<number, (m: unknown) => void>;
let injected: InjectedShell;

beforeEach(() => {
  channels = new Map();
  let next = 41;
  injected = {
    label: 'main',
    invoke: vi.fn(async () => null),
    convertFileSrc: (p) => p,
    listen: vi.fn(async () => () => undefined),
    emit: vi.fn(async () => null),
    createWindow: vi.fn(async () => null),
    closeWindow: vi.fn(async () => null),
    channel: vi.fn((h: (m: unknown) => void) => {
      channels.set(++next, h);
      return next;
    }),
    unchannel: vi.fn((id: number) => void channels.delete(id)),
  };
  window.__TESSERA__ = injected;
});
afterEach(() => {
  delete window.__TESSERA__;
});

it('a current version gives null; a failed check rejects with its text', async () => {
  expect(await checkForUpdate()).toBeNull();
  expect(injected.invoke).toHaveBeenCalledWith('plugin:updater|check', {});
  vi.mocked(injected.invoke).mockRejectedValueOnce('error sending request');
  await expect(checkForUpdate()).rejects.toBe('error sending request');
});

it('downloads the checked update through a channel and drops the channel after', async () => {
  const sent: DownloadEvent[] = [
    { event: 'Started', data: { contentLength: 1000 } },
    { event: 'Progress', data: { chunkLength: 1000 } },
    { event: 'Finished' },
  ];
  vi.mocked(injected.invoke).mockImplementation(async (cmd, args) => {
    if (cmd === 'plugin:updater|check')
      return { rid: 9, version: '0.2.0', currentVersion: '0.1.0' };
    if (cmd === 'plugin:updater|download_and_install') {
      sent.forEach((m) => channels.get(args!.onEvent as number)!(m));
      if (args!.rid !== 9) throw 'unknown resource';
      return null;
    }
    return null;
  });
  const update = (await checkForUpdate())!;
  expect(update.version).toBe('0.2.0');
  const got: DownloadEvent[] = [];
  await update.downloadAndInstall((e) => got.push(e));
  expect(got).toEqual(sent);
  expect(injected.invoke).toHaveBeenCalledWith('plugin:updater|download_and_install', {
    rid: 9,
    onEvent: 42,
  });
  expect(channels.size).toBe(0);

  // A failed download rejects with its text and drops its channel as well.
  vi.mocked(injected.invoke).mockRejectedValueOnce('signature mismatch');
  await expect(update.downloadAndInstall(() => undefined)).rejects.toBe('signature mismatch');
  expect(channels.size).toBe(0);
});

it('asks the process service to restart', async () => {
  await restartProgram();
  expect(injected.invoke).toHaveBeenCalledWith('plugin:process|restart', {});
});
