/**
 * How the main page hands a preview image to the preview window: through web storage under
 * "tessera_preview", which the preview page reads once when it loads.
 *
 * Local storage holds at most 5 MiB per origin, and the PNG data URL of a whole 12 MP photo
 * fitted into 1920 x 1200 is often larger. Such a data URL is handed over as an object URL of
 * the same PNG bytes instead, under the same key: the preview page shows either as its image
 * source. Object URLs resolve in every document of the origin in this web process, and live
 * until they are revoked or the main page goes.
 */

import { PREVIEW_KEY } from './names';

/** Whether storage refused a value for its size. */
export function is_quota_error(e: unknown): boolean {
  return (
    typeof DOMException !== 'undefined' &&
    e instanceof DOMException &&
    (e.name === 'QuotaExceededError' || e.code === DOMException.QUOTA_EXCEEDED_ERR)
  );
}

type Base64Decoder = { fromBase64?: (text: string) => Uint8Array<ArrayBuffer> };

/** The bytes of a base64 data URL. */
export function data_url_bytes(dataUrl: string): Uint8Array<ArrayBuffer> {
  const text = dataUrl.slice(dataUrl.indexOf(',') + 1);
  const native = (Uint8Array as unknown as Base64Decoder).fromBase64;
  if (native) return native(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * Stores the preview's data URL for the preview window; when storage refuses it for its
 * size, an object URL of the same PNG, which is added to `made` (the caller revokes those it
 * no longer needs). Any other refusal is thrown.
 */
export function store_preview(dataUrl: string, made: string[]): void {
  try {
    window.localStorage.setItem(PREVIEW_KEY, dataUrl);
    return;
  } catch (e) {
    if (!is_quota_error(e)) throw e;
  }
  const url = URL.createObjectURL(new Blob([data_url_bytes(dataUrl)], { type: 'image/png' }));
  made.push(url);
  window.localStorage.setItem(PREVIEW_KEY, url);
}

/** Revokes the object URLs in `made` and empties it. */
export function revoke_previews(made: string[]): void {
  for (const url of made.splice(0)) URL.revokeObjectURL(url);
}
