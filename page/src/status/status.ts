/**
 * The delivery status of a file: derived at every drawing from the file's local
 * sync state, what the web API knows of it, the client-mail setting and the
 * clock. Never stored, never sent.
 */
import type { MailRecord, PathNotification, PathStatus } from "../api/client";
import { texts } from "../ui/texts";

export type StatusTone = "brand" | "progress" | "info" | "warning" | "danger" | "neutral";

export type FileStatusKey =
  | "syncError"
  | "conflict"
  | "noticeError"
  | "notNotified"
  | "noClient"
  | "downloading"
  | "uploading"
  | "queued"
  | "waitingUpload"
  | "scheduled"
  | "held"
  | "syncPaused"
  | "sending"
  | "sent"
  | "delivered"
  | "mailOff"
  | "backlog"
  | "synced"
  | "modified"
  | "deleted"
  | "ignored";

export interface FileStatus {
  key: FileStatusKey;
  tone: StatusTone;
  canNotify: boolean;
}

export interface StatusEntry {
  word: string;
  tone: StatusTone;
}

/** Each key's text and the tone every producer gives it. */
export const statusTable: Readonly<Record<FileStatusKey, StatusEntry>> = Object.freeze({
  syncError: { word: texts.file.syncError, tone: "danger" },
  conflict: { word: texts.file.conflict, tone: "warning" },
  noticeError: { word: texts.file.noticeError, tone: "danger" },
  notNotified: { word: texts.file.notNotified, tone: "warning" },
  noClient: { word: texts.file.noClient, tone: "warning" },
  downloading: { word: texts.file.downloading, tone: "progress" },
  uploading: { word: texts.file.uploading, tone: "progress" },
  queued: { word: texts.file.queued, tone: "neutral" },
  waitingUpload: { word: texts.file.waitingUpload, tone: "neutral" },
  scheduled: { word: texts.file.scheduled, tone: "info" },
  held: { word: texts.file.held, tone: "info" },
  syncPaused: { word: texts.file.syncPaused, tone: "warning" },
  sending: { word: texts.file.sending, tone: "info" },
  sent: { word: texts.file.sent, tone: "info" },
  delivered: { word: texts.file.delivered, tone: "brand" },
  mailOff: { word: texts.file.mailOff, tone: "neutral" },
  backlog: { word: texts.file.backlog, tone: "neutral" },
  synced: { word: texts.file.synced, tone: "neutral" },
  modified: { word: texts.file.modified, tone: "neutral" },
  deleted: { word: texts.file.deleted, tone: "neutral" },
  ignored: { word: texts.file.ignored, tone: "neutral" },
});

/** Keys of things under way: their badges pulse. */
export const inTransferKeys: ReadonlySet<FileStatusKey> = new Set<FileStatusKey>([
  "downloading",
  "uploading",
  "queued",
  "waitingUpload",
  "scheduled",
  "sending",
]);

/** Keys that draw no badge. */
export const noBadgeKeys: ReadonlySet<FileStatusKey> = new Set<FileStatusKey>(["synced"]);

/** A status of the given key in its table tone. */
export function fileStatus(key: FileStatusKey, canNotify = false): FileStatus {
  return { key, tone: statusTable[key].tone, canNotify };
}

export type LocalKind =
  | "synced"
  | "downloading"
  | "queued"
  | "uploading"
  | "waitingUpload"
  | "conflict"
  | "error"
  | "unknown"
  | "ignored";

export interface FileFacts {
  action?: string | null;
  workspaceId?: string | null;
  notification?: PathNotification | null;
  addedAt?: string | null;
  recipients?: readonly MailRecord[] | null;
}

export type RollUp = "none" | "error" | "delivered" | "sent" | "sending";

/** How long after being added a file without a known notification state still counts as about to be sent. */
export const SCHEDULED_GRACE_MS = 120_000;
/** A mail status younger than this makes lists poll faster. */
export const RECENT_MAIL_MS = 180_000;

const statusesOf = (record: MailRecord | null | undefined) =>
  record && Array.isArray(record.statuses) ? record.statuses.filter((s) => s !== null && typeof s === "object") : [];

