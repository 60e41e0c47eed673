// The names by which the main window hands a preview to the preview window; both pages use
// them, so they live in the chunk that both pages load.

/** The web storage key of the preview image. */
export const PREVIEW_KEY = 'tessera_preview';
/** Sent to every window; the preview page closes its window when it arrives. */
export const CLOSE_PREVIEW_EVENT = 'tessera://close-preview';
