/**
 * The web API client: the authenticated request that every screen uses, and
 * the catalogue of what the page sends and reads. Request bodies list their
 * keys in the order the web API documents them. Answers are checked only as far
 * as the page walks them: a list that is missing counts as empty, and list items
 * that are not objects are left out; the fields themselves are the screens'.
 */
import { apiBaseUrl } from "../config";
import { isRecord, type MovePlan } from "../bridge/records";
import { apiRequest, ApiError, isApiError } from "./request";
import { refusedAccessToken, SessionExpiredError, validAccessToken } from "./session";

export { apiBaseUrl };
export { ApiError, apiRequest, isApiError } from "./request";
export { SessionExpiredError } from "./session";

export interface ServerIdentity {
  deviceId: string;
  addresses?: string[] | null;
  folderId: string;
  folderLabel: string;
}

export interface DeviceEntry {
  _id: string;
  syncthingId: string;
}

export interface MailStatus {
  key: string;
  timestamp: string;
}

export interface MailRecord {
  statuses: MailStatus[];
}

export interface FileEvent {
  identifier: string;
  /** "added", "modified" or "deleted". */
  action: string;
  filePath: string;
  fileName: string;
  fileId: string;
  workspaceId?: string | null;
  createdAt: string;
  actorName?: string | null;
  notifications?: MailRecord[] | null;
}

export interface FileEventPage {
  items: FileEvent[];
  /** null on the last page; any other value means more events exist. */
  pagination: { nextPage: unknown };
}

export interface PathNotification {
  /** "pending", "notified" or "not_notified". */
  state: string;
  reason?: string | null;
  backlog?: boolean | null;
}

export interface PathStatus {
  workspaceId?: string | null;
  fileId: string;
  notification?: PathNotification | null;
  addedAt?: string | null;
  addedBy?: string | null;
  emails?: MailRecord[] | null;
}

export interface WaitingFile {
  fileId: string;
  path: string;
  addedBy?: string | null;
  addedAt?: string | null;
}

export interface WaitingBatch {
  workspaceId: string;
  dueAt: string;
  startedAt: string;
  pausedUntil?: string | null;
  files: WaitingFile[];
}

export interface Recipient {
  name: string;
  email: string;
}

export interface SendNowAnswer {
  /** "sent", "failed", "nothing", "notSent", or another value; null when the answer has none. */
  result: string | null;
  /** With "notSent": why; null when the answer has none. */
  reason: string | null;
}

export const NOT_REGISTERED = "Aquest ordinador no està registrat a Korvanel.";

export interface AuthedOptions {
  method?: string;
  body?: unknown;
}

/**
 * A request under the web API's address with the session's access token. A 401
 * ends the session, unless the pair was renewed by another request while this
 * one was on its way: the refusal was of a token that is no longer the
 * session's, so the request goes once more with the current one. A 403 is an
 * ordinary `ApiError`.
 */
export async function authedRequest(path: string, options: AuthedOptions = {}): Promise<unknown> {
  for (let attempt = 0; ; attempt++) {
    const token = await validAccessToken();
    try {
      return await apiRequest(`${apiBaseUrl}${path}`, { method: options.method, body: options.body, bearer: token });
    } catch (failure) {
      if (!isApiError(failure, 401)) throw failure;
      const renewedMeanwhile = await refusedAccessToken(token);
      if (!renewedMeanwhile || attempt > 0) throw new SessionExpiredError();
    }
  }
}

const records = <T>(value: unknown): T[] => (Array.isArray(value) ? (value.filter(isRecord) as T[]) : []);
const field = (answer: unknown, name: string): unknown => (isRecord(answer) ? answer[name] : undefined);
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

export async function getServerIdentity(): Promise<ServerIdentity> {
  const answer = await authedRequest("/devices/server-identity");
  if (!isRecord(answer)) throw new TypeError("answer to GET /devices/server-identity is not an object");
  return answer as unknown as ServerIdentity;
}

