/**
 * Paths of the synced tree. The host gives them in its own form (maybe with
 * backslashes, maybe decomposed), the web API in server form ("/Client/a.pdf").
 * Comparisons between the two always go through `toServerPath`.
 */

/** NFC, forward slashes, exactly one leading "/". */
export function toServerPath(path: string): string {
  return "/" + path.normalize("NFC").replace(/\\/g, "/").replace(/^\/+/, "");
}

/** The folders from the top of the synced tree down to the item's own folder. */
export function folderTrail(path: string): string[] {
  const parts = toServerPath(path)
    .split("/")
    .filter((part) => part !== "");
  return parts.slice(0, -1);
}

/** The client a path belongs to: its first folder; a file directly in the synced folder has none. */
export function clientOfPath(path: string): string | undefined {
  return folderTrail(path)[0];
}

/** The last name of a path. */
export function baseName(path: string): string {
  const server = toServerPath(path);
  return server.slice(server.lastIndexOf("/") + 1);
}

/** The parts of a row's second line, empty ones left out. */
export function secondaryLine(parts: readonly (string | null | undefined)[]): string {
  return parts.filter((part): part is string => typeof part === "string" && part !== "").join(" · ");
}

// Control characters (NUL, line feeds, C1 controls) never occur in a name a person gave a file.
const CONTROL = /\p{Cc}/u;
// "C:", "C:\…": a drive on another kind of system.
const DRIVE = /^[A-Za-z]:/;

/**
 * Whether a path the web API sent can name an item inside the synced folder.
 * Such paths are given in server form ("/Client/a.pdf"), but the host reads
 * them leniently and so does `toServerPath`: any number of leading separators
 * stand for the top of the synced tree ("//Client/a.pdf" is "/Client/a.pdf").
 * Left out: a path that names no item (empty, or separators only), one that
 * names a drive of another kind of system, one with a "." or ".." part (the
 * host refuses those anyway), and one holding control characters. Either
 * separator counts, as it does for the host.
 */
export function isSyncedTreePath(path: unknown): path is string {
  if (typeof path !== "string" || CONTROL.test(path) || DRIVE.test(path)) return false;
  const parts = path.split(/[\\/]/).filter((part) => part !== "");
  return parts.length > 0 && parts.every((part) => part !== "." && part !== "..");
}
