/**
 * The state and flows that the three work tabs share: opening an image, loading its folder,
 * "All in the Folder", drops, Reset, APPLY (single and bulk) and the Space preview. Each tab
 * calls `useWorkTab` with its own values and callbacks (see `WorkTabConfig`).
 */
import { useEffect, useRef, useState } from 'react';
import {
  convertFileSrc,
  createWindow,
  emit,
  error_text,
  invoke,
  onWindowDestroyed,
  type ShellWindow,
  type Unlisten,
} from '@/shell';
import { revoke_previews, store_preview } from '@/preview/handoff';
import { CLOSE_PREVIEW_EVENT } from '@/preview/names';
import { folder_of, same_path, split_name } from '@/shared/paths';
import type { ImageInfo } from '@/shared/types';

export const PREVIEW_MAX_W = 1920;
export const PREVIEW_MAX_H = 1200;

/** What a task builder gets besides the image. */
export interface TaskContext {
  /** The tab's folder, the same for every task of a run. */
  folder: string;
  keepOriginal: boolean;
  /** The first image of the list (the master on WATERMARK). */
  master: ImageInfo | undefined;
  /** The save path that the shared table gives this image. */
  savePath: string;
}

export interface ApplyConfig<Task> {
  /** Status while the command runs, e.g. "Cropping…". */
  busyText: string;
  bulkCommand: string;
  singleCommand: string;
  /** Subfolder of the tab's folder for kept originals, e.g. "crp_pics". */
  subfolder: string;
  /** Ending of the bulk count text, e.g. " images cropped". */
  bulkEnding: string;
  buildTask: (image: ImageInfo, ctx: TaskContext) => Task;
  /**
   * Maps the source extension to the output extension. When given (REDUCE), the result goes
   * into the tab's folder under the source's base name also with "Keep original files" off;
   * without it the result replaces the source file.
   */
  outputExtension?: (sourceExt: string) => string;
  /** Whether APPLY may run (also enables the button); default: the list is not empty. */
  canApply?: boolean;
  /** Checks run at the click after the precondition; they write their own status and say stop. */
  check?: () => boolean;
  /** Raise the reload counter after a successful run with "Keep original files" off. */
  reloadAfterInPlace?: boolean;
  /**
   * After a successful run with "Keep original files" off, read the information of every
   * image whose file the run replaced again, so that the list, the limits, the tab's defaults
   * and the picture follow the new files; the reload counter is raised with it.
   */
  rereadAfterInPlace?: boolean;
  /** Awaited after such a reading has set the list, with the tab's folder (CROP's statistics). */
  afterReread?: (folder: string) => Promise<void>;
}

export interface PreviewConfig {
  /** `get_crop_preview` or `get_merge_preview`. */
  command: string;
  /** Title of the preview window. */
  title: string;
  /**
   * The preview command's arguments (without `maxW`, `maxH`), or null while the tab's preview
   * precondition fails; Space is then left to its default action.
   */
  args: () => Record<string, unknown> | null;
}

export interface WorkTabConfig<Task> {
  active: boolean;
  onStatus: (text: string) => void;
  /** Arguments of the open button's `open_file_dialog`; none by default. */
  dialogArgs?: () => Record<string, unknown>;
  /** Called with the folder of an image chosen by the open button (not by a drop). */
  onOpenedFolder?: (folder: string) => void;
  /** Called when a new list is set, with the entry that becomes selected. */
  onNewList?: (selected: ImageInfo) => void;
  /** Awaited after a folder load has set its list, before the count text. */
  afterFolderLoad?: (folder: string) => Promise<void>;
  /** Called when "All in the Folder" is turned off, before the list is restored. */
  onAllInFolderOff?: () => void;
  /** Folder listings that fail or come back empty write no status text. */
  quietFolderErrors?: boolean;
  /** Resets the tab's own settings. */
  onReset?: () => void;
  apply: ApplyConfig<Task>;
  preview?: PreviewConfig;
}

