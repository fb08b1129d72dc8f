import type { Entry } from "../bridge/records";
import type { View } from "../bridge/storage";
import { texts } from "../ui/texts";

/** One collator for every sort of client names: accents and case do not order names. */
export function clientCollator(): Intl.Collator {
  return new Intl.Collator("ca", { sensitivity: "base" });
}

const MARKS = /\p{M}/gu;

/** Lower case for Catalan, without accents or other marks, for matching what the user types. */
export function foldForMatch(text: string): string {
  return text.toLocaleLowerCase("ca").normalize("NFD").replace(MARKS, "");
}

export interface ClientList {
  /** The folders to show, in order. */
  entries: Entry[];
  /** The line above the entries, or null for none. */
  notice: string | null;
}

/**
 * The client folders the sidebar shows: the root's folders sorted by name
 * (equal names keep the listing's order, as the sort is stable), narrowed by the
 * filter text. Files at the root are never clients.
 */
export function clientList(clients: readonly Entry[] | undefined, filterText: string, collator: Intl.Collator): ClientList {
  if (!clients) return { entries: [], notice: null };
  const folders = clients.filter((entry) => entry.isDir).sort((a, b) => collator.compare(a.name, b.name));
  if (folders.length === 0) return { entries: [], notice: texts.nav.noClients };
  const filter = foldForMatch(filterText.trim());
  if (filter === "") return { entries: folders, notice: null };
  const entries = folders.filter((entry) => foldForMatch(entry.name).includes(filter));
  return { entries, notice: entries.length === 0 ? texts.nav.noMatch : null };
}

/** The path of the client entry that a view belongs to ("/Name"), or null when none does. */
export function activeClientPath(view: View): string | null {
  if (view.kind !== "folder") return null;
  const first = view.path.split("/").find((part) => part !== "");
  return first === undefined ? null : `/${first}`;
}

export type ClientSyncMark = "problem" | "busy" | null;

/** The trailing mark of a client entry, from the host's summary of what lies below it. */
export function clientSyncMark(entry: Entry): ClientSyncMark {
  switch (entry.local.kind) {
    case "error":
    case "conflict":
      return "problem";
    case "downloading":
    case "uploading":
    case "queued":
      return "busy";
    default:
      return null;
  }
}
