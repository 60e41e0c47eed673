export { SettingsTab, type SettingsTabProps } from './SettingsTab';
export { useSettings } from './useSettings';
