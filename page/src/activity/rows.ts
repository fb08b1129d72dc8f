/**
 * What Activity draws from its state: which paths it asks statuses for, which
 * events become rows, how they group by day, each row's status, and whether
 * the view should poll fast.
 */
import type { FileEvent, PathStatus, WaitingBatch } from "../api/client";
import {
  applySendingMark,
  deriveFileStatus,
  folderTrail,
  hasRecentMail,
  isMarkedSending,
  secondaryLine,
  toServerPath,
  type FileFacts,
  type FileStatus,
} from "../status";
import { texts } from "../ui/texts";
import { dayLabel } from "./format";
import { batchFiles } from "./waiting";

/** The status request never carries more paths than this. */
export const MAX_STATUS_PATHS = 500;

const isAdded = (event: FileEvent) => event.action === "added";

/**
 * The paths of the "added" events, each once, in the order of first
 * appearance, at most 500. Two spellings of one path (decomposed, backslashes)
 * count as one.
 */
export function statusRequestPaths(events: readonly FileEvent[]): string[] {
  const seen = new Set<string>();
  const paths: string[] = [];
  for (const event of events) {
    if (!isAdded(event) || typeof event.filePath !== "string") continue;
    const key = toServerPath(event.filePath);
    if (seen.has(key)) continue;
    seen.add(key);
    paths.push(event.filePath);
    if (paths.length === MAX_STATUS_PATHS) break;
  }
  return paths;
}

/** Statuses keyed by server-form path, so that a lookup finds them whichever spelling the event used. */
export type StatusMap = ReadonlyMap<string, PathStatus>;

export function toStatusMap(answer: ReadonlyMap<string, PathStatus>): StatusMap {
  const map = new Map<string, PathStatus>();
  for (const [path, status] of answer) map.set(toServerPath(path), status);
  return map;
}

export function pathStatusOf(event: FileEvent, statuses: StatusMap): PathStatus | undefined {
  return isAdded(event) && typeof event.filePath === "string" ? statuses.get(toServerPath(event.filePath)) : undefined;
}

export function rowFacts(event: FileEvent, status: PathStatus | undefined): FileFacts {
  const emails = status && Array.isArray(status.emails) ? status.emails : null;
  return {
    action: event.action,
    workspaceId: status ? status.workspaceId ?? null : event.workspaceId ?? null,
    notification: status?.notification ?? null,
    addedAt: status?.addedAt ?? (isAdded(event) ? event.createdAt : null),
    recipients: emails ?? event.notifications ?? null,
  };
}

export function rowStatus(
  event: FileEvent,
  status: PathStatus | undefined,
  clientMailEnabled: boolean | null | undefined,
  now: number,
): FileStatus {
  const derived = deriveFileStatus({ kind: "unknown" }, rowFacts(event, status), clientMailEnabled, now);
  return applySendingMark(derived, isAdded(event) && isMarkedSending(event.fileId, now));
}

export function activitySecondary(event: FileEvent): string {
  const trail = typeof event.filePath === "string" ? folderTrail(event.filePath).join(" › ") : "";
  return secondaryLine([trail, event.actorName ?? texts.recents.system]);
}

export const activityRowId = (event: FileEvent): string => `row-${event.identifier}`;

export interface ActivityRow {
  event: FileEvent;
  day: string;
}

export interface ActivityGroup {
  day: string;
  rows: ActivityRow[];
}

/** The events that are rows: all but the "added" ones whose file stands in a shown batch card. */
export function activityRows(events: readonly FileEvent[], shownBatches: readonly WaitingBatch[], now: number): ActivityRow[] {
  const inCards = new Set(shownBatches.flatMap((batch) => batchFiles(batch).map((file) => file.fileId)));
  return events
    .filter((event) => !(isAdded(event) && inCards.has(event.fileId)))
    .map((event) => ({ event, day: dayLabel(event.createdAt, now) }));
}

/** Runs of consecutive rows of the same day; a day that comes back later starts a new group. */
export function groupByDay(rows: readonly ActivityRow[]): ActivityGroup[] {
  const groups: ActivityGroup[] = [];
  for (const row of rows) {
    const last = groups.at(-1);
    if (last && last.day === row.day) last.rows.push(row);
    else groups.push({ day: row.day, rows: [row] });
  }
  return groups;
}

/** Something was sent a moment ago or is being sent: the view polls fast. */
export function isFresh(events: readonly FileEvent[], statuses: StatusMap, now: number): boolean {
  return events.some(
    (event) => isAdded(event) && (isMarkedSending(event.fileId, now) || hasRecentMail(pathStatusOf(event, statuses), now)),
  );
}

export const ACTIVITY_FRESH_POLL_MS = 3_000;
export const ACTIVITY_POLL_MS = 30_000;
export const ACTIVITY_PAGE_SIZE = 100;
