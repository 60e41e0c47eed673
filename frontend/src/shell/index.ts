/**
 * The pages' only road to native code: image commands, local-file URLs, events between the
 * windows, windows, file drag-and-drop and the key-value store. The updater and process
 * services have their own modules (./updater, ./process), which the pages load only when they
 * need them.
 */
import { native } from './bridge';
import { error_text } from './errors';

export { error_text };

export type Unlisten = () => void;

function attempt<T>(f: () => Promise<T>): Promise<T> {
  try {
    return f();
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Calls a native command with one object of arguments; rejects with its error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return attempt(() => native().invoke(cmd, args)).catch((e: unknown) => {
    throw error_text(e);
  }) as Promise<T>;
}

/** The URL under which the web view loads a local file. */
export function convertFileSrc(path: string): string {
  const t = window.__TESSERA__;
  return t ? t.convertFileSrc(path) : 'asset://localhost/' + encodeURIComponent(path);
}

/** Listens to a named event; resolves with the function that ends the subscription. */
export function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<Unlisten> {
  return attempt(() => native().listen(event, (e) => handler(e.payload as T)));
}

/** Sends a named event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return attempt(() => native().emit(event, payload)).then(() => undefined);
}

export interface WindowOptions {
  url: string;
  title: string;
  width: number;
  height: number;
  resizable: boolean;
  center: boolean;
}

/** A window this page asked for. */
export interface ShellWindow {
  readonly label: string;
}

/**
 * Asks the shell for a new window and returns at once. A refusal (the label is taken) or a
 * failure to create it is not reported.
 */
export function createWindow(label: string, options: WindowOptions): ShellWindow {
  native()
    .createWindow(label, options)
    .catch(() => undefined);
  return { label };
}

/** Calls the handler when the shell reports the window with that label destroyed. */
export function onWindowDestroyed(label: string, handler: () => void): Promise<Unlisten> {
  return listen<{ label?: string } | null>('tessera://window-destroyed', (p) => {
    if (p?.label === label) handler();
  });
}

/** Closes the window in which this page runs. */
export function closeCurrentWindow(): Promise<void> {
  return attempt(() => native().closeWindow()).then(() => undefined);
}

export type DragDropEvent =
  | { type: 'enter'; paths: string[] }
  | { type: 'over' }
  | { type: 'drop'; paths: string[] }
  | { type: 'leave' };

/** File drag-and-drop events of this page's web view; resolves once all four are subscribed. */
export async function onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  const paths = (p: unknown) => {
    const list = (p as { paths?: unknown } | null)?.paths;
    return Array.isArray(list) ? list.map(String) : [];
  };
  const results = await Promise.allSettled([
    listen('tessera://drag-enter', (p) => handler({ type: 'enter', paths: paths(p) })),
    listen('tessera://drag-over', () => handler({ type: 'over' })),
    listen('tessera://drag-drop', (p) => handler({ type: 'drop', paths: paths(p) })),
    listen('tessera://drag-leave', () => handler({ type: 'leave' })),
  ]);
  const offs = results.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
  const end = () => offs.forEach((off) => off());
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) {
    // No half subscriptions: end those that succeeded.
    end();
    throw failed.reason;
  }
  return end;
}

export interface Store {
  /** The value of a key, or undefined when the key is absent. */
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  save(): Promise<void>;
}

/** Loads a key-value store file of the program's per-user folder. */
export async function loadStore(
  path: string,
  options: { autoSave: boolean; defaults: Record<string, unknown> },
): Promise<Store> {
  const rid = await invoke<number>('plugin:store|load', { path, ...options });
  return {
    get: async <T>(key: string) => {
      const r = await invoke<[unknown, boolean] | null>('plugin:store|get', { rid, key });
      return r && r[1] ? (r[0] as T) : undefined;
    },
    set: async (key, value) => {
      await invoke('plugin:store|set', { rid, key, value });
    },
    save: async () => {
      await invoke('plugin:store|save', { rid });
    },
  };
}
