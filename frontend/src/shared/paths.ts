/** Extensions that a drop onto an image list accepts. */
export const DropExtensions: readonly string[] = [
  '.png',
  '.jpg',
  '.jpeg',
  '.bmp',
  '.webp',
  '.tiff',
  '.tif',
  '.gif',
  '.xpm',
];

/** The text before the later of the last "/" and the last "\"; empty when there is neither. */
export function folder_of(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i < 0 ? '' : path.slice(0, i);
}

/**
 * Whether two paths name the same file as text, a backslash and "/" taken as the same separator:
 * folder listings join with a backslash while the file dialog answers with the system's "/".
 */
export function same_path(a: string, b: string): boolean {
  return a.replaceAll('\\', '/') === b.replaceAll('\\', '/');
}

/** Base name and extension of a file name; "jpg" stands in for a missing extension. */
export function split_name(name: string): { base: string; ext: string } {
  const i = name.lastIndexOf('.');
  if (i < 0) return { base: name, ext: 'jpg' };
  return { base: name.slice(0, i), ext: name.slice(i + 1) };
}

/** Whether a dropped path names a file of one of the accepted kinds. */
export function has_drop_extension(path: string): boolean {
  const i = path.lastIndexOf('.');
  if (i < 0) return false;
  return DropExtensions.includes('.' + path.slice(i + 1).toLowerCase());
}
