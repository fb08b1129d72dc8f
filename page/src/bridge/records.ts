/**
 * Records that the host answers with, and the checks that keep a malformed
 * answer from reaching the screens. The host is ours, but a page that trusts
 * every shape blindly turns one native bug into a blank window; these checks
 * turn it into an ordinary failure text instead.
 */

export const SYNC_STATES = [
  "notSetUp",
  "starting",
  "paused",
  "connecting",
  "offline",
  "problems",
  "syncing",
  "upToDate",
] as const;
export type SyncState = (typeof SYNC_STATES)[number];

export interface Overview {
  state: SyncState;
  toDownload: number;
  toUpload: number;
  problems: number;
  currentFile: string | null;
  folderPath: string | null;
  folderId: string | null;
  checkedAt: number;
}

export interface FolderStatus {
  state: string;
  completion: number;
  needBytes: number;
  globalBytes: number;
  paused: boolean;
}

export const LOCAL_KINDS = [
  "synced",
  "downloading",
  "queued",
  "uploading",
  "waitingUpload",
  "conflict",
  "error",
  "unknown",
] as const;
export type LocalKind = (typeof LOCAL_KINDS)[number];

export interface LocalState {
  kind: LocalKind;
  reason?: string;
}

export interface Entry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modifiedMs: number;
  incoming: boolean;
  local: LocalState;
}

export interface MovePlan {
  from: string;
  to: string;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const isCount = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0;

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

function isOneOf<T extends string>(list: readonly T[], value: unknown): value is T {
  return typeof value === "string" && (list as readonly string[]).includes(value);
}

/** A well-formed overview, rebuilt with only the keys the page reads; anything else gives null. */
export function toOverview(value: unknown): Overview | null {
  if (!isRecord(value) || !isOneOf(SYNC_STATES, value.state)) return null;
  const { toDownload, toUpload, problems, checkedAt } = value;
  if (!isCount(toDownload) || !isCount(toUpload) || !isCount(problems) || !isCount(checkedAt)) return null;
  return {
    state: value.state,
    toDownload,
    toUpload,
    problems,
    currentFile: textOrNull(value.currentFile),
    folderPath: textOrNull(value.folderPath),
    folderId: textOrNull(value.folderId),
    checkedAt,
  };
}

/** Whether two overviews say the same but for when they were computed. */
export function sameBesidesCheck(a: Overview, b: Overview): boolean {
  return (Object.keys(a) as (keyof Overview)[]).every((key) => key === "checkedAt" || Object.is(a[key], b[key]));
}

export function toFolderStatus(value: unknown): FolderStatus | null {
  if (!isRecord(value) || typeof value.state !== "string") return null;
  return {
    state: value.state,
    completion: typeof value.completion === "number" ? value.completion : 0,
    needBytes: isCount(value.needBytes) ? value.needBytes : 0,
    globalBytes: isCount(value.globalBytes) ? value.globalBytes : 0,
    paused: value.paused === true,
  };
}

/** One listed item; an item without a usable name, path and kind of entry is dropped rather than drawn half-empty. */
export function toEntry(value: unknown): Entry | null {
  if (!isRecord(value)) return null;
  const { name, path, isDir } = value;
  if (typeof name !== "string" || typeof path !== "string" || typeof isDir !== "boolean") return null;
  const local = isRecord(value.local) ? value.local : {};
  const kind: LocalKind = isOneOf(LOCAL_KINDS, local.kind) ? local.kind : "unknown";
  const entry: Entry = {
    name,
    path,
    isDir,
    size: isCount(value.size) ? value.size : 0,
    modifiedMs: isCount(value.modifiedMs) ? value.modifiedMs : 0,
    incoming: value.incoming === true,
    local: { kind },
  };
  if (kind === "error" && typeof local.reason === "string") entry.local.reason = local.reason;
  return entry;
}

export function toMovePlan(value: unknown): MovePlan | null {
  if (!isRecord(value) || typeof value.from !== "string" || typeof value.to !== "string") return null;
  return { from: value.from, to: value.to };
}

/** A list whose malformed items are left out; null when the value is not a list at all. */
export function listOf<T>(value: unknown, item: (v: unknown) => T | null): T[] | null {
  if (!Array.isArray(value)) return null;
  const out: T[] = [];
  for (const v of value) {
    const converted = item(v);
    if (converted !== null) out.push(converted);
  }
  return out;
}

export const textItem = (v: unknown): string | null => (typeof v === "string" ? v : null);
