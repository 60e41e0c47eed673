// The WATERMARK tab: one watermark image merged onto the base images, at a size relative to
// each image, at a preset corner with padding or a free position, turned in 3D and faded.
import { useEffect, useRef, useState } from 'react';
import { error_text, invoke } from '@/shell';
import { DropIcon, FolderIcon } from '@/shared/icons';
import { PresetsGroup } from '@/shared/PresetsGroup';
import { XyGroup } from '@/shared/XyGroup';
import { folder_of } from '@/shared/paths';
import type { ImageInfo } from '@/shared/types';
import { useWorkTab, type WorkTab } from '@/work/useWorkTab';
import { WorkTabFrame } from '@/work/WorkTabFrame';
import type { WorkTabProps } from '@/work/types';
import { WatermarkCanvas } from './WatermarkCanvas';
import { TransformGroup, WatermarkSizeGroup } from './WatermarkGroups';
import {
  BASE_DIR_KEY,
  INITIAL_WATERMARK,
  MERGE_SUBFOLDER,
  WM_DIR_KEY,
  build_merge_task,
  choose_preset,
  merge_preview_args,
  move_watermark,
  nudge_opacity,
  set_free_position_x,
  set_free_position_y,
  shown_box,
  type MergeTask,
  type WatermarkSettings,
} from './watermark_logic';

const stored = (key: string): Record<string, unknown> => {
  const dir = window.localStorage.getItem(key);
  return dir === null ? {} : { dir };
};

/** The watermark's pixels as a data URL, with the run that fetched them. */
interface WatermarkAnswer {
  watermark: ImageInfo;
  reloadCounter: number;
  url: string | null;
}

