// Placeholder until the CROP tab's own groups and canvas land: it shows the shared frame with
// CROP's values from the shared flows. APPLY stays disabled because no crop can be set yet.
import { useWorkTab } from '@/work/useWorkTab';
import { WorkTabFrame } from '@/work/WorkTabFrame';
import type { WorkTabProps } from '@/work/types';

export function CropTab({ active, onStatus }: WorkTabProps) {
  const tab = useWorkTab<never>({
    active,
    onStatus,
    apply: {
      busyText: 'Cropping…',
      bulkCommand: 'crop_bulk',
      singleCommand: 'crop_single',
      subfolder: 'crp_pics',
      bulkEnding: ' images cropped',
      canApply: false,
      buildTask: () => {
        throw new Error('The crop task is not built yet');
      },
    },
  });
  return (
    <WorkTabFrame
      tab={tab}
      header="Images"
      frameLabel="Preview"
      picture={<img className="preview-img" alt="" src={tab.imageUrl} />}
      openButtons={
        <button type="button" className="btn btn--open" onClick={() => void tab.open()}>
          Choose an Image
        </button>
      }
      groups={[<div key="size" />, <div key="xy" />, <div key="presets" />]}
    />
  );
}
