import { TickIcon } from './icons';

export interface SavedPopupProps {
  count: number;
  onClose: () => void;
}

/** The card that tells how many images a run saved. */
export function SavedPopup({ count, onClose }: SavedPopupProps) {
  return (
    <div
      className="saved-popup"
      role="dialog"
      aria-modal="true"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="saved-popup__card">
        <TickIcon />
        <span className="saved-popup__count">{count}</span>
        <span className="saved-popup__caption">{count === 1 ? 'Image' : 'Images'} Saved</span>
        <button type="button" className="saved-popup__ok" onClick={onClose}>
          OK
        </button>
      </div>
    </div>
  );
}
