/**
 * Services of the desktop shell itself (not commands of the program): they travel
 * over the same channel as the program's commands under names beginning with
 * "shell:". SHELL.md beside this file lists the argument and answer shapes.
 */
import { callHost, listenHost, UnexpectedAnswer, type HostEvent } from "../bridge/host";
import { isRecord } from "../bridge/records";

export type HeaderList = Array<[string, string]>;

export interface HttpRequest {
  method: string;
  url: string;
  headers: HeaderList;
  /** UTF-8 text of the body, or null for none. */
  body: string | null;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  /** The final address after redirects. */
  url: string;
  headers: HeaderList;
  body: string;
}

const unexpected = (service: string) => new UnexpectedAnswer(service);

function headerList(value: unknown): HeaderList {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (pair): pair is [string, string] =>
      Array.isArray(pair) && pair.length === 2 && typeof pair[0] === "string" && typeof pair[1] === "string",
  );
}

export async function httpFetch(request: HttpRequest): Promise<HttpResponse> {
  const answer = await callHost("shell:http_fetch", {
    method: request.method,
    url: request.url,
    headers: request.headers,
    body: request.body,
  });
  if (!isRecord(answer) || typeof answer.status !== "number") throw unexpected("shell:http_fetch");
  return {
    status: answer.status,
    statusText: typeof answer.statusText === "string" ? answer.statusText : "",
    url: typeof answer.url === "string" ? answer.url : request.url,
    headers: headerList(answer.headers),
    body: typeof answer.body === "string" ? answer.body : "",
  };
}

async function textAnswer(service: string, args: Record<string, unknown> = {}): Promise<string> {
  const answer = await callHost(service, args);
  if (typeof answer !== "string") throw unexpected(service);
  return answer;
}

async function textOrNullAnswer(service: string, args: Record<string, unknown> = {}): Promise<string | null> {
  const answer = await callHost(service, args);
  if (answer === null || answer === undefined) return null;
  if (typeof answer !== "string") throw unexpected(service);
  return answer;
}

export const documentsDir = (): Promise<string> => textAnswer("shell:documents_dir");
export const pathJoin = (...parts: string[]): Promise<string> => textAnswer("shell:path_join", { parts });
/** The computer's host name, or null when the system has none to give. */
export const hostname = (): Promise<string | null> => textOrNullAnswer("shell:hostname");
export const osVersion = (): Promise<string> => textAnswer("shell:os_version");
/** One folder, folders only; null when the user closes the picker without a choice. */
export const pickFolder = (defaultPath: string | null): Promise<string | null> =>
  textOrNullAnswer("shell:pick_folder", { defaultPath });
export const appVersion = (): Promise<string> => textAnswer("shell:app_version");

export async function autostartIsEnabled(): Promise<boolean> {
  const answer = await callHost("shell:autostart_is_enabled");
  if (typeof answer !== "boolean") throw unexpected("shell:autostart_is_enabled");
  return answer;
}

export async function autostartEnable(): Promise<void> {
  await callHost("shell:autostart_enable");
}

export async function autostartDisable(): Promise<void> {
  await callHost("shell:autostart_disable");
}

/** Ends the application; the host stops the engine on the way out, so no answer is expected. */
export async function exitApp(code = 0): Promise<void> {
  await callHost("shell:exit", { code });
}

export async function startDragging(): Promise<void> {
  await callHost("shell:start_dragging");
}

export async function toggleMaximize(): Promise<void> {
  await callHost("shell:toggle_maximize");
}

/** Events of files dragged over and dropped on the window. */
export const DRAG_ENTER_EVENT = "shell:drag-enter";
export const DRAG_OVER_EVENT = "shell:drag-over";
export const FILE_DROP_EVENT = "shell:file-drop";
export const DRAG_LEAVE_EVENT = "shell:drag-leave";

/** The absolute paths carried by a drag event; anything malformed gives none. */
export function dropPaths(event: HostEvent): string[] {
  const payload = event.payload;
  if (!isRecord(payload) || !Array.isArray(payload.paths)) return [];
  return payload.paths.filter((p): p is string => typeof p === "string" && p !== "");
}

export function listenFileDrops(handler: (paths: string[]) => void): Promise<() => void> {
  return listenHost(FILE_DROP_EVENT, (event) => handler(dropPaths(event)));
}
