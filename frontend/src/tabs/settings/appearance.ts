import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { loadStore, type Store } from '@/shell';

export const SETTINGS_FILE = 'settings.json';
export const CLOCK_INTERVAL_MS = 60_000;

export type AppearanceKey = 'darkMode' | 'autoMode' | 'plainTheme';
const KEYS: AppearanceKey[] = ['darkMode', 'autoMode', 'plainTheme'];

/** A theme attribute of the root element as the page found it. */
function start_attribute(name: string): string | null {
  return typeof document === 'undefined' ? null : document.documentElement.getAttribute(name);
}

/** Dark from 18:00 to 05:59 local time. */
export function is_dark_hour(hour: number): boolean {
  return hour < 6 || hour >= 18;
}

export interface Appearance {
  darkMode: boolean;
  autoMode: boolean;
  plainTheme: boolean;
  toggleDarkMode: () => void;
  toggleAutoMode: () => void;
  togglePlainTheme: () => void;
}

/**
 * The page's appearance: three settings kept in the store file, the root element's
 * `data-theme` and `data-style`, and the clock of the time-based mode.
 */
export function useAppearance(): Appearance {
  // The shell sets the root element's attributes to the stored look before the page's scripts
  // run, so that the window paints that look from its first frame on: the page starts from
  // them (without them, light and raised) and the read of the store changes nothing visible.
  const [darkMode, setDarkMode] = useState(() => start_attribute('data-theme') === 'dark');
  const [autoMode, setAutoMode] = useState(false);
  const [plainTheme, setPlainTheme] = useState(() => start_attribute('data-style') === 'plain');
  // The loaded store, set only once all three keys have been read, so it also marks the
  // settings as loaded. Before that, and for good when the store or a read fails, no change is
  // written.
  const store = useRef<Store | null>(null);
  // The values shown, for the read of the store.
  const shown = useRef({ darkMode, autoMode, plainTheme });
  useEffect(() => {
    shown.current = { darkMode, autoMode, plainTheme };
  });

  // save_appearance_key: every new value of a setting once the store has been read. A value
  // that the read itself changed is written back as well.
  const save = useCallback((key: AppearanceKey, value: boolean) => {
    const s = store.current;
    if (!s) return;
    s.set(key, value)
      .then(() => s.save())
      .catch(() => undefined);
  }, []);

  // load_appearance
  useEffect(() => {
    let gone = false;
    const setters = { darkMode: setDarkMode, autoMode: setAutoMode, plainTheme: setPlainTheme };
    (async () => {
      const s = await loadStore(SETTINGS_FILE, { autoSave: false, defaults: {} });
      const values = await Promise.all(KEYS.map((k) => s.get(k)));
      if (gone) return;
      store.current = s;
      const next = { ...shown.current };
      KEYS.forEach((k, i) => {
        // Absent, null or not a boolean: the setting keeps its value.
        const v = values[i];
        if (typeof v === 'boolean') next[k] = v;
      });
      // In auto mode the clock's value comes with the stored ones, in the same redraw, so that
      // the stored dark mode never shows in between. It is written like every value the clock
      // gives, also when the page shows it already (the shell started the page in it).
      let clock_write = false;
      if (next.autoMode) {
        next.darkMode = is_dark_hour(new Date().getHours());
        clock_write =
          next.darkMode === shown.current.darkMode &&
          next.darkMode !== (values[KEYS.indexOf('darkMode')] === true);
      }
      KEYS.forEach((k) => setters[k](next[k]));
      if (clock_write) save('darkMode', next.darkMode);
    })().catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [save]);

  useEffect(() => save('darkMode', darkMode), [save, darkMode]);
  useEffect(() => save('autoMode', autoMode), [save, autoMode]);
  useEffect(() => save('plainTheme', plainTheme), [save, plainTheme]);

  // apply_theme_attributes
  useLayoutEffect(() => {
    document.documentElement.setAttribute('data-theme', darkMode ? 'dark' : 'light');
  }, [darkMode]);
  useLayoutEffect(() => {
    document.documentElement.setAttribute('data-style', plainTheme ? 'plain' : 'neomorphic');
  }, [plainTheme]);

  // follow_clock
  useEffect(() => {
    if (!autoMode) return;
    const tick = () => setDarkMode(is_dark_hour(new Date().getHours()));
    tick();
    const timer = setInterval(tick, CLOCK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [autoMode]);

  return {
    darkMode,
    autoMode,
    plainTheme,
    toggleDarkMode: useCallback(() => {
      if (!autoMode) setDarkMode((v) => !v);
    }, [autoMode]),
    toggleAutoMode: useCallback(() => setAutoMode((v) => !v), []),
    togglePlainTheme: useCallback(() => setPlainTheme((v) => !v), []),
  };
}
