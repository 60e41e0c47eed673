// Placeholder until the REDUCE / RESIZE tab's own groups land: it shows the shared frame with
// REDUCE's values from the shared flows. APPLY stays disabled (no setting can change yet).
import { useWorkTab } from '@/work/useWorkTab';
import { WorkTabFrame } from '@/work/WorkTabFrame';
import type { WorkTabProps } from '@/work/types';

export function ReduceTab({ active, onStatus }: WorkTabProps) {
  const tab = useWorkTab<never>({
    active,
    onStatus,
    apply: {
      busyText: 'Reducing…',
      bulkCommand: 'reduce_bulk',
      singleCommand: 'reduce_single',
      subfolder: 'rds_pics',
      bulkEnding: ' images reduced',
      outputExtension: (ext) => ext.toLowerCase(),
      canApply: false,
      buildTask: () => {
        throw new Error('The reduce task is not built yet');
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
          Choose Image
        </button>
      }
      groups={[<div key="resize" />, <div key="quality" />, <div key="format" />]}
    />
  );
}