export interface WorkTab {
  active: boolean;
  folder: string;
  images: ImageInfo[];
  selectedIndex: number;
  selected: ImageInfo | undefined;
  reloadCounter: number;
  /** Local-file URL of the selected image with "?v=" and the reload counter. */
  imageUrl: string | undefined;
  keepOriginal: boolean;
  allInFolder: boolean;
  oneByOne: boolean;
  busy: boolean;
  savedCount: number | null;
  canApply: boolean;

  select: (index: number) => void;
  setKeepOriginal: (on: boolean) => void;
  setAllInFolder: (on: boolean) => void;
  setOneByOne: (on: boolean) => void;
  open: () => Promise<void>;
  dropFiles: (paths: string[]) => Promise<void>;
  reset: () => void;
  apply: () => Promise<void>;
  closeSaved: () => void;
  raiseReloadCounter: () => void;
}

/** The text after the last "/", or the whole text without one. */
export function saved_name(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** Save path of one task by the shared table. */
export function save_path(
  image: ImageInfo,
  folder: string,
  subfolder: string,
  keepOriginal: boolean,
  outputExtension?: (sourceExt: string) => string,
): string {
  const { base, ext } = split_name(image.name);
  if (outputExtension) {
    const name = `${base}.${outputExtension(ext)}`;
    return keepOriginal ? `${folder}/${subfolder}/${name}` : `${folder}/${name}`;
  }
  return keepOriginal ? `${folder}/${subfolder}/${base}.${ext}` : image.path;
}

export function useWorkTab<Task>(config: WorkTabConfig<Task>): WorkTab {
  const { active, onStatus } = config;
  const [folder, setFolder] = useState('');
  const [images, setImages] = useState<ImageInfo[]>([]);
  const [selectedIndex, setSelectedIndex] = useState(0);
  const [originalSelection, setOriginalSelection] = useState<ImageInfo[]>([]);
  const [reloadCounter, setReloadCounter] = useState(0);
  const [keepOriginal, setKeepOriginal] = useState(true);
  const [allInFolder, setAllInFolderState] = useState(false);
  const [oneByOne, setOneByOne] = useState(false);
  const [busy, setBusy] = useState(false);
  const [savedCount, setSavedCount] = useState<number | null>(null);
  const previewWindow = useRef<ShellWindow | null>(null);
  const destroyedSub = useRef<Unlisten | null>(null);
  // Object URLs of previews too large for web storage, until no window can still read them.
  const previewObjectUrls = useRef<string[]>([]);

  // Flows that resume after an answer call the tab's callbacks of that moment, and see its
  // list of that moment.
  const cfg = useRef(config);
  const latest = useRef({ images, selectedIndex });
  useEffect(() => {
    cfg.current = config;
    latest.current = { images, selectedIndex };
  });

  const selected: ImageInfo | undefined = images[selectedIndex];
  const raise = () => setReloadCounter((n) => n + 1);

  const load_folder = async (dir: string, selectPath: string | undefined) => {
    let list: ImageInfo[];
    try {
      list = await invoke<ImageInfo[]>('get_folder_images', { folder: dir });
    } catch (e) {
      if (!cfg.current.quietFolderErrors) cfg.current.onStatus('Folder error: ' + error_text(e));
      return;
    }
    if (!Array.isArray(list) || list.length === 0) {
      if (!cfg.current.quietFolderErrors) cfg.current.onStatus('No images found in folder');
      return;
    }
    const found =
      selectPath === undefined ? -1 : list.findIndex((i) => same_path(i.path, selectPath));
    const index = found < 0 ? 0 : found;
    setImages(list);
    raise();
    setSelectedIndex(index);
    cfg.current.onNewList?.(list[index]);
    if (cfg.current.afterFolderLoad) await cfg.current.afterFolderLoad(dir);
    cfg.current.onStatus(`${list.length} images loaded`);
  };

  const open = async () => {
    let path: string | null;
    try {
      path = await invoke<string | null>('open_file_dialog', config.dialogArgs?.() ?? {});
    } catch (e) {
      onStatus('Dialog error: ' + error_text(e));
      return;
    }
    if (!path) return;
    let info: ImageInfo;
    try {
      info = await invoke<ImageInfo>('get_image_info', { path });
    } catch (e) {
      cfg.current.onStatus('Info error: ' + error_text(e));
      return;
    }
    const dir = folder_of(path);
    setFolder(dir);
    cfg.current.onOpenedFolder?.(dir);
    if (allInFolder) {
      await load_folder(dir, path);
      return;
    }
    const list = [info];
    setImages(list);
    setOriginalSelection(list);
    setSelectedIndex(0);
    raise();
    cfg.current.onNewList?.(info);
  };

  const setAllInFolder = (on: boolean) => {
    setAllInFolderState(on);
    if (on) {
      void load_folder(folder, selected?.path);
      return;
    }
    setOneByOne(false);
    const list =
      originalSelection.length > 0 ? originalSelection : selected !== undefined ? [selected] : [];
    setImages(list);
    setSelectedIndex(0);
    config.onAllInFolderOff?.();
    if (list.length > 0) config.onNewList?.(list[0]);
  };

  const dropFiles = async (paths: string[]) => {
    if (paths.length === 0) return;
    const dir = folder_of(paths[0]);
    setFolder(dir);
    if (allInFolder) {
      await load_folder(dir, paths[0]);
      return;
    }
    const answers = await Promise.allSettled(
      paths.map((path) => invoke<ImageInfo>('get_image_info', { path })),
    );
    const list = answers.flatMap((a) => (a.status === 'fulfilled' ? [a.value] : []));
    if (list.length === 0) return;
    setImages(list);
    setOriginalSelection(list);
    setSelectedIndex(0);
    raise();
    cfg.current.onNewList?.(list[0]);
    cfg.current.onStatus(`${list.length} image${list.length > 1 ? 's' : ''} loaded`);
  };

  const reset = () => {
    setFolder('');
    setImages([]);
    setOriginalSelection([]);
    setSelectedIndex(0);
    setKeepOriginal(true);
    setAllInFolderState(false);
    setOneByOne(false);
    config.onReset?.();
    onStatus('Ready');
  };

  const a = config.apply;
  const canApply = a.canApply ?? images.length > 0;

  const apply = async () => {
    if (!canApply || selected === undefined) return;
    if (a.check && !a.check()) return;
    setBusy(true);
    onStatus(a.busyText);
    const master = images[0];
    const ctx = (image: ImageInfo): TaskContext => ({
      folder,
      keepOriginal,
      master,
      savePath: save_path(image, folder, a.subfolder, keepOriginal, a.outputExtension),
    });
    const runKeep = keepOriginal;
    const bulk = images.length > 1 && !oneByOne;
    const run = bulk ? images : [selected];
    try {
      if (bulk) {
        const tasks = images.map((image) => a.buildTask(image, ctx(image)));
        const outputFolder = keepOriginal ? `${folder}/${a.subfolder}` : '';
        const k = await invoke<number>(a.bulkCommand, { tasks, keepOriginal, outputFolder });
        cfg.current.onStatus(`${k} of ${images.length}${a.bulkEnding}`);
        setSavedCount(k);
      } else {
        const task = a.buildTask(selected, ctx(selected));
        const saved = await invoke<string>(a.singleCommand, { task, keepOriginal });
        cfg.current.onStatus('Saved: ' + saved_name(String(saved)));
        setSavedCount(1);
      }
      if (!runKeep && cfg.current.apply.rereadAfterInPlace) {
        const replaced = run.filter((image) => same_path(ctx(image).savePath, image.path));
        if (replaced.length > 0) await reread(replaced, folder);
      } else if (a.reloadAfterInPlace && !runKeep) {
        raise();
      }
    } catch (e) {
      cfg.current.onStatus(error_text(e));
    } finally {
      setBusy(false);
    }
  };

  /**
   * Reads the images' information again and puts each answer in place of the entry with its
   * path, in the list as it is by then (and in the list that "All in the Folder" off brings
   * back). A file that cannot be read keeps its entry. The selected entry, when it was read
   * again, gets the tab's defaults for a new list.
   */
  const reread = async (replaced: ImageInfo[], dir: string) => {
    const answers = await Promise.allSettled(
      replaced.map((image) => invoke<ImageInfo>('get_image_info', { path: image.path })),
    );
    const fresh = new Map<string, ImageInfo>();
    answers.forEach((answer, i) => {
      if (answer.status === 'fulfilled') fresh.set(replaced[i].path, answer.value);
    });
    const update = (list: ImageInfo[]) => list.map((entry) => fresh.get(entry.path) ?? entry);
    const now = latest.current;
    const list = update(now.images);
    setImages(list);
    setOriginalSelection(update);
    raise();
    const chosen = now.images[now.selectedIndex];
    if (chosen && fresh.has(chosen.path)) cfg.current.onNewList?.(list[now.selectedIndex]);
    await cfg.current.apply.afterReread?.(dir);
  };

  const toggle_preview = async (preview: PreviewConfig, args: Record<string, unknown>) => {
    if (previewWindow.current) {
      void emit(CLOSE_PREVIEW_EVENT).catch(() => undefined);
      previewWindow.current = null;
      return;
    }
    const status = (t: string) => cfg.current.onStatus(t);
    status('Generating preview…');
    try {
      const url = await invoke<string>(preview.command, {
        ...args,
        maxW: PREVIEW_MAX_W,
        maxH: PREVIEW_MAX_H,
      });
      // While a preview window is open it may still be loading an earlier image.
      if (!previewWindow.current) revoke_previews(previewObjectUrls.current);
      store_preview(url, previewObjectUrls.current);
      const win = createWindow('preview', {
        url: '/preview',
        title: preview.title,
        width: 1100,
        height: 800,
        resizable: true,
        center: true,
      });
      previewWindow.current = win;
      destroyedSub.current?.();
      destroyedSub.current = null;
      onWindowDestroyed(win.label, () => {
        if (previewWindow.current === win) previewWindow.current = null;
        revoke_previews(previewObjectUrls.current);
      }).then(
        (off) => {
          if (previewWindow.current === win) destroyedSub.current = off;
          else off();
        },
        () => undefined,
      );
      status('Ready');
    } catch (e) {
      status('Preview error: ' + error_text(e));
    }
  };

  // The Space preview, replaced at every render so that it always sees the current settings.
  useEffect(() => {
    const preview = config.preview;
    if (!preview) return;
    const key = (e: KeyboardEvent) => {
      if (e.code !== 'Space' || !active) return;
      const args = preview.args();
      if (!args) return;
      e.preventDefault();
      void toggle_preview(preview, args);
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  });

  useEffect(
    () => () => {
      destroyedSub.current?.();
      revoke_previews(previewObjectUrls.current);
    },
    [],
  );

  return {
    active,
    folder,
    images,
    selectedIndex,
    selected,
    reloadCounter,
    imageUrl: selected ? `${convertFileSrc(selected.path)}?v=${reloadCounter}` : undefined,
    keepOriginal,
    allInFolder,
    oneByOne,
    busy,
    savedCount,
    canApply,
    select: setSelectedIndex,
    setKeepOriginal,
    setAllInFolder,
    setOneByOne,
    open,
    dropFiles,
    reset,
    apply,
    closeSaved: () => setSavedCount(null),
    raiseReloadCounter: raise,
  };
}
