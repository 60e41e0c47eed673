import { useEffect, useState } from 'react';
import { closeCurrentWindow, listen } from '@/shell';

export const PREVIEW_KEY = 'tessera_preview';
export const CLOSE_PREVIEW_EVENT = 'tessera://close-preview';

/** The stored preview image, read once; null when there is none or storage is unavailable. */
function read_preview(): string | null {
  try {
    return window.localStorage.getItem(PREVIEW_KEY);
  } catch {
    return null;
  }
}

function close_preview() {
  closeCurrentWindow().catch(() => undefined);
}

/**
 * The preview window's page: the image that the main window stored before it opened this
 * window, or "No preview". Space, Escape and the close event end the window, and so does a
 * click while an image is shown.
 */
export function PreviewPage() {
  const [previewUrl] = useState(read_preview);

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.code === 'Space' || e.code === 'Escape') close_preview();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    const stop = (off: () => void) => {
      try {
        off();
      } catch {
        // Ending a subscription that the shell already dropped is harmless.
      }
    };
    listen(CLOSE_PREVIEW_EVENT, close_preview).then(
      (off) => {
        if (gone) stop(off);
        else unlisten = off;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      if (unlisten) stop(unlisten);
    };
  }, []);

  if (!previewUrl) {
    return (
      <div
        style={{
          background: '#1a1a1a',
          width: '100vw',
          height: '100vh',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          color: '#666',
          fontFamily: 'sans-serif',
        }}
      >
        No preview
      </div>
    );
  }
  return (
    <div
      onClick={close_preview}
      style={{
        background: '#111',
        width: '100vw',
        height: '100vh',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        alignContent: 'center',
        cursor: 'pointer',
      }}
    >
      <img
        src={previewUrl}
        alt="Crop preview"
        style={{
          maxWidth: '100%',
          maxHeight: 'calc(100vh - 32px)',
          objectFit: 'contain',
          imageRendering: 'pixelated',
        }}
      />
      <span
        style={{
          position: 'fixed',
          bottom: 10,
          left: '50%',
          transform: 'translateX(-50%)',
          color: '#555',
          fontSize: 11,
          fontFamily: 'sans-serif',
          whiteSpace: 'nowrap',
        }}
      >
        Space / Esc / click to close
      </span>
    </div>
  );
}
