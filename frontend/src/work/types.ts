/** Props that `MainPage` gives every work tab. */
export interface WorkTabProps {
  /** This tab is the shown one. */
  active: boolean;
  /** Writes the main page's status line. */
  onStatus: (text: string) => void;
}
