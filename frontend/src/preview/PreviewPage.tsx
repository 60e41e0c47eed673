import { closeCurrentWindow, listen } from '@/shell';
import { ending } from '@/shell/ending';
import { CLOSE_PREVIEW_EVENT, PREVIEW_KEY } from './names';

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

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  style: Partial<CSSStyleDeclaration>,
  text?: string,
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  Object.assign(e.style, style);
  if (text !== undefined) e.textContent = text;
  return e;
}

function image_view(previewUrl: string): HTMLElement {
  const frame = element('div', {
    background: '#111',
    width: '100vw',
    height: '100vh',
    display: 'flex',
    flexDirection: 'column',
    alignItems: 'center',
    justifyContent: 'center',
    alignContent: 'center',
    cursor: 'pointer',
  });
  frame.addEventListener('click', close_preview);
  const img = element('img', {
    maxWidth: '100%',
    maxHeight: 'calc(100vh - 32px)',
    objectFit: 'contain',
    imageRendering: 'pixelated',
  });
  img.alt = 'Crop preview';
  img.src = previewUrl;
  const hint = element(
    'span',
    {
      position: 'fixed',
      bottom: '10px',
      left: '50%',
      transform: 'translateX(-50%)',
      color: '#555',
      fontSize: '11px',
      fontFamily: 'sans-serif',
      whiteSpace: 'nowrap',
    },
    'Space / Esc / click to close',
  );
  frame.append(img, hint);
  return frame;
}

function empty_view(): HTMLElement {
  return element(
    'div',
    {
      background: '#1a1a1a',
      width: '100vw',
      height: '100vh',
      display: 'flex',
      alignItems: 'center',
      justifyContent: 'center',
      color: '#666',
      fontFamily: 'sans-serif',
    },
    'No preview',
  );
}

/**
 * The preview window's page, put into `root`: the image that the main window stored before it
 * opened this window, or "No preview". Space, Escape and the close event end the window, and so
 * does a click while an image is shown. Returns the function that ends the page.
 *
 * Plain DOM, without the component framework of the main page: this page is built once and
 * never changes, and without the framework's script the window shows its image sooner.
 */
export function mount_preview_page(root: HTMLElement): () => void {
  const previewUrl = read_preview();
  root.replaceChildren(previewUrl ? image_view(previewUrl) : empty_view());

  const key = (e: KeyboardEvent) => {
    if (e.code === 'Space' || e.code === 'Escape') close_preview();
  };
  window.addEventListener('keydown', key);

  const unlisten = ending(listen(CLOSE_PREVIEW_EVENT, close_preview));

  return () => {
    window.removeEventListener('keydown', key);
    unlisten();
    root.replaceChildren();
  };
}
