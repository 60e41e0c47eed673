import { Fragment, type ReactNode } from 'react';
import { ImageList } from '@/shared/ImageList';
import { OptionsGroup } from '@/shared/OptionsGroup';
import { SavedPopup } from '@/shared/SavedPopup';
import { PictureIcon } from '@/shared/icons';
import type { WorkTab } from './useWorkTab';

export interface WorkTabFrameProps {
  tab: WorkTab;
  /** "Images" or "Base Images". */
  header: string;
  /** Label of the preview frame. */
  frameLabel: string;
  /** The tab's picture; the frame shows "No preview" instead while no image is selected. */
  picture: ReactNode;
  /** Buttons of the top bar before "Reset". */
  openButtons: ReactNode;
  resetDisabled?: boolean;
  /** The tab's group boxes, in grid order after the options. */
  groups: ReactNode[];
  masterIndex?: number;
}

/** The layout that the three work tabs share: list and preview left, controls right. */
export function WorkTabFrame({
  tab,
  header,
  frameLabel,
  picture,
  openButtons,
  resetDisabled = tab.images.length === 0,
  groups,
  masterIndex,
}: WorkTabFrameProps) {
  // APPLY always sits in the right-hand column of the last row.
  const filler = (groups.length + 1) % 2 === 0;
  return (
    <>
      <aside className="left-panel">
        <div className="left-header">
          <span className="left-header__label">{header}</span>
          {tab.images.length > 0 && <span className="left-header__count">{tab.images.length}</span>}
        </div>
        <ImageList
          images={tab.images}
          selectedIndex={tab.selectedIndex}
          active={tab.active}
          onSelect={tab.select}
          onDropFiles={(paths) => void tab.dropFiles(paths)}
          masterIndex={masterIndex}
        />
        <div className="preview-canvas-wrap">
          <span className="preview-label">{frameLabel}</span>
          {tab.selected ? (
            picture
          ) : (
            <div className="preview-empty">
              <PictureIcon size={32} strokeWidth={1.2} />
              <span>No preview</span>
            </div>
          )}
        </div>
      </aside>
      <main className="right-panel">
        <div className="top-bar">
          {openButtons}
          <button
            type="button"
            className="btn btn--reset"
            disabled={resetDisabled}
            onClick={tab.reset}
          >
            Reset
          </button>
        </div>
        <div className="controls-grid">
          <OptionsGroup
            keepOriginal={tab.keepOriginal}
            allInFolder={tab.allInFolder}
            oneByOne={tab.oneByOne}
            hasFolder={tab.folder !== ''}
            imageCount={tab.images.length}
            onKeepOriginal={tab.setKeepOriginal}
            onAllInFolder={tab.setAllInFolder}
            onOneByOne={tab.setOneByOne}
          />
          {groups.map((g, i) => (
            <Fragment key={i}>{g}</Fragment>
          ))}
          {filler && <div />}
          <div className="apply-cell">
            <button
              type="button"
              className="btn btn--apply"
              disabled={!tab.canApply || tab.busy}
              onClick={() => void tab.apply()}
            >
              APPLY
            </button>
          </div>
        </div>
      </main>
      {tab.savedCount !== null && <SavedPopup count={tab.savedCount} onClose={tab.closeSaved} />}
    </>
  );
}
