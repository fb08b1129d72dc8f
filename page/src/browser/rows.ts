/*
 * What the folder browser shows for one listing: which files are arriving (and
 * so shown in the waiting card instead of the list), each row's status, second
 * line and time, and how often to list again. Plain functions of their inputs,
 * the clock included, so that the view derives them only when those change.
 */
import type { PathStatus, WaitingBatch } from "../api/client";
import type { Entry, LocalState } from "../bridge/records";
import type { NotifyTarget } from "../dialogs/NotifyDialog";
import {
  applySendingMark,
  clientOfPath,
  deriveFileStatus,
  fileStatus,
  hasRecentMail,
  secondaryLine,
  toServerPath,
  type FileStatus,
} from "../status";
import { batchFiles } from "../activity/waiting";
import { once } from "../ui/once";
import { texts } from "../ui/texts";

/** One status request carries at most this many paths: the first files of the listing. */
export const STATUS_PATHS_MAX = 500;
/** A file counts as just added for this long after it was first listed or added. */
export const ARRIVING_MS = 90_000;
export const POLL_ARRIVING_MS = 1_500;
export const POLL_SENDING_MS = 3_000;
export const POLL_QUIET_MS = 30_000;

const sizeNumber = once(() => new Intl.NumberFormat("ca", { maximumFractionDigits: 1 }));
const clock = once(() => new Intl.DateTimeFormat("ca", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }));
const dayMonth = once(() => new Intl.DateTimeFormat("ca", { day: "numeric", month: "short" }));
const dayMonthYear = once(() => new Intl.DateTimeFormat("ca", { day: "numeric", month: "short", year: "numeric" }));

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${Math.trunc(bytes)} B`;
  const units = ["kB", "MB", "GB"];
  let unit = 0;
  let value = bytes / 1024;
  while (unit < units.length - 1 && value >= 1024) {
    value /= 1024;
    unit++;
  }
  return `${sizeNumber().format(value)} ${units[unit]}`;
}

/** The hour today, the day and month this year, else day, month and year; empty for a time that cannot be read. */
export function formatWhen(ms: number, now: number = Date.now()): string {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "";
  const today = new Date(now);
  if (date.getFullYear() !== today.getFullYear()) return dayMonthYear().format(date);
  if (date.getMonth() === today.getMonth() && date.getDate() === today.getDate()) return clock().format(date);
  return dayMonth().format(date);
}

export const entryElementId = (path: string) => "entry-" + encodeURIComponent(path);

/** A folder's badge, from the summary of what lies below it. */
export function directoryStatus(local: LocalState): FileStatus | null {
  switch (local.kind) {
    case "error":
      return fileStatus("syncError");
    case "conflict":
    case "downloading":
    case "uploading":
    case "queued":
    case "waitingUpload":
      return fileStatus(local.kind);
    default:
      return null;
  }
}

const segmentsOf = (path: string) => path.split("/").filter((part) => part !== "");

/** The first batch with files whose first file belongs to the client shown; only while client mail is on. */
export function clientBatch(
  waiting: readonly WaitingBatch[],
  path: string,
  clientMailEnabled: boolean | undefined,
): WaitingBatch | null {
  const client = segmentsOf(path)[0];
  if (clientMailEnabled !== true || client === undefined) return null;
  return (
    waiting.find((batch) => {
      const files = batchFiles(batch);
      return files.length > 0 && clientOfPath(String(files[0].path)) === client;
    }) ?? null
  );
}

/** The server-form paths of a batch's files, for comparing with the listing's paths. */
export function batchPathSet(batch: WaitingBatch | null): ReadonlySet<string> {
  return new Set(batchFiles(batch).map((file) => toServerPath(String(file.path))));
}

/** The paths asked for in one status request: files on disk, in listing order, the first 500. */
export function statusPaths(entries: readonly Entry[]): string[] {
  const paths: string[] = [];
  for (const entry of entries) {
    if (entry.isDir || entry.incoming) continue;
    paths.push(entry.path);
    if (paths.length === STATUS_PATHS_MAX) break;
  }
  return paths;
}

export interface ArrivingFile {
  path: string;
  status: FileStatus;
}

export interface FolderFacts {
  path: string;
  entries: readonly Entry[];
  statuses: ReadonlyMap<string, PathStatus>;
  clientMailEnabled: boolean | undefined;
  syncPaused: boolean;
  batch: WaitingBatch | null;
  firstSeen: ReadonlyMap<string, number>;
}

const sending = (kind: string) => kind === "uploading" || kind === "waitingUpload";
const parsed = (text: string | null | undefined) => (typeof text === "string" && text !== "" ? Date.parse(text) : NaN);

/** Files just added to a client folder and about to be announced: the waiting card shows them. */
export function arrivingFiles(facts: FolderFacts, now: number): ArrivingFile[] {
  if (facts.syncPaused || facts.clientMailEnabled !== true || segmentsOf(facts.path).length === 0) return [];
  const inBatch = batchPathSet(facts.batch);
  const arriving: ArrivingFile[] = [];
  for (const entry of facts.entries) {
    if (entry.isDir || entry.incoming || inBatch.has(toServerPath(entry.path))) continue;
    const known = facts.statuses.get(entry.path);
    let recent: boolean;
    if (known) {
      const notification = known.notification && typeof known.notification === "object" ? known.notification : null;
      const addedAt = parsed(known.addedAt);
      recent = notification
        ? notification.state === "pending"
        : !Number.isNaN(addedAt) && now - addedAt < ARRIVING_MS;
    } else {
      const seen = facts.firstSeen.get(entry.path);
      recent = sending(entry.local.kind) || (seen !== undefined && now - seen < ARRIVING_MS);
    }
    if (!recent) continue;
    arriving.push({ path: entry.path, status: fileStatus(sending(entry.local.kind) ? "uploading" : "scheduled") });
  }
  return arriving;
}

export interface FolderRow {
  entry: Entry;
  /** What the web API knows of the file, if anything. */
  known: PathStatus | undefined;
  status: FileStatus | null;
  notifyTarget: NotifyTarget | null;
}

/** The status of one listed item and, when the user may notify its client by hand, the target. */
export function rowStatus(
  entry: Entry,
  known: PathStatus | undefined,
  facts: Pick<FolderFacts, "clientMailEnabled" | "syncPaused">,
  isMarked: (fileId: string | undefined) => boolean,
  now: number,
): { status: FileStatus | null; notifyTarget: NotifyTarget | null } {
  if (entry.isDir) return { status: directoryStatus(entry.local), notifyTarget: null };
  if (!entry.incoming && !known && facts.syncPaused) return { status: fileStatus("syncPaused"), notifyTarget: null };
  const derived = deriveFileStatus(
    entry.local,
    {
      action: "added",
      // A file the web API does not know yet is taken as a client's file.
      workspaceId: known ? known.workspaceId : "pending",
      notification: known?.notification,
      recipients: known?.emails,
      addedAt: known?.addedAt,
    },
    known ? facts.clientMailEnabled : undefined,
    now,
  );
  const status = applySendingMark(derived, isMarked(known?.fileId));
  const workspaceId = known?.workspaceId;
  const notifyTarget =
    status.canNotify && known && typeof workspaceId === "string" && workspaceId !== ""
      ? { workspaceId, fileId: known.fileId, fileName: entry.name }
      : null;
  return { status, notifyTarget };
}

/** The rows of the list: every entry that neither the batch nor the arriving files show. */
export function folderRows(
  facts: FolderFacts,
  arrivingPaths: ReadonlySet<string>,
  isMarked: (fileId: string | undefined) => boolean,
  now: number,
): FolderRow[] {
  const inBatch = batchPathSet(facts.batch);
  const rows: FolderRow[] = [];
  for (const entry of facts.entries) {
    if (arrivingPaths.has(entry.path) || inBatch.has(toServerPath(entry.path))) continue;
    const known = entry.isDir ? undefined : facts.statuses.get(entry.path);
    const { status, notifyTarget } = rowStatus(entry, known, facts, isMarked, now);
    rows.push({ entry, known, status, notifyTarget });
  }
  return rows;
}

/**
 * A row's second line and time. Worked out only for the rows drawn, so that a
 * long folder does not format every size and date before it shows anything.
 */
export function rowLines(row: Pick<FolderRow, "entry" | "known">, now: number): { secondary: string; time: string } {
  const { entry, known } = row;
  let secondary = "";
  if (entry.incoming) secondary = texts.file.incoming;
  else if (!entry.isDir) secondary = secondaryLine([formatSize(entry.size), known?.addedBy]);
  const addedAt = parsed(known?.addedAt);
  const time = !Number.isNaN(addedAt) ? formatWhen(addedAt, now) : entry.modifiedMs !== 0 ? formatWhen(entry.modifiedMs, now) : "";
  return { secondary, time };
}

/** How often to list the folder again: fast while files arrive, faster while mail is on its way. */
export function pollInterval(arrivingCount: number, rows: readonly FolderRow[], statuses: ReadonlyMap<string, PathStatus>, now: number): number {
  if (arrivingCount > 0) return POLL_ARRIVING_MS;
  for (const row of rows) {
    const key = row.status?.key;
    if (key === "sending") return POLL_SENDING_MS;
    if (key === "sent" && hasRecentMail(statuses.get(row.entry.path), now)) return POLL_SENDING_MS;
  }
  return POLL_QUIET_MS;
}
