// The REDUCE / RESIZE tab's three control groups.
import type { MouseEvent } from 'react';
import { SpinRow } from '@/shared/SpinRow';
import { CornerCheckRow } from '@/tabs/crop/CornerCheckRow';
import { check_row_click } from '@/tabs/crop/check_row';
import { OutputFormatTable, type OutputFormat } from './reduce_logic';

export interface ResizeGroupProps {
  resizePct: number;
  resizeW: number;
  resizeH: number;
  keepRatio: boolean;
  disabled: boolean;
  onResizePct: (v: number) => void;
  onResizeW: (v: number) => void;
  onResizeH: (v: number) => void;
  onKeepRatio: (on: boolean) => void;
}

/** A percentage, or a width and (without a kept ratio) a height. A disabled field keeps its value. */
export function ResizeGroup(props: ResizeGroupProps) {
  const byPct = props.resizePct !== 0;
  return (
    <div className="group-box resize-group" style={{ position: 'relative' }}>
      <span className="group-box__title">Resize</span>
      <CornerCheckRow label="Keep ratio" checked={props.keepRatio} onChange={props.onKeepRatio} />
      <SpinRow
        label="Resize %"
        value={props.resizePct}
        min={-90}
        max={500}
        step={5}
        disabled={props.disabled}
        onChange={props.onResizePct}
      />
      <SpinRow
        label="Width px"
        value={props.resizeW}
        min={0}
        max={9999}
        step={10}
        disabled={props.disabled || byPct}
        onChange={props.onResizeW}
      />
      <SpinRow
        label="Height px"
        value={props.resizeH}
        min={0}
        max={9999}
        step={10}
        disabled={props.disabled || byPct || props.keepRatio}
        onChange={props.onResizeH}
      />
    </div>
  );
}

export interface QualityGroupProps {
  qualityPct: number;
  disabled: boolean;
  onQualityPct: (v: number) => void;
}

export function QualityGroup({ qualityPct, disabled, onQualityPct }: QualityGroupProps) {
  return (
    <div className="group-box quality-group">
      <span className="group-box__title">Quality reduction</span>
      <SpinRow
        label="Quality %"
        value={qualityPct}
        min={0}
        max={90}
        step={5}
        disabled={disabled}
        onChange={onQualityPct}
      />
      <span style={{ fontSize: 11, color: 'var(--text-muted)', marginLeft: 4 }}>
        JPEG / WebP only
      </span>
    </div>
  );
}

export interface FormatGroupProps {
  format: OutputFormat;
  disabled: boolean;
  onFormat: (format: OutputFormat) => void;
}

/** One row per output format; exactly one is always chosen. */
export function FormatGroup({ format, disabled, onFormat }: FormatGroupProps) {
  const choose = (value: OutputFormat) => (e: MouseEvent) => {
    check_row_click(e, !disabled && value !== format);
    if (!disabled) onFormat(value);
  };
  return (
    <div className="group-box format-group">
      <span className="group-box__title">Output format</span>
      {OutputFormatTable.map((f) => (
        <label key={f.value} className="format-row" onClick={choose(f.value)}>
          <input
            className="option-checkbox"
            type="checkbox"
            checked={format === f.value}
            disabled={disabled}
            readOnly
          />
          <span className="format-label">{f.label}</span>
          <span className="format-note">{f.note}</span>
        </label>
      ))}
    </div>
  );
}
