/** A minimal work tab on the shared piece, for testing the shared flows. */
import { render } from '@testing-library/react';
import { useEffect, useState } from 'react';
import type { ImageInfo } from '@/shared/types';
import { useWorkTab, type WorkTabConfig } from '@/work/useWorkTab';
import { WorkTabFrame } from '@/work/WorkTabFrame';

export function img(path: string, width = 100, height = 50): ImageInfo {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  return { name, width, height, path, file_size: '1.00 KB' };
}

export interface TestTask {
  src: string;
  save_path: string;
  master: string | undefined;
}

export type Extra = Partial<Omit<WorkTabConfig<TestTask>, 'active' | 'onStatus' | 'apply'>> & {
  apply?: Partial<WorkTabConfig<TestTask>['apply']>;
};

export function TestTab({
  active,
  onStatus,
  extra = {},
}: {
  active: boolean;
  onStatus: (t: string) => void;
  extra?: Extra;
}) {
  const tab = useWorkTab<TestTask>({
    active,
    onStatus,
    ...extra,
    apply: {
      busyText: 'Cropping…',
      bulkCommand: 'crop_bulk',
      singleCommand: 'crop_single',
      subfolder: 'crp_pics',
      bulkEnding: ' images cropped',
      buildTask: (image, ctx) => ({
        src: image.path,
        save_path: ctx.savePath,
        master: ctx.master?.path,
      }),
      ...extra.apply,
    },
  });
  return (
    <div className="tab-content">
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
        groups={[<div key="a" />, <div key="b" />, <div key="c" />]}
      />
    </div>
  );
}

/** Renders the test tab with a status line and a switch for `active`. */
export function renderTab(extra: Extra = {}, startActive = true) {
  const statuses: string[] = [];
  const control: { setActive: (on: boolean) => void } = { setActive: () => undefined };
  function Host() {
    const [active, set] = useState(startActive);
    const [status, setStatus] = useState('Ready');
    useEffect(() => {
      control.setActive = set;
    }, []);
    return (
      <>
        <span data-testid="status">{status}</span>
        <TestTab
          active={active}
          onStatus={(t) => {
            statuses.push(t);
            setStatus(t);
          }}
          extra={extra}
        />
      </>
    );
  }
  const r = render(<Host />);
  return { ...r, statuses, setActive: (on: boolean) => control.setActive(on) };
}
