/**
 * A fake of the shell module (@/shell) for the page tests: commands answer from handlers that
 * a test sets, or stay pending until the test settles them; events and windows are recorded.
 */
import type { DragDropEvent, ShellWindow, Store, Unlisten, WindowOptions } from '@/shell';

export { error_text } from '@/shell/errors';

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Pending {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export const fake = {
  handlers: new Map<string, Handler>(),
  calls: [] as Call[],
  pending: [] as Pending[],
  emitted: [] as { event: string; payload: unknown }[],
  windows: [] as { label: string; options: WindowOptions }[],
  listeners: new Map<string, Set<(payload: unknown) => void>>(),
  dragHandlers: new Set<(e: DragDropEvent) => void>(),
  dragUnlistens: 0,

  reset() {
    this.handlers.clear();
    this.calls = [];
    this.pending = [];
    this.emitted = [];
    this.windows = [];
    this.listeners.clear();
    this.dragHandlers.clear();
    this.dragUnlistens = 0;
  },
  /** Answers a command: a function of the arguments; a thrown value rejects. */
  on(cmd: string, handler: Handler) {
    this.handlers.set(cmd, handler);
  },
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  },
  /** Settles the oldest pending call of a command. */
  answer(cmd: string, value: unknown) {
    const i = this.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd}`);
    const [p] = this.pending.splice(i, 1);
    p.resolve(value);
  },
  fail(cmd: string, text: string) {
    const i = this.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd}`);
    const [p] = this.pending.splice(i, 1);
    p.reject(text);
  },
  drag(e: DragDropEvent) {
    this.dragHandlers.forEach((h) => h(e));
  },
  send(event: string, payload: unknown) {
    this.listeners.get(event)?.forEach((h) => h(payload));
  },
};

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  fake.calls.push({ cmd, args });
  const h = fake.handlers.get(cmd);
  if (!h) {
    return new Promise<T>((resolve, reject) => {
      fake.pending.push({ cmd, args, resolve: resolve as (v: unknown) => void, reject });
    });
  }
  try {
    return Promise.resolve(h(args) as T);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function convertFileSrc(path: string): string {
  return 'asset://localhost/' + encodeURIComponent(path);
}

export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<Unlisten> {
  const set = fake.listeners.get(event) ?? new Set();
  fake.listeners.set(event, set);
  const h = handler as (payload: unknown) => void;
  set.add(h);
  return () => set.delete(h);
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  fake.emitted.push({ event, payload });
}

export function createWindow(label: string, options: WindowOptions): ShellWindow {
  fake.windows.push({ label, options });
  return { label };
}

export function onWindowDestroyed(label: string, handler: () => void): Promise<Unlisten> {
  return listen<{ label?: string }>('tessera://window-destroyed', (p) => {
    if (p?.label === label) handler();
  });
}

export async function closeCurrentWindow(): Promise<void> {}

export async function onDragDrop(handler: (e: DragDropEvent) => void): Promise<Unlisten> {
  fake.dragHandlers.add(handler);
  return () => {
    fake.dragUnlistens++;
    fake.dragHandlers.delete(handler);
  };
}

/** The store as the shell module builds it, on the fake `invoke` ("plugin:store|..." calls). */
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
