import { useCallback, useState } from 'react';
import { round_half_up } from '@/shared/math';
import type { DownloadEvent } from '@/shell/updater';

export type UpdateStatus = 'idle' | 'checking' | 'up-to-date' | 'available' | 'downloading';

export interface UpdateState {
  status: UpdateStatus;
  /** The version text of the offered update. */
  version: string | null;
  /** Whole percent of the download, 0 to 100; null while no download runs. */
  progress: number | null;
}

export interface UpdateFlow extends UpdateState {
  checkForUpdate: () => Promise<void>;
  downloadAndInstall: () => Promise<void>;
}

export const initialUpdateState: UpdateState = { status: 'idle', version: null, progress: null };

/**
 * Follows a download's events: the length from "Started" (when known), the bytes from
 * "Progress", 100 at "Finished". Without a known length the progress stays at 0 until then.
 */
export function download_progress(onProgress: (percent: number) => void) {
  let total = 0;
  let received = 0;
  return (e: DownloadEvent) => {
    switch (e.event) {
      case 'Started':
        if (e.data.contentLength && e.data.contentLength > 0) total = e.data.contentLength;
        break;
      case 'Progress':
        received += e.data.chunkLength;
        // A server that sends more than it announced still shows at most 100.
        if (total > 0) onProgress(Math.min(100, round_half_up((received / total) * 100)));
        break;
      case 'Finished':
        onProgress(100);
        break;
    }
  };
}

/**
 * The update flow of the SETTINGS tab. The updater's and the process service's client code is
 * loaded only when a check, an update or the restart starts. Every failure reads as "no update".
 */
export function useUpdateFlow(): UpdateFlow {
  const [state, setState] = useState<UpdateState>(initialUpdateState);
  const upToDate = () => setState((s) => ({ ...s, status: 'up-to-date' }));

  const checkForUpdate = useCallback(async () => {
    setState({ status: 'checking', version: null, progress: null });
    try {
      const updater = await import('@/shell/updater');
      const update = await updater.checkForUpdate();
      if (update) setState((s) => ({ ...s, status: 'available', version: update.version }));
      else upToDate();
    } catch {
      upToDate();
    }
  }, []);

  const downloadAndInstall = useCallback(async () => {
    setState((s) => ({ ...s, status: 'downloading', progress: 0 }));
    try {
      const updater = await import('@/shell/updater');
      const update = await updater.checkForUpdate();
      if (!update) {
        upToDate();
        return;
      }
      await update.downloadAndInstall(
        download_progress((progress) => setState((s) => ({ ...s, progress }))),
      );
      const process = await import('@/shell/process');
      await process.restartProgram();
    } catch {
      upToDate();
    }
  }, []);

  return { ...state, checkForUpdate, downloadAndInstall };
}
