import type { SettingsTabProps } from './SettingsTab';

/**
 * The page-wide state behind the SETTINGS tab (appearance, update flow). MainPage calls it once
 * and passes the result to `SettingsTab`. Placeholder: no state yet.
 */
export function useSettings(): SettingsTabProps {
  return {};
}
