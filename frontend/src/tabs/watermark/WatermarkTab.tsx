// Placeholder until the WATERMARK tab's own groups and canvas land: it shows the shared frame
// with WATERMARK's values from the shared flows. APPLY stays disabled (no watermark yet).
import { useWorkTab } from '@/work/useWorkTab';
import { WorkTabFrame } from '@/work/WorkTabFrame';
import type { WorkTabProps } from '@/work/types';
import { FolderIcon } from '@/shared/icons';

const BASE_DIR_KEY = 'tessera_merge_base_dir';

export function WatermarkTab({ active, onStatus }: WorkTabProps) {
  const tab = useWorkTab<never>({
    active,
    onStatus,
    dialogArgs: () => {
      const dir = window.localStorage.getItem(BASE_DIR_KEY);
      return dir === null ? {} : { dir };
    },
    onOpenedFolder: (folder) => window.localStorage.setItem(BASE_DIR_KEY, folder),
    quietFolderErrors: true,
    apply: {
      busyText: 'Merging…',
      bulkCommand: 'merge_bulk',
      singleCommand: 'merge_single',
      subfolder: 'mrg_pics',
      bulkEnding: ' images merged',
      reloadAfterInPlace: true,
      canApply: false,
      buildTask: () => {
        throw new Error('The merge task is not built yet');
      },
    },
  });
  const canDrag = tab.oneByOne || tab.selectedIndex === 0;
  return (
    <WorkTabFrame
      tab={tab}
      header="Base Images"
      frameLabel={canDrag ? 'Master — drag to position' : 'Result preview'}
      picture={<img className="preview-img" alt="" src={tab.imageUrl} />}
      openButtons={
        <>
          <button type="button" className="btn btn--open" onClick={() => void tab.open()}>
            <FolderIcon />
            Choose Base Image
          </button>
        </>
      }
      groups={[
        <div key="size" />,
        <div key="presets" />,
        <div key="transform" />,
        <div key="xy" />,
      ]}
      masterIndex={tab.images.length > 1 && !tab.oneByOne ? 0 : undefined}
    />
  );
}