export async function claimDevice(syncthingId: string, name: string): Promise<void> {
  await authedRequest("/devices/claim", { method: "POST", body: { syncthingId, name } });
}

/**
 * Renames this computer's device record. The record's id comes from the web
 * API and goes into the path encoded, so that no id can point the request
 * at another path.
 */
export async function renameDevice(syncthingId: string, name: string): Promise<void> {
  const devices = records<DeviceEntry>(await authedRequest("/devices"));
  const entry = devices.find((device) => device.syncthingId === syncthingId);
  if (!entry || typeof entry._id !== "string") throw new ApiError(404, NOT_REGISTERED);
  await authedRequest(`/devices/${encodeURIComponent(entry._id)}`, { method: "PATCH", body: { name } });
}

export async function listFileEvents(page: number, limit: number): Promise<FileEventPage> {
  const query = new URLSearchParams([
    ["page", String(page)],
    ["limit", String(limit)],
  ]);
  const answer = await authedRequest(`/file-events?${query.toString()}`);
  const pagination = field(answer, "pagination");
  return {
    items: records<FileEvent>(field(answer, "items")),
    pagination: { nextPage: isRecord(pagination) && pagination.nextPage !== undefined ? pagination.nextPage : null },
  };
}

/** Mail to clients is on only when the web API says exactly true. */
export async function getClientMailSetting(): Promise<boolean> {
  const clientMail = field(await authedRequest("/settings"), "clientMail");
  return isRecord(clientMail) && clientMail.enabled === true;
}

/** Statuses by path, exactly as sent; a path the web API does not know has no entry. */
export async function getPathStatuses(paths: readonly string[]): Promise<Map<string, PathStatus>> {
  const statuses = new Map<string, PathStatus>();
  if (paths.length === 0) return statuses;
  const items = field(await authedRequest("/sync/status", { method: "POST", body: { paths: [...paths] } }), "items");
  if (isRecord(items)) {
    for (const [path, status] of Object.entries(items)) {
      if (isRecord(status)) statuses.set(path, status as unknown as PathStatus);
    }
  }
  return statuses;
}

export async function listWaitingBatches(): Promise<WaitingBatch[]> {
  return records<WaitingBatch>(field(await authedRequest("/sync/waiting"), "items"));
}

/** Tells the web API of moves before the host carries them out; nothing to tell, nothing sent. */
export async function recordMoves(moves: readonly MovePlan[]): Promise<void> {
  if (moves.length === 0) return;
  await authedRequest("/sync/moves", { method: "POST", body: { moves: [...moves] } });
}

export async function previewNotification(workspaceId: string, fileIds: readonly string[]): Promise<Recipient[]> {
  const answer = await authedRequest("/files/notify/preview", { method: "POST", body: { workspaceId, fileIds: [...fileIds] } });
  return records<Recipient>(field(answer, "recipients"));
}

export async function notifyClient(workspaceId: string, fileIds: readonly string[]): Promise<Recipient[]> {
  const answer = await authedRequest("/files/notify", { method: "POST", body: { workspaceId, fileIds: [...fileIds] } });
  return records<Recipient>(field(answer, "recipients"));
}

export async function sendWaitingNow(workspaceId: string): Promise<SendNowAnswer> {
  const answer = await authedRequest("/files/notify/pending", { method: "POST", body: { workspaceId } });
  return { result: textOrNull(field(answer, "result")), reason: textOrNull(field(answer, "reason")) };
}

export async function pauseWaitingBatch(workspaceId: string): Promise<void> {
  await authedRequest("/files/notify/pending/pause", { method: "POST", body: { workspaceId } });
}

export async function excludeFromWaitingBatch(workspaceId: string, fileIds: readonly string[]): Promise<void> {
  await authedRequest("/files/notify/pending/exclude", { method: "POST", body: { workspaceId, fileIds: [...fileIds] } });
}
