/** The picture icon of the image list and the empty preview frame. */
export function PictureIcon({ size, strokeWidth }: { size: number; strokeWidth: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      aria-hidden="true"
    >
      <rect x="3" y="3" width="18" height="18" rx="2" />
      <circle cx="8.5" cy="8.5" r="1.5" />
      <polyline points="21,15 16,10 5,21" />
    </svg>
  );
}

/** The tick of the saved-images card. */
export function TickIcon() {
  return (
    <svg
      width={20}
      height={20}
      viewBox="0 0 20 20"
      fill="none"
      stroke="var(--accent)"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <polyline points="17,5 8,15 3,10" />
    </svg>
  );
}

function ButtonIcon({ d }: { d: string }) {
  return (
    <svg
      className="btn__icon"
      width={14}
      height={14}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d={d} />
    </svg>
  );
}

/** The folder before "Choose Base Image". */
export function FolderIcon() {
  return (
    <ButtonIcon d="M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V7z" />
  );
}

/** The drop of the watermark button. */
export function DropIcon() {
  return (
    <ButtonIcon d="M12 2.5c-2.8 4.2-5.5 7.6-5.5 11a5.5 5.5 0 0 0 11 0c0-3.4-2.7-6.8-5.5-11z" />
  );
}
