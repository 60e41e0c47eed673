import type { Appearance } from './appearance';
import { AppearanceCard } from './AppearanceCard';
import type { UpdateFlow } from './update_flow';
import { UpdateCard } from './UpdateCard';

/** What `useSettings()` gives: the page's appearance and its update flow. */
export interface SettingsTabProps {
  appearance: Appearance;
  update: UpdateFlow;
}

/** The SETTINGS tab's two cards; MainPage renders them inside the tab's grid. */
export function SettingsTab({ appearance, update }: SettingsTabProps) {
  return (
    <>
      <AppearanceCard appearance={appearance} />
      <UpdateCard update={update} />
    </>
  );
}
