/**
 * The updater service. The pages load it only when a check or an update starts
 * (`import('@/shell/updater')`), so the main page's start does not carry it.
 */
import { native } from './bridge';
import { invoke } from './index';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface Update {
  version: string;
  /** Downloads, verifies and installs the update, reporting progress. */
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void>;
}

/** Asks the updater for a newer release; null when the running version is current. */
export async function checkForUpdate(): Promise<Update | null> {
  const r = await invoke<{ rid: number; version: string } | null>('plugin:updater|check');
  if (!r) return null;
  return {
    version: r.version,
    downloadAndInstall: async (onEvent) => {
      const t = native();
      const id = t.channel((m) => onEvent(m as DownloadEvent));
      try {
        await invoke('plugin:updater|download_and_install', { rid: r.rid, onEvent: id });
      } finally {
        t.unchannel(id);
      }
    },
  };
}
