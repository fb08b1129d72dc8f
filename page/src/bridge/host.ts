/**
 * The page's one road to the native side. The host injects `window.__KORVANEL__`
 * before any script of ours runs; everything here is a thin layer over it with
 * the argument keys fixed in one place.
 */
import {
  listOf,
  textItem,
  toEntry,
  toFolderStatus,
  toMovePlan,
  toOverview,
  type Entry,
  type FolderStatus,
  type MovePlan,
  type Overview,
} from "./records";
import { texts } from "../ui/texts";

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface KorvanelBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __KORVANEL__?: KorvanelBridge;
  }
}

/** Failure text when the page runs without a host (a plain browser tab). */
export const NO_HOST = "host bridge not available";

function bridge(): KorvanelBridge | null {
  const candidate = typeof window === "undefined" ? undefined : window.__KORVANEL__;
  return candidate && typeof candidate.invoke === "function" && typeof candidate.listen === "function"
    ? candidate
    : null;
}

/**
 * A host answer of the wrong shape. It is a fault between our two sides, not a
 * text for people, so it is an error object: screens that show host failures
 * as they came show their general text for it instead.
 */
export class UnexpectedAnswer extends Error {
  constructor(command: string) {
    super(`unexpected answer to ${command}`);
    this.name = "UnexpectedAnswer";
  }
}

/**
 * Turns any failure into the one text that the page logs. Host failures are
 * already plain texts; error objects become "Name: message" (the ordinary
 * conversion), and values that refuse conversion still give something readable.
 */
export function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof UnexpectedAnswer) return reason.message;
  try {
    return String(reason);
  } catch {
    return Object.prototype.toString.call(reason);
  }
}

/**
 * The text a screen shows for a failed host command: the host's own text as it
 * came, and the general text for anything else (an answer of the wrong shape, a
 * fault of the page), whose words are for developers.
 */
export function hostFailureText(reason: unknown): string {
  return typeof reason === "string" ? reason : texts.common.error;
}

/** Calls a host command; a failure rejects with the host's text, always a string. */
export async function callHost(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const host = bridge();
  if (!host) throw NO_HOST;
  try {
    return await host.invoke(command, args);
  } catch (reason) {
    throw failureText(reason);
  }
}

/**
 * Subscribes to a host event. The handler gets the whole `{event, payload}`
 * record. A handler that throws is reported as an uncaught page error instead of
 * unwinding into the host's emit call, where nobody would see it.
 */
export async function listenHost(event: string, handler: (event: HostEvent) => void): Promise<() => void> {
  const host = bridge();
  if (!host) throw NO_HOST;
  let unlisten: unknown;
  try {
    unlisten = await host.listen(event, (received) => {
      const record: HostEvent =
        typeof received === "object" && received !== null
          ? { event: String((received as HostEvent).event ?? event), payload: (received as HostEvent).payload }
          : { event, payload: undefined };
      try {
        handler(record);
      } catch (error) {
        reportUncaught(error);
      }
    });
  } catch (reason) {
    throw failureText(reason);
  }
  return () => {
    if (typeof unlisten === "function") {
      try {
        unlisten();
      } catch (error) {
        reportUncaught(error);
      }
    }
  };
}

function reportUncaught(error: unknown): void {
  if (typeof window !== "undefined" && typeof window.reportError === "function") window.reportError(error);
}

const unexpected = (command: string) => new UnexpectedAnswer(command);

/** A command whose failure reaches the caller; a malformed answer counts as a failure. */
async function passed<T>(command: string, args: Record<string, unknown>, read: (v: unknown) => T | null): Promise<T> {
  const answer = await callHost(command, args);
  const value = read(answer);
  if (value === null) throw unexpected(command);
  return value;
}

/** A command whose answer the page does not need; failures reach the caller. */
async function passedVoid(command: string, args: Record<string, unknown> = {}): Promise<void> {
  await callHost(command, args);
}

/** A command whose failure, and malformed answer, is swallowed: the answer is then nothing. */
async function ignored<T>(command: string, args: Record<string, unknown>, read: (v: unknown) => T | null): Promise<T | undefined> {
  try {
    return read(await callHost(command, args)) ?? undefined;
  } catch {
    return undefined;
  }
}

const anything = (): true => true;
const boolean = (v: unknown): boolean | null => (typeof v === "boolean" ? v : null);
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const textOrNull = (v: unknown): string | null | undefined =>
  typeof v === "string" ? v : v === null || v === undefined ? undefined : null;
const count = (v: unknown): number | null => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : null);

// Page lifecycle and window (failures ignored).