export function WatermarkTab({ active, onStatus }: WorkTabProps) {
  const [wm, setWm] = useState<WatermarkSettings>(INITIAL_WATERMARK);
  const [watermark, setWatermark] = useState<ImageInfo | null>(null);
  const [wmAnswer, setWmAnswer] = useState<WatermarkAnswer | null>(null);
  const status = useRef(onStatus);
  useEffect(() => {
    status.current = onStatus;
  });

  const tab: WorkTab = useWorkTab<MergeTask>({
    active,
    onStatus,
    dialogArgs: () => stored(BASE_DIR_KEY),
    onOpenedFolder: (folder) => window.localStorage.setItem(BASE_DIR_KEY, folder),
    quietFolderErrors: true,
    onReset: () => {
      setWm(INITIAL_WATERMARK);
      setWatermark(null);
    },
    apply: {
      busyText: 'Merging…',
      bulkCommand: 'merge_bulk',
      singleCommand: 'merge_single',
      subfolder: MERGE_SUBFOLDER,
      bulkEnding: ' images merged',
      reloadAfterInPlace: true,
      // The selected image's part of the precondition is added below, where the list is known.
      canApply: watermark !== null,
      check: (): boolean => canApply,
      // APPLY runs only with a watermark chosen.
      buildTask: (image, ctx) => build_merge_task(wm, image, watermark!, ctx.master, ctx.savePath),
    },
    preview: {
      command: 'get_merge_preview',
      title: 'Merge Preview',
      args: () => merge_preview_args(wm, tab.selected, watermark),
    },
  });
  const selected = tab.selected;
  const empty: boolean = tab.images.length === 0;
  const box = shown_box(wm, selected, watermark);
  const canApply: boolean = !empty && watermark !== null && box.w > 0 && box.h > 0;
  const canDrag = tab.oneByOne || tab.selectedIndex === 0;
  const reloadCounter = tab.reloadCounter;

  // The watermark's pixels for the canvas, fetched again whenever the watermark or the reload
  // counter changes; null until the answer of the current run is in. An answer that a newer
  // run or the unmount has overtaken is dropped.
  useEffect(() => {
    if (!watermark) return;
    let current = true;
    const land = (url: string | null) => {
      if (current) setWmAnswer({ watermark, reloadCounter, url });
    };
    invoke<string>('get_image_data_url', { path: watermark.path }).then(land, (e: unknown) => {
      if (!current) return;
      land(null);
      status.current('Watermark preview error: ' + error_text(e));
    });
    return () => {
      current = false;
    };
  }, [watermark, reloadCounter]);
  const wmImageUrl =
    watermark !== null &&
    wmAnswer?.watermark === watermark &&
    wmAnswer.reloadCounter === reloadCounter
      ? wmAnswer.url
      : null;

  const choose_watermark = async () => {
    let path: string | null;
    try {
      path = await invoke<string | null>('open_file_dialog', stored(WM_DIR_KEY));
    } catch (e) {
      status.current('Dialog error: ' + error_text(e));
      return;
    }
    if (!path) return;
    let info: ImageInfo;
    try {
      info = await invoke<ImageInfo>('get_image_info', { path });
    } catch (e) {
      status.current('Info error: ' + error_text(e));
      return;
    }
    window.localStorage.setItem(WM_DIR_KEY, folder_of(path));
    setWatermark(info);
    tab.raiseReloadCounter();
    status.current('Watermark: ' + info.name);
  };

  const set = <K extends keyof WatermarkSettings>(key: K) => {
    return (v: WatermarkSettings[K]) => setWm((s) => ({ ...s, [key]: v }));
  };
  const W = selected?.width ?? 0;
  const H = selected?.height ?? 0;
  const dragging = canDrag && watermark !== null;

  return (
    <WorkTabFrame
      tab={{ ...tab, canApply }}
      header="Base Images"
      frameLabel={canDrag ? 'Master — drag to position' : 'Result preview'}
      picture={
        <WatermarkCanvas
          baseImageUrl={tab.imageUrl ?? null}
          wmImageUrl={wmImageUrl}
          imageWidth={W}
          imageHeight={H}
          wmWidth={box.w}
          wmHeight={box.h}
          position={null}
          posX={box.x}
          posY={box.y}
          opacity={wm.opacity}
          rotateZ={wm.rotateZ}
          rotateX={wm.rotateX}
          rotateY={wm.rotateY}
          mirror={wm.mirror}
          perspective={wm.perspective}
          onMove={dragging ? (x, y) => setWm((s) => move_watermark(s, x, y, W, H)) : undefined}
          onOpacityChange={dragging ? (d) => setWm((s) => nudge_opacity(s, d)) : undefined}
          label={canDrag ? 'Master — drag to position' : 'Result preview'}
        />
      }
      openButtons={
        <>
          <button type="button" className="btn btn--open" onClick={() => void tab.open()}>
            <FolderIcon />
            Choose Base Image
          </button>
          <button
            type="button"
            className={'btn' + (watermark ? ' btn--wm-loaded' : '')}
            title={watermark?.path}
            onClick={() => void choose_watermark()}
          >
            <DropIcon />
            <span className="btn__label">{watermark ? watermark.name : 'Choose Watermark'}</span>
          </button>
        </>
      }
      resetDisabled={empty && watermark === null}
      groups={[
        <WatermarkSizeGroup
          key="size"
          wmWidthPct={wm.wmWidthPct}
          wmHeightPct={wm.wmHeightPct}
          keepRatio={wm.keepRatio}
          opacity={wm.opacity}
          disabled={empty}
          onWmWidthPct={set('wmWidthPct')}
          onWmHeightPct={set('wmHeightPct')}
          onKeepRatio={set('keepRatio')}
          onOpacity={set('opacity')}
        />,
        <PresetsGroup
          key="presets"
          title="Set watermark position"
          position={wm.position}
          disabled={empty}
          onPosition={(p) => setWm((s) => choose_preset(s, p))}
          padX={wm.padX}
          padY={wm.padY}
          onPadX={set('padX')}
          onPadY={set('padY')}
        />,
        <TransformGroup
          key="transform"
          rotateZ={wm.rotateZ}
          rotateX={wm.rotateX}
          rotateY={wm.rotateY}
          mirror={wm.mirror}
          perspective={wm.perspective}
          disabled={empty}
          onRotateZ={set('rotateZ')}
          onRotateX={set('rotateX')}
          onRotateY={set('rotateY')}
          onMirror={set('mirror')}
          onPerspective={set('perspective')}
        />,
        <XyGroup
          key="xy"
          title="Set watermark position (x,y)"
          posX={wm.posX}
          posY={wm.posY}
          minPosX={0}
          minPosY={0}
          maxPosX={100}
          maxPosY={100}
          step={1}
          unit="%"
          disabled={empty}
          onPosX={(v) => setWm((s) => set_free_position_x(s, v))}
          onPosY={(v) => setWm((s) => set_free_position_y(s, v))}
        />,
      ]}
      masterIndex={tab.images.length > 1 && !tab.oneByOne ? 0 : undefined}
    />
  );
}
