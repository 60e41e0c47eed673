import type { MouseEvent } from 'react';

/**
 * Click handling of a label that holds a read-only check box. A click on the label's text
 * would be passed on to the box as a second click, so it is cancelled. A click on the box
 * itself keeps its default (the box toggles, as the state will) unless the state stays as
 * it is: the box would otherwise show the opposite of the state.
 */
export function check_row_click(e: MouseEvent, stateChanges: boolean) {
  const onBox = e.target instanceof HTMLInputElement;
  if (!onBox || !stateChanges) e.preventDefault();
}
