import { useAppearance } from './appearance';
import type { SettingsTabProps } from './SettingsTab';
import { useUpdateFlow } from './update_flow';

/**
 * The page-wide state behind the SETTINGS tab: the appearance (which also sets the root
 * element's theme attributes) and the update flow. MainPage calls it once and passes the result
 * to `SettingsTab`.
 */
export function useSettings(): SettingsTabProps {
  return { appearance: useAppearance(), update: useUpdateFlow() };
}
