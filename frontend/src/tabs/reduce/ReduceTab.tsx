// The REDUCE / RESIZE tab: resize by percentage or to a width (and height), lower the JPEG and
// WebP quality, and re-encode in the source's or another format.
import { useState } from 'react';
import { useWorkTab } from '@/work/useWorkTab';
import { WorkTabFrame } from '@/work/WorkTabFrame';
import type { WorkTabProps } from '@/work/types';
import { FormatGroup, QualityGroup, ResizeGroup } from './ReduceGroups';
import {
  INITIAL_REDUCE,
  REDUCE_SUBFOLDER,
  build_reduce_task,
  canApply,
  output_extension,
  type ReduceSettings,
  type ReduceTask,
} from './reduce_logic';

export function ReduceTab({ active, onStatus }: WorkTabProps) {
  const [s, setS] = useState<ReduceSettings>(INITIAL_REDUCE);
  const set =
    <K extends keyof ReduceSettings>(key: K) =>
    (value: ReduceSettings[K]) =>
      setS((old) => ({ ...old, [key]: value }));

  const tab = useWorkTab<ReduceTask>({
    active,
    onStatus,
    onReset: () => setS(INITIAL_REDUCE),
    apply: {
      busyText: 'Reducing…',
      bulkCommand: 'reduce_bulk',
      singleCommand: 'reduce_single',
      subfolder: REDUCE_SUBFOLDER,
      bulkEnding: ' images reduced',
      outputExtension: (ext) => output_extension(s.format, ext.toLowerCase()),
      // The list's part of the precondition is added below, where the list is known.
      canApply: canApply(1, s),
      buildTask: (image, ctx) => build_reduce_task(image, s, ctx.folder, ctx.keepOriginal),
      // A result in the source's own name replaces it, often at another size.
      rereadAfterInPlace: true,
    },
  });
  const empty = tab.images.length === 0;

  return (
    <WorkTabFrame
      tab={{ ...tab, canApply: canApply(tab.images.length, s) }}
      header="Images"
      frameLabel="Preview"
      picture={<img className="preview-img" alt="" src={tab.imageUrl} />}
      openButtons={
        <button type="button" className="btn btn--open" onClick={() => void tab.open()}>
          Choose Image
        </button>
      }
      groups={[
        <ResizeGroup
          key="resize"
          resizePct={s.resizePct}
          resizeW={s.resizeW}
          resizeH={s.resizeH}
          keepRatio={s.keepRatio}
          disabled={empty}
          onResizePct={set('resizePct')}
          onResizeW={set('resizeW')}
          onResizeH={set('resizeH')}
          onKeepRatio={set('keepRatio')}
        />,
        <QualityGroup
          key="quality"
          qualityPct={s.qualityPct}
          disabled={empty}
          onQualityPct={set('qualityPct')}
        />,
        <FormatGroup key="format" format={s.format} disabled={empty} onFormat={set('format')} />,
      ]}
    />
  );
}
