import { SpinRow } from './SpinRow';

export interface XyGroupProps {
  posX: number;
  posY: number;
  maxPosX: number;
  maxPosY: number;
  minPosX: number;
  minPosY: number;
  disabled?: boolean;
  onPosX: (v: number) => void;
  onPosY: (v: number) => void;
  title?: string;
  step?: number;
  unit?: string;
}

export function XyGroup({
  posX,
  posY,
  maxPosX,
  maxPosY,
  minPosX,
  minPosY,
  disabled = false,
  onPosX,
  onPosY,
  title = 'Set cutting position (x,y):',
  step = 10,
  unit = '',
}: XyGroupProps) {
  const u = unit === '' ? '' : ' ' + unit;
  return (
    <div className="group-box xy-group">
      <span className="group-box__title">{title}</span>
      <SpinRow
        label={`X${u} : max ${maxPosX}${u}`}
        value={posX}
        min={minPosX}
        max={maxPosX}
        step={step}
        disabled={disabled}
        onChange={onPosX}
      />
      <SpinRow
        label={`Y${u} : max ${maxPosY}${u}`}
        value={posY}
        min={minPosY}
        max={maxPosY}
        step={step}
        disabled={disabled}
        onChange={onPosY}
      />
    </div>
  );
}
