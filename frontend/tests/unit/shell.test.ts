// The shell module against a stand-in for the injected `window.__TESSERA__`.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InjectedShell, NativeEvent } from '@/shell/bridge';
import {
  createWindow,
  invoke,
  loadStore,
  onDragDrop,
  onWindowDestroyed,
  type DragDropEvent,
} from '@/shell';

let handlers: Map<string, (e: NativeEvent) => void>;
let injected: InjectedShell;

beforeEach(() => {
  handlers = new Map();
  injected = {
    label: 'main',
    invoke: vi.fn(async () => null),
    convertFileSrc: (p) => 'asset://localhost/' + encodeURIComponent(p),
    listen: vi.fn(async (event: string, h: (e: NativeEvent) => void) => {
      handlers.set(event, h);
      return () => handlers.delete(event);
    }),
    emit: vi.fn(async () => null),
    createWindow: vi.fn(async () => null),
    closeWindow: vi.fn(async () => null),
    channel: vi.fn(() => 1),
    unchannel: vi.fn(),
  };
  window.__TESSERA__ = injected;
});
afterEach(() => {
  delete window.__TESSERA__;
});

const send = (event: string, payload: unknown) => handlers.get(event)?.({ event, payload, id: 1 });

describe('shell module', () => {
  it('passes a command through and rejects with its text', async () => {
    vi.mocked(injected.invoke).mockRejectedValueOnce('Failed to crop: /a.png');
    await expect(invoke('crop_single', { task: {} })).rejects.toBe('Failed to crop: /a.png');
    expect(injected.invoke).toHaveBeenCalledWith('crop_single', { task: {} });
    delete window.__TESSERA__;
    await expect(invoke('get_image_info')).rejects.toBe('The desktop shell is not available');
  });

  it('maps the drag events and ends all four subscriptions', async () => {
    const seen: DragDropEvent[] = [];
    const off = await onDragDrop((e) => seen.push(e));
    send('tessera://drag-enter', { paths: ['/a.png'], position: { x: 1, y: 2 } });
    send('tessera://drag-over', { position: { x: 1, y: 2 } });
    send('tessera://drag-drop', { paths: ['/a.png', '/b.png'], position: { x: 1, y: 2 } });
    send('tessera://drag-leave', null);
    expect(seen).toEqual([
      { type: 'enter', paths: ['/a.png'] },
      { type: 'over' },
      { type: 'drop', paths: ['/a.png', '/b.png'] },
      { type: 'leave' },
    ]);
    off();
    expect(handlers.size).toBe(0);
  });

  it('leaves no half subscription when one of them fails', async () => {
    vi.mocked(injected.listen).mockImplementation(async (event, h) => {
      if (event === 'tessera://drag-drop') throw 'Command plugin:event|listen not allowed by ACL';
      handlers.set(event, h);
      return () => handlers.delete(event);
    });
    await expect(onDragDrop(() => undefined)).rejects.toMatch(/not allowed/);
    expect(handlers.size).toBe(0);
  });

  it('reports only the destruction of the window with its label', async () => {
    const gone = vi.fn();
    await onWindowDestroyed('preview', gone);
    send('tessera://window-destroyed', { label: 'other' });
    expect(gone).not.toHaveBeenCalled();
    send('tessera://window-destroyed', { label: 'preview' });
    expect(gone).toHaveBeenCalledOnce();
  });

  it('creates a window without reporting a refusal', async () => {
    vi.mocked(injected.createWindow).mockRejectedValueOnce(
      'a window with label `preview` already exists',
    );
    const w = createWindow('preview', {
      url: '/preview',
      title: 'Crop Preview',
      width: 1100,
      height: 800,
      resizable: true,
      center: true,
    });
    expect(w.label).toBe('preview');
    await Promise.resolve();
    expect(injected.createWindow).toHaveBeenCalledWith(
      'preview',
      expect.objectContaining({ url: '/preview' }),
    );
  });

  it('reads a store key as absent unless the store says it exists', async () => {
    vi.mocked(injected.invoke).mockImplementation(async (cmd, args) => {
      if (cmd === 'plugin:store|load') return 7;
      if (cmd === 'plugin:store|get')
        return args?.key === 'darkMode' ? [true, true] : [null, false];
      return null;
    });
    const store = await loadStore('settings.json', { autoSave: false, defaults: {} });
    expect(await store.get('darkMode')).toBe(true);
    expect(await store.get('plainTheme')).toBeUndefined();
    await store.set('autoMode', false);
    expect(injected.invoke).toHaveBeenCalledWith('plugin:store|set', {
      rid: 7,
      key: 'autoMode',
      value: false,
    });
  });
});
