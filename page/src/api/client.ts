/**
 * The web API client: the authenticated request that every screen uses, and
 * the catalogue of what the page sends and reads. Request bodies list their
 * keys in the order the web API documents them. List answers are checked here,
 * once for every screen (answers.ts): a missing list fails the request, and an
 * item the screens could not read is left out.
 */
import { apiBaseUrl } from "../config";
import { isRecord, type MovePlan } from "../bridge/records";
import { itemsOf, listField, MalformedAnswerError, toFileEvent, toPathStatus, toRecipient, toWaitingBatch } from "./answers";
import { apiRequest, ApiError, isApiError } from "./request";
import { accessTokenToSend, afterRefusal } from "./session";
import type { FileEventPage, PathStatus, WaitingBatch, Recipient } from "./types";

export { apiBaseUrl };
export { ApiError, apiRequest, isApiError } from "./request";
export { SessionExpiredError } from "./session";
export { MalformedAnswerError } from "./answers";
export type { MailStatus, MailRecord, FileEvent, FileEventPage, PathNotification, PathStatus, WaitingFile, WaitingBatch, Recipient } from "./types";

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

/** How many times one request goes out at most while the stored pair keeps changing under it. */
const MAX_SENDS = 4;

/**
 * A request under the web API's address with the session's access token. A 401
 * does not end the session by itself: the web API's clock may run ahead of this
 * computer's, so a token the page still counts as valid can be expired there.
 * The refusal first renews the pair once (shared with any renewal under way)
 * and the request goes again; a pair renewed by another request meanwhile is
 * simply used. The session ends only when the renewal is refused, or when a
 * token renewed for this request is refused: whether it was renewed after a
 * refusal or before the first send because it had run out, the web API issued
 * it just now and no clock difference explains the refusal. A 403 is an
 * ordinary `ApiError`.
 */
export async function authedRequest(path: string, options: AuthedOptions = {}): Promise<unknown> {
  let renewed = false;
  for (let sends = 1; ; sends++) {
    const access = await accessTokenToSend();
    const token = access.token;
    if (access.renewed) renewed = true;
    try {
      return await apiRequest(`${apiBaseUrl}${path}`, { method: options.method, body: options.body, bearer: token });
    } catch (failure) {
      if (!isApiError(failure, 401)) throw failure;
      const next = await afterRefusal(token, { mayRenew: !renewed, lastTry: sends >= MAX_SENDS });
      // The pair kept changing under this request: the refusal is its own failure, and the live pair stays.
      if (next === "giveUp") throw failure;
      if (next === "renewed") renewed = true;
    }
  }
}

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
  const devices = await authedRequest("/devices");
  if (!Array.isArray(devices)) throw new MalformedAnswerError("GET /devices");
  const entry = devices.find((device): device is DeviceEntry => isRecord(device) && device.syncthingId === syncthingId);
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
    items: itemsOf(listField(answer, "items", "GET /file-events"), toFileEvent),
    // Only a null says that this was the last page.
    pagination: { nextPage: isRecord(pagination) ? pagination.nextPage : undefined },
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
  if (!isRecord(items)) throw new MalformedAnswerError("POST /sync/status");
  for (const [path, item] of Object.entries(items)) {
    const status = toPathStatus(item);
    if (status) statuses.set(path, status);
  }
  return statuses;
}

export async function listWaitingBatches(): Promise<WaitingBatch[]> {
  return itemsOf(listField(await authedRequest("/sync/waiting"), "items", "GET /sync/waiting"), toWaitingBatch);
}

/** Tells the web API of moves before the host carries them out; nothing to tell, nothing sent. */
export async function recordMoves(moves: readonly MovePlan[]): Promise<void> {
  if (moves.length === 0) return;
  await authedRequest("/sync/moves", { method: "POST", body: { moves: [...moves] } });
}

export async function previewNotification(workspaceId: string, fileIds: readonly string[]): Promise<Recipient[]> {
  const answer = await authedRequest("/files/notify/preview", { method: "POST", body: { workspaceId, fileIds: [...fileIds] } });
  return itemsOf(listField(answer, "recipients", "POST /files/notify/preview"), toRecipient);
}

export async function notifyClient(workspaceId: string, fileIds: readonly string[]): Promise<Recipient[]> {
  const answer = await authedRequest("/files/notify", { method: "POST", body: { workspaceId, fileIds: [...fileIds] } });
  return itemsOf(listField(answer, "recipients", "POST /files/notify"), toRecipient);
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
