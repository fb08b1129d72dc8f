/**
 * A value made on first use and kept. The locale formatters go through it: each costs the
 * web view a locale-data load, and made when their module is read they would all stand
 * between the script and the first screen, which shows none of them.
 */
export function once<T>(make: () => T): () => T {
  let made: { value: T } | null = null;
  return () => (made ??= { value: make() }).value;
}
