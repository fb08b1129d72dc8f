/**
 * One request to the web API, carried by the host's HTTP fetch service: the
 * page's content-security policy lets it open no connection of its own. This
 * layer knows nothing of sessions; it builds the request, and turns the answer
 * into a value or a failure.
 */
import { isRecord } from "../bridge/records";
import { httpFetch, type HeaderList } from "../host/shell";

/** A status outside 200 to 299, or one of the page's own refusals shaped like one. */
export class ApiError extends Error {
  readonly status: number;
  /** Only present when the web API's error body carried one. */
  declare readonly code?: string;

  constructor(status: number, message: string, code?: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    if (code !== undefined) this.code = code;
  }
}

export const isApiError = (failure: unknown, status?: number): failure is ApiError =>
  failure instanceof ApiError && (status === undefined || failure.status === status);

export interface RequestOptions {
  method?: string;
  /** The token to send as "Authorization: Bearer …"; no header when absent. */
  bearer?: string;
  /** Any JSON value; sent as JSON text with "Content-Type: application/json". No body when absent. */
  body?: unknown;
}

/**
 * Sends one request and reads its answer. An empty 2xx answer gives undefined;
 * any other 2xx answer must be JSON. Failures: the host's own text when the
 * request did not go through, `ApiError` for any other status, and a fixed
 * parse failure that names the path but never quotes the answer, because the
 * answers of the session requests carry tokens.
 */
export async function apiRequest(url: string, options: RequestOptions = {}): Promise<unknown> {
  const method = options.method ?? "GET";
  const headers: HeaderList = [];
  if (options.bearer !== undefined) headers.push(["Authorization", `Bearer ${options.bearer}`]);
  const hasBody = options.body !== undefined;
  if (hasBody) headers.push(["Content-Type", "application/json"]);

  const answer = await httpFetch({ method, url, headers, body: hasBody ? JSON.stringify(options.body) : null });

  if (answer.status < 200 || answer.status > 299) throw errorOf(answer.status, answer.statusText, answer.body);
  if (answer.body === "") return undefined;
  try {
    return JSON.parse(answer.body) as unknown;
  } catch {
    throw new SyntaxError(`answer to ${method} ${pathOf(url)} is not JSON`);
  }
}

/**
 * The failure for a refused request. The message is the web API's own when its
 * body says one, else the status text; HTTP/2 answers carry no status text, so
 * the status code stands in rather than leaving the message empty.
 */
function errorOf(status: number, statusText: string, body: string): ApiError {
  let message = statusText !== "" ? statusText : `HTTP ${status}`;
  let code: string | undefined;
  let parsed: unknown;
  try {
    parsed = body === "" ? undefined : JSON.parse(body);
  } catch {
    parsed = undefined;
  }
  if (isRecord(parsed)) {
    for (const field of ["message", "error_description", "error"]) {
      const value = parsed[field];
      if (value !== undefined && value !== null) {
        message = asText(value);
        break;
      }
    }
    if (typeof parsed.code === "string") code = parsed.code;
  }
  return new ApiError(status, message, code);
}

/** A message field that is not text (some services send a list of reasons) still gives one readable line. */
function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (Array.isArray(value)) return value.map(asText).join(", ");
  return JSON.stringify(value);
}

/** The address's path, without the query, for failure texts. */
function pathOf(url: string): string {
  try {
    return new URL(url).pathname;
  } catch {
    return "(invalid address)";
  }
}
