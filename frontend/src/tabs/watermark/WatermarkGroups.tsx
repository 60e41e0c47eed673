// The WATERMARK tab's own control groups: the watermark size with "Keep ratio" and the
// opacity, and the 3D transform with the mirror switch.
import { SpinRow } from '@/shared/SpinRow';
import { CornerCheckRow } from '@/tabs/crop/CornerCheckRow';

export interface WatermarkSizeGroupProps {
  wmWidthPct: number;
  wmHeightPct: number;
  keepRatio: boolean;
  opacity: number;
  disabled: boolean;
  onWmWidthPct: (v: number) => void;
  onWmHeightPct: (v: number) => void;
  onKeepRatio: (on: boolean) => void;
  onOpacity: (v: number) => void;
}

export function WatermarkSizeGroup(props: WatermarkSizeGroupProps) {
  return (
    <div className="group-box cut-size-group" style={{ position: 'relative' }}>
      <span className="group-box__title">Watermark size</span>
      <CornerCheckRow label="Keep ratio" checked={props.keepRatio} onChange={props.onKeepRatio} />
      <div className="spin-pair">
        <SpinRow
          label="Width %"
          value={props.wmWidthPct}
          min={1}
          max={100}
          step={5}
          disabled={props.disabled}
          onChange={props.onWmWidthPct}
        />
        <SpinRow
          label="Height %"
          value={props.wmHeightPct}
          min={1}
          max={100}
          step={5}
          disabled={props.disabled || props.keepRatio}
          onChange={props.onWmHeightPct}
        />
      </div>
      <SpinRow
        label="Opacity %"
        value={props.opacity}
        min={0}
        max={100}
        step={5}
        disabled={props.disabled}
        onChange={props.onOpacity}
      />
    </div>
  );
}

export interface MirrorToggleProps {
  mirror: boolean;
  disabled: boolean;
  onMirror: (on: boolean) => void;
}

/** The "Mirror" switch: a track with a thumb that moves over when on. */
export function MirrorToggle({ mirror, disabled, onMirror }: MirrorToggleProps) {
  return (
    <div
      className={'mirror-toggle' + (disabled ? ' mirror-toggle--disabled' : '')}
      role="switch"
      aria-checked={mirror}
      aria-disabled={disabled}
      onClick={() => {
        if (!disabled) onMirror(!mirror);
      }}
    >
      <span className="mirror-toggle__label">Mirror</span>
      <span className={'mirror-toggle__track' + (mirror ? ' mirror-toggle__track--on' : '')}>
        <span className="mirror-toggle__thumb" />
      </span>
    </div>
  );
}

export interface TransformGroupProps {
  rotateZ: number;
  rotateX: number;
  rotateY: number;
  mirror: boolean;
  perspective: number;
  disabled: boolean;
  onRotateZ: (v: number) => void;
  onRotateX: (v: number) => void;
  onRotateY: (v: number) => void;
  onMirror: (on: boolean) => void;
  onPerspective: (v: number) => void;
}

export function TransformGroup(props: TransformGroupProps) {
  const { disabled } = props;
  return (
    <div className="group-box transform-group">
      <span className="group-box__title">3D Transform</span>
      <div className="transform-tilt-row">
        <SpinRow
          label="Tilt X°"
          value={props.rotateX}
          min={-80}
          max={80}
          step={5}
          disabled={disabled}
          onChange={props.onRotateX}
        />
        <SpinRow
          label="Tilt Y°"
          value={props.rotateY}
          min={-80}
          max={80}
          step={5}
          disabled={disabled}
          onChange={props.onRotateY}
        />
      </div>
      <div className="transform-tilt-row">
        <SpinRow
          label="Rotate Z°"
          value={props.rotateZ}
          min={-180}
          max={180}
          step={5}
          disabled={disabled}
          onChange={props.onRotateZ}
        />
        <SpinRow
          label="Depth"
          value={props.perspective}
          min={1}
          max={20}
          step={1}
          disabled={disabled}
          onChange={props.onPerspective}
        />
      </div>
      <div className="transform-tilt-row">
        <span />
        <MirrorToggle mirror={props.mirror} disabled={disabled} onMirror={props.onMirror} />
      </div>
    </div>
  );
}
