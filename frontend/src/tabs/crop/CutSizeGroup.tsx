import { SpinRow } from '@/shared/SpinRow';
import { CornerCheckRow } from './CornerCheckRow';

export interface CutSizeGroupProps {
  cropWidth: number;
  cropHeight: number;
  maxWidth: number;
  maxHeight: number;
  sizeConstraint: boolean;
  disabled: boolean;
  onCropWidth: (v: number) => void;
  onCropHeight: (v: number) => void;
  onSizeConstraint: (on: boolean) => void;
}

/** The crop size fields with the "Size constraints:" switch in the corner. */
export function CutSizeGroup(props: CutSizeGroupProps) {
  return (
    <div className="group-box cut-size-group" style={{ position: 'relative' }}>
      <span className="group-box__title">Set cut size:</span>
      <CornerCheckRow
        label="Size constraints:"
        checked={props.sizeConstraint}
        onChange={props.onSizeConstraint}
      />
      <SpinRow
        label={`Width: Max ${props.maxWidth}`}
        value={props.cropWidth}
        min={1}
        max={props.maxWidth}
        disabled={props.disabled}
        onChange={props.onCropWidth}
      />
      <SpinRow
        label={`Height: Max ${props.maxHeight}`}
        value={props.cropHeight}
        min={1}
        max={props.maxHeight}
        disabled={props.disabled}
        onChange={props.onCropHeight}
      />
    </div>
  );
}
