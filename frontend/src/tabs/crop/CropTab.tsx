// The CROP tab: a crop size and a cutting position (preset, X and Y, or a rectangle dragged on
// the canvas), cut out of the selected image or out of every loaded image.
import { useState } from 'react';
import { invoke } from '@/shell';
import { PresetsGroup } from '@/shared/PresetsGroup';
import { XyGroup } from '@/shared/XyGroup';
import { useWorkTab, type WorkTab } from '@/work/useWorkTab';
import { WorkTabFrame } from '@/work/WorkTabFrame';
import type { WorkTabProps } from '@/work/types';
import { CropCanvas } from './CropCanvas';
import { CutSizeGroup } from './CutSizeGroup';
import {
  CROP_SUBFOLDER,
  INITIAL_CROP,
  build_crop_task,
  choose_preset,
  crop_apply_check,
  crop_limits,
  crop_preview_args,
  crop_preview_ready,
  default_crop_for,
  select_crop_rect,
  set_free_position_x,
  set_free_position_y,
  type CropSettings,
  type CropTask,
  type FolderStats,
} from './crop_logic';

export function CropTab({ active, onStatus }: WorkTabProps) {
  const [crop, setCrop] = useState<CropSettings>(INITIAL_CROP);
  const [sizeConstraint, setSizeConstraint] = useState(true);
  const [folderStats, setFolderStats] = useState<FolderStats | null>(null);

  const load_folder_stats = async (folder: string) => {
    try {
      setFolderStats(await invoke<FolderStats>('get_folder_stats', { folder }));
    } catch {
      setFolderStats(null);
    }
  };

  const tab: WorkTab = useWorkTab<CropTask>({
    active,
    onStatus,
    onNewList: (image) => setCrop(default_crop_for(image)),
    afterFolderLoad: load_folder_stats,
    onAllInFolderOff: () => setFolderStats(null),
    onReset: () => {
      setCrop(INITIAL_CROP);
      setSizeConstraint(true);
      setFolderStats(null);
    },
    apply: {
      busyText: 'Cropping…',
      bulkCommand: 'crop_bulk',
      singleCommand: 'crop_single',
      subfolder: CROP_SUBFOLDER,
      bulkEnding: ' images cropped',
      check: () => {
        const refusal = crop_apply_check(crop);
        if (refusal !== null) onStatus(refusal);
        return refusal === null;
      },
      buildTask: (image, ctx) => build_crop_task(image, crop, ctx.folder, ctx.keepOriginal),
      // A crop in place changes the image's size: the list, the limits and the crop follow.
      rereadAfterInPlace: true,
      afterReread: async (folder) => {
        if (folderStats !== null) await load_folder_stats(folder);
      },
    },
    preview: {
      command: 'get_crop_preview',
      title: 'Crop Preview',
      args: () => (crop_preview_ready(selected, crop) ? crop_preview_args(selected, crop) : null),
    },
  });
  const selected = tab.selected;
  const empty = tab.images.length === 0;
  const limits = crop_limits(
    {
      image: selected,
      sizeConstraint,
      allInFolder: tab.allInFolder,
      oneByOne: tab.oneByOne,
      folderStats,
    },
    crop,
  );

  return (
    <WorkTabFrame
      tab={tab}
      header="Images"
      frameLabel="Preview"
      picture={
        <CropCanvas
          imageUrl={tab.imageUrl ?? null}
          imageWidth={selected?.width ?? 0}
          imageHeight={selected?.height ?? 0}
          cropWidth={crop.cropWidth}
          cropHeight={crop.cropHeight}
          position={crop.position}
          posX={crop.posX}
          posY={crop.posY}
          onSelect={
            empty ? undefined : (x, y, w, h) => setCrop((c) => select_crop_rect(c, x, y, w, h))
          }
        />
      }
      openButtons={
        <button type="button" className="btn btn--open" onClick={() => void tab.open()}>
          Choose an Image
        </button>
      }
      groups={[
        <CutSizeGroup
          key="size"
          cropWidth={crop.cropWidth}
          cropHeight={crop.cropHeight}
          maxWidth={limits.maxW}
          maxHeight={limits.maxH}
          sizeConstraint={sizeConstraint}
          disabled={empty}
          onCropWidth={(v) => setCrop((c) => ({ ...c, cropWidth: v }))}
          onCropHeight={(v) => setCrop((c) => ({ ...c, cropHeight: v }))}
          onSizeConstraint={setSizeConstraint}
        />,
        <XyGroup
          key="xy"
          posX={crop.posX}
          posY={crop.posY}
          minPosX={limits.minPosX}
          maxPosX={limits.maxPosX}
          minPosY={limits.minPosY}
          maxPosY={limits.maxPosY}
          disabled={empty}
          onPosX={(v) => setCrop((c) => set_free_position_x(c, v))}
          onPosY={(v) => setCrop((c) => set_free_position_y(c, v))}
        />,
        <PresetsGroup
          key="presets"
          position={crop.position}
          disabled={empty}
          onPosition={(p) => setCrop((c) => choose_preset(c, p))}
        />,
      ]}
    />
  );
}
