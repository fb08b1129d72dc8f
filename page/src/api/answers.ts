/**
 * Checks on the web API's list answers, so that one malformed item costs its
 * own row and never the whole view. A list that is missing or is not a list
 * is a failure of the answer (the screen keeps what it showed and says the load
 * failed); an item whose fields do not have the types the screens read, or
 * whose path cannot lie inside the synced folder, is left out on its own.
 * Failures name the request but never quote the answer.
 */
import { isRecord } from "../bridge/records";
import { isSyncedTreePath } from "../status/paths";
import type {
  FileEvent,
  MailRecord,
  MailStatus,
  PathNotification,
  PathStatus,
  Recipient,
  WaitingBatch,
  WaitingFile,
} from "./types";

/** A 2xx answer without the list the page asked for. */
export class MalformedAnswerError extends Error {
  constructor(what: string) {
    super(`answer to ${what} holds no list`);
    this.name = "MalformedAnswerError";
  }
}

type Item = Record<string, unknown>;
/** What a field holds: `undefined` when it does not have the type read, else its value. */
type Check<T> = (value: unknown) => T | undefined;

const text: Check<string> = (value) => (typeof value === "string" ? value : undefined);
const flag: Check<boolean> = (value) => (typeof value === "boolean" ? value : undefined);
const treePath: Check<string> = (value) => (isSyncedTreePath(value) ? value : undefined);

/** An optional field: absent and null are fine (kept as null); any other value must pass `check`. */
const optional =
  <T>(check: Check<T>): Check<T | null> =>
  (value) =>
    value === undefined || value === null ? null : check(value);

/** The items of a list that pass `read`, in order. */
export const itemsOf = <T>(list: readonly unknown[], read: (item: unknown) => T | undefined): T[] =>
  list.map(read).filter((item): item is T => item !== undefined);

/** A list field of an answer; a missing or non-list one fails the answer. */
export function listField(answer: unknown, field: string, what: string): unknown[] {
  const list = isRecord(answer) ? answer[field] : undefined;
  if (!Array.isArray(list)) throw new MalformedAnswerError(what);
  return list;
}

/** A list nested in an item: its good entries; not a list at all makes the item unreadable. */
const listOf =
  <T>(read: (item: unknown) => T | undefined): Check<T[]> =>
  (value) =>
    Array.isArray(value) ? itemsOf(value, read) : undefined;

/** A nested list that reads as empty whenever it is not a list: left out, null, or of any other type. */
const listOrEmpty =
  <T>(read: (item: unknown) => T | undefined): Check<T[]> =>
  (value) =>
    Array.isArray(value) ? itemsOf(value, read) : [];

/**
 * A field that is only ever compared with known values: one of another type,
 * or none, is simply not one of them, and reads as null instead of costing the
 * whole item.
 */
const loose =
  <T>(check: Check<T>): Check<T | null> =>
  (value) =>
    check(value) ?? null;

/**
 * Reads an object with the given fields, each through its check; any field that
 * fails leaves the whole object out. Fields are copied in the order given, and
 * fields the page does not read are dropped.
 */
function shape<T>(fields: { [K in keyof T]-?: Check<T[K]> }): (item: unknown) => T | undefined {
  return (item) => {
    if (!isRecord(item)) return undefined;
    const out: Item = {};
    for (const [name, check] of Object.entries(fields) as Array<[string, Check<unknown>]>) {
      const value = check((item as Item)[name]);
      if (value === undefined) return undefined;
      out[name] = value;
    }
    return out as T;
  };
}

const mailStatus = shape<MailStatus>({ key: text, timestamp: text });
// A recipient whose statuses are not a list (the web API leaves them out until it has sent
// something) still counts, as a recipient with no status yet.
const mailRecord = shape<MailRecord>({ statuses: listOrEmpty(mailStatus) });
const mailRecords = optional(listOf(mailRecord));

// A state the page does not know (or none) still says that a notification exists, which decides the status.
const notification = shape<Required<PathNotification>>({
  state: loose(text),
  reason: loose(text),
  backlog: loose(flag),
});

/** An event's identifier keys its row; a number is taken as its decimal text. */
const identifier: Check<string> = (value) =>
  typeof value === "string" ? value : typeof value === "number" && Number.isFinite(value) ? String(value) : undefined;

export const toFileEvent = shape<Required<FileEvent>>({
  identifier,
  action: text,
  filePath: treePath,
  fileName: text,
  fileId: text,
  workspaceId: optional(text),
  createdAt: text,
  actorName: optional(text),
  notifications: mailRecords,
});

export const toPathStatus = shape<Required<PathStatus>>({
  workspaceId: optional(text),
  fileId: text,
  notification: optional(notification),
  addedAt: optional(text),
  addedBy: optional(text),
  emails: mailRecords,
});

const waitingFile = shape<Required<WaitingFile>>({
  fileId: text,
  path: treePath,
  addedBy: optional(text),
  addedAt: optional(text),
});

const batchShape = shape<Required<WaitingBatch>>({
  workspaceId: text,
  dueAt: text,
  startedAt: text,
  pausedUntil: optional(text),
  files: listOf(waitingFile),
});

/** A batch whose every file was left out has nothing left to show or send, and goes too. */
export function toWaitingBatch(item: unknown): WaitingBatch | undefined {
  const batch = batchShape(item);
  if (!batch) return undefined;
  const sent = isRecord(item) && Array.isArray(item.files) ? item.files.length : 0;
  return sent > 0 && batch.files.length === 0 ? undefined : batch;
}

/**
 * A recipient must have an address to be written to; one without a name still
 * shows, under its address alone.
 */
export function toRecipient(item: unknown): Recipient | undefined {
  if (!isRecord(item) || typeof item.email !== "string") return undefined;
  return { name: typeof item.name === "string" ? item.name : "", email: item.email };
}
