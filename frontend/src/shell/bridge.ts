/**
 * The script object that the desktop shell injects into every page of the program's origin
 * before any page script runs. Only the shell module (./index.ts) touches it.
 */

export interface NativeEvent {
  event: string;
  payload: unknown;
  id: number;
}

export interface NativeWindowOptions {
  url?: string;
  title?: string;
  width?: number;
  height?: number;
  resizable?: boolean;
  center?: boolean;
}

export interface InjectedShell {
  /** The label of the window the page runs in. */
  readonly label: string;
  /** One call; rejects with the failure value, for shell failures a plain string. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  convertFileSrc(path: string): string;
  listen(event: string, handler: (e: NativeEvent) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<null>;
  createWindow(label: string, options?: NativeWindowOptions): Promise<null>;
  /** Closes the window with that label, or the page's own window without one. */
  closeWindow(label?: string): Promise<null>;
  /** Registers a callback for the messages of a long-running call; returns its id. */
  channel(handler: (message: unknown) => void): number;
  unchannel(id: number): void;
}

declare global {
  interface Window {
    __TESSERA__?: InjectedShell;
  }
}

/** The injected object; a call outside the program (no shell) fails with a readable text. */
export function native(): InjectedShell {
  const t = window.__TESSERA__;
  if (!t) throw 'The desktop shell is not available';
  return t;
}