function latestKey(record: MailRecord): string | undefined {
  const statuses = statusesOf(record);
  if (statuses.length === 0) return undefined;
  let latest = statuses[0];
  // Equal timestamps: the one listed later wins, hence ">=".
  for (const status of statuses.slice(1)) {
    if (String(status.timestamp) >= String(latest.timestamp)) latest = status;
  }
  return latest.key;
}

/** One word for the mail of all a file's recipients. Only each recipient's latest status counts. */
export function rollUpRecipients(recipients: readonly MailRecord[] | null | undefined): RollUp {
  if (!Array.isArray(recipients) || recipients.length === 0) return "none";
  const keys = recipients.map((record) => (record && typeof record === "object" ? latestKey(record) : undefined));
  if (keys.includes("error")) return "error";
  if (keys.every((key) => key === "delivered" || key === "opened")) return "delivered";
  if (keys.every((key) => key === "enqueued" || key === "sent" || key === "delivered" || key === "opened")) return "sent";
  return "sending";
}

const hasText = (value: unknown): value is string => typeof value === "string" && value !== "";

/**
 * The one status of a file. The rules are tried in order; the local sync state
 * outranks the web API's view, except for a notice error, which shows even
 * while the file is in transfer.
 */
export function deriveFileStatus(
  local: { kind: LocalKind | string },
  facts: FileFacts,
  clientMailEnabled: boolean | null | undefined,
  now: number = Date.now(),
): FileStatus {
  const added = facts.action === "added";
  const rollUp = rollUpRecipients(facts.recipients);
  const mailOff = clientMailEnabled === false;
  const notification = facts.notification && typeof facts.notification === "object" ? facts.notification : null;
  const state = notification?.state;

  switch (local.kind) {
    case "error":
      return fileStatus("syncError");
    case "conflict":
      return fileStatus("conflict");
  }
  if (facts.action === "deleted") return fileStatus("deleted");
  if (added && (rollUp === "error" || (state === "not_notified" && notification?.reason === "send_failed"))) {
    return fileStatus("noticeError", !mailOff && state === "not_notified");
  }
  switch (local.kind) {
    case "downloading":
    case "uploading":
    case "queued":
    case "waitingUpload":
    case "ignored":
      return fileStatus(local.kind);
  }
  if (!added) return fileStatus(facts.action === "modified" ? "modified" : "synced");
  if (!hasText(facts.workspaceId)) return fileStatus("noClient");

  if (rollUp === "delivered") return fileStatus("delivered");
  if (rollUp === "sent") return fileStatus("sent");
  if (rollUp === "sending") return fileStatus("sending");
  if (state === "pending") return fileStatus("scheduled");
  if (state === "notified") return fileStatus("sent");
  if (state === "not_notified") {
    if (notification?.backlog === true) return fileStatus("backlog");
    if (mailOff) return fileStatus("mailOff");
    return fileStatus("notNotified", true);
  }
  if (mailOff) return fileStatus("mailOff");
  if (!notification) return fileStatus("synced");
  const addedAt = hasText(facts.addedAt) ? Date.parse(facts.addedAt) : NaN;
  if (!Number.isNaN(addedAt) && now - addedAt < SCHEDULED_GRACE_MS) return fileStatus("scheduled");
  return fileStatus("notNotified", true);
}

const MARKABLE: ReadonlySet<FileStatusKey> = new Set<FileStatusKey>(["sent", "delivered", "scheduled", "sending"]);

/** A file with a live sending mark shows "sending" over the mail states; errors and transfers show through. */
export function applySendingMark(status: FileStatus, marked: boolean): FileStatus {
  return marked && MARKABLE.has(status.key) ? fileStatus("sending") : status;
}

/** Whether some recipient's mail changed within the last three minutes (a time in the future counts too). */
export function hasRecentMail(pathStatus: PathStatus | null | undefined, now: number = Date.now()): boolean {
  const records = pathStatus && Array.isArray(pathStatus.emails) ? pathStatus.emails : [];
  let last = 0;
  for (const record of records) {
    for (const status of statusesOf(record)) {
      const at = Date.parse(String(status.timestamp));
      if (Number.isNaN(at)) return false;
      if (at > last) last = at;
    }
  }
  return now - last < RECENT_MAIL_MS;
}
