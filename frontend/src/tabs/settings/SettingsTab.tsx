// Placeholder until the SETTINGS tab lands: its two cards and the page's appearance state.
// MainPage renders `<SettingsTab {...useSettings()} />` inside the grid div of the tab.
export type SettingsTabProps = Record<string, never>;

export function SettingsTab(_props: SettingsTabProps) {
  void _props;
  return null;
}