export async function uiReady(): Promise<void> {
  await ignored("ui_ready", {}, anything);
}

export async function uiLog(level: "warn" | "error", message: string): Promise<void> {
  await ignored("ui_log", { level, message }, anything);
}

export async function setUiBusy(busy: boolean): Promise<void> {
  await ignored("set_ui_busy", { busy }, anything);
}

export function windowVisible(): Promise<boolean | undefined> {
  return ignored("window_visible", {}, boolean);
}

export async function uiActivity(): Promise<void> {
  await ignored("ui_activity", {}, anything);
}

// Session tokens (failures passed).

/** The stored token text, or null when none is stored. */
export async function tokensLoad(): Promise<string | null> {
  const answer = await callHost("tokens_load", {});
  const value = textOrNull(answer);
  if (value === null) throw unexpected("tokens_load");
  return value ?? null;
}

export function tokensSave(json: string): Promise<void> {
  return passedVoid("tokens_save", { json });
}

export function tokensClear(): Promise<void> {
  return passedVoid("tokens_clear");
}

// Sync engine (failures passed).

export function stEnsureRunning(): Promise<void> {
  return passedVoid("st_ensure_running");
}

export function stMyId(): Promise<string> {
  return passed("st_my_id", {}, text);
}

export function stSetDeviceName(name: string): Promise<void> {
  return passedVoid("st_set_device_name", { name });
}

/** The server's device always goes in as "Korvanel"; a server identity without addresses sends an empty list. */
export function stAddServerDevice(
  deviceId: string,
  addresses?: readonly unknown[] | null,
  name = "Korvanel",
): Promise<void> {
  const list = Array.isArray(addresses) ? addresses.filter((a): a is string => typeof a === "string") : [];
  return passedVoid("st_add_server_device", { deviceId, name, addresses: list });
}

export function stUpsertFolder(folderId: string, label: string, path: string, serverDeviceId: string): Promise<void> {
  return passedVoid("st_upsert_folder", { folderId, label, path, serverDeviceId });
}

export function stSetFolderPaused(folderId: string, paused: boolean): Promise<void> {
  return passedVoid("st_set_folder_paused", { folderId, paused });
}

export function stRemoveFolder(folderId: string): Promise<void> {
  return passedVoid("st_remove_folder", { folderId });
}

export function stGetIgnores(folderId: string): Promise<string[]> {
  return passed("st_get_ignores", { folderId }, (v) => listOf(v, textItem));
}

export function stSetIgnores(folderId: string, patterns: readonly string[]): Promise<void> {
  return passedVoid("st_set_ignores", { folderId, patterns: [...patterns] });
}

export function stFolderStatus(folderId: string): Promise<FolderStatus> {
  return passed("st_folder_status", { folderId }, toFolderStatus);
}

export function stSetFolderPath(folderId: string, path: string): Promise<void> {
  return passedVoid("st_set_folder_path", { folderId, path });
}

export function stOpenGui(): Promise<void> {
  return passedVoid("st_open_gui");
}

export function syncOverview(): Promise<Overview | undefined> {
  return ignored("sync_overview", {}, toOverview);
}

export function syncTogglePause(): Promise<void> {
  return passedVoid("sync_toggle_pause");
}

// Synced-folder browser (failures passed).

export function listFolder(path: string): Promise<Entry[]> {
  return passed("list_folder", { path }, (v) => listOf(v, toEntry));
}

export function importFiles(into: string, sources: readonly string[]): Promise<string[]> {
  return passed("import_files", { into, sources: [...sources] }, (v) => listOf(v, textItem));
}

export function planMoves(paths: readonly string[], into: string): Promise<MovePlan[]> {
  return passed("plan_moves", { paths: [...paths], into }, (v) => listOf(v, toMovePlan));
}

/** The plan goes back exactly as `plan_moves` gave it. */
export function executeMoves(plan: readonly MovePlan[]): Promise<number> {
  return passed("execute_moves", { plan: [...plan] }, count);
}

export function deleteSyncedFiles(paths: readonly string[]): Promise<number> {
  return passed("delete_synced_files", { paths: [...paths] }, count);
}

/** No path means the synced folder itself; the key is always sent, as null. */
export function openSyncFolder(path?: string | null): Promise<void> {
  return passedVoid("open_sync_folder", { path: path ?? null });
}

export function openSyncedFile(path: string): Promise<void> {
  return passedVoid("open_synced_file", { path });
}

export function revealSyncedFile(path: string): Promise<void> {
  return passedVoid("reveal_synced_file", { path });
}
