/** The text form of a rejection: the command's own text, unchanged. */
export function error_text(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
