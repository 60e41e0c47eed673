/** The process service. The pages load it only when a restart is asked for. */
import { invoke } from './index';

/** Starts the program again; this instance ends. */
export async function restartProgram(): Promise<void> {
  await invoke('plugin:process|restart');
}
