/**
 * The page's two records in the web view's local storage. Both survive restarts,
 * sign-out and session expiry; the session tokens live with the host instead.
 */
import { isRecord } from "./records";

export const SETUP_KEY = "korvanel-sync.setup";
export const VIEW_KEY = "korvanel-sync.view";

/** Which folder this computer syncs, and with which server. Extra keys written by a later version survive rewrites. */
export interface SetupRecord {
  folderId: string;
  folderLabel: string;
  serverDeviceId: string;
  path: string;
  deviceName: string;
  [extra: string]: unknown;
}

export type View =
  | { kind: "recents"; [extra: string]: unknown }
  | { kind: "settings"; [extra: string]: unknown }
  | { kind: "folder"; path: string; [extra: string]: unknown };

function readText(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function parse(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

const SETUP_TEXT_KEYS = ["folderId", "folderLabel", "serverDeviceId", "path", "deviceName"] as const;

/**
 * The stored setup record, or null. A record that is not an object with the
 * five texts (and a non-empty folder id and path) counts as none: handing the
 * main screen a record it cannot use would only fail later and further away,
 * while none sends the user through setup, which writes a good one.
 */
export function readSetup(): SetupRecord | null {
  const text = readText(SETUP_KEY);
  if (!text) return null;
  const parsed = parse(text);
  if (!parsed.ok || !isRecord(parsed.value)) return null;
  const value = parsed.value;
  if (!SETUP_TEXT_KEYS.every((key) => typeof value[key] === "string")) return null;
  if (value.folderId === "" || value.path === "") return null;
  return value as SetupRecord;
}

/** Stores the whole record. A storage failure is the caller's failure. */
export function saveSetup(record: SetupRecord): void {
  window.localStorage.setItem(SETUP_KEY, JSON.stringify(record));
}

export function forgetSetup(): void {
  try {
    window.localStorage.removeItem(SETUP_KEY);
  } catch {
    // Storage that cannot be written leaves nothing that a later read could trust either way.
  }
}

/** The last shown view, or null for anything that is not one of the three forms. */
export function readView(): View | null {
  const parsed = parse(readText(VIEW_KEY) ?? "null");
  if (!parsed.ok || !isRecord(parsed.value)) return null;
  const value = parsed.value;
  if (value.kind === "recents" || value.kind === "settings") return value as View;
  if (value.kind === "folder" && typeof value.path === "string") return value as View;
  return null;
}

/** Remembers the view; a failure only means the next start opens the previous one. */
export function saveView(view: View): void {
  try {
    window.localStorage.setItem(VIEW_KEY, JSON.stringify(view));
  } catch {
    // Deliberately ignored: navigation has already happened.
  }
}
