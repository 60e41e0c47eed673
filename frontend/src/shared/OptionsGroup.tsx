import { OptionRow } from './OptionRow';

export interface OptionsGroupProps {
  keepOriginal: boolean;
  allInFolder: boolean;
  oneByOne: boolean;
  hasFolder: boolean;
  imageCount: number;
  onKeepOriginal: (on: boolean) => void;
  onAllInFolder: (on: boolean) => void;
  onOneByOne: (on: boolean) => void;
}

export function OptionsGroup(p: OptionsGroupProps) {
  return (
    <div className="group-box options-group">
      <span className="group-box__title">Options</span>
      <OptionRow label="Keep original files" checked={p.keepOriginal} onChange={p.onKeepOriginal} />
      <OptionRow
        label="All in the Folder"
        checked={p.allInFolder}
        disabled={!p.hasFolder}
        onChange={p.onAllInFolder}
      />
      <OptionRow
        label="One by one"
        checked={p.oneByOne}
        disabled={p.imageCount < 2}
        onChange={p.onOneByOne}
      />
    </div>
  );
}
