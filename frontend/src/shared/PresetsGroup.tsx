import { PresetRow } from './PresetRow';
import { SpinRow } from './SpinRow';
import type { Preset } from './types';

export interface PresetsGroupProps {
  position: Preset | null;
  disabled?: boolean;
  onPosition: (position: Preset) => void;
  title?: string;
  padX?: number;
  padY?: number;
  onPadX?: (v: number) => void;
  onPadY?: (v: number) => void;
}

const corners: [string, Preset][] = [
  ['Top-Left', 'top-left'],
  ['Top-Right', 'top-right'],
  ['Bottom-Left', 'bottom-left'],
  ['Bottom-Right', 'bottom-right'],
];

export function PresetsGroup({
  position,
  disabled = false,
  onPosition,
  title = 'Set cutting position:',
  padX,
  padY,
  onPadX,
  onPadY,
}: PresetsGroupProps) {
  const choose = (value: Preset) => () => {
    if (!disabled) onPosition(value);
  };
  const padding = onPadX && onPadY && position !== null && position !== 'center';
  return (
    <div className="group-box presets-group">
      <span className="group-box__title">{title}</span>
      <div className="presets-grid">
        {corners.map(([label, value]) => (
          <PresetRow
            key={value}
            label={label}
            checked={position === value}
            disabled={disabled}
            onChange={choose(value)}
          />
        ))}
      </div>
      <PresetRow
        label="Center"
        className="preset-center-row"
        checked={position === 'center'}
        disabled={disabled}
        onChange={choose('center')}
      />
      {padding && (
        <div className="presets-padding">
          <span className="presets-padding__label">Padding</span>
          <div className="presets-padding__row">
            <SpinRow
              label="X"
              value={padX ?? 0}
              min={0}
              max={9999}
              step={5}
              disabled={disabled}
              onChange={onPadX}
            />
            <SpinRow
              label="Y"
              value={padY ?? 0}
              min={0}
              max={9999}
              step={5}
              disabled={disabled}
              onChange={onPadY}
            />
          </div>
        </div>
      )}
    </div>
  );
}
