/*
 * The host's "shell:http_fetch" for tests that run in Node: a real HTTP request
 * on loopback, with the contract of the native service (see src/host/SHELL.md):
 * the same scope rule and failure texts, status and reason phrase as sent,
 * headers as [name, value] pairs in wire order, the body read to its end.
 *
 * The page is built with the web API's real address. A route table plays the
 * part of name resolution: addresses under a routed prefix go to the local
 * service instead. Nothing ever leaves the machine: an address that no route
 * covers and that is not localhost fails as an unreachable host would.
 */
import { request as httpRequest, type IncomingMessage } from "node:http";

export interface FetchArgs {
  method: string;
  url: string;
  headers: Array<[string, string]>;
  body: string | null;
}

export interface FetchAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: Array<[string, string]>;
  body: string;
}

/** A prefix of addresses (for example the page's configured web API address) and where it really is. */
export interface Route {
  from: string;
  to: string;
}

const inScope = (url: URL) => url.protocol === "https:" || (url.protocol === "http:" && url.hostname === "localhost");

function sendingFailed(url: string, cause: string): string {
  return `error sending request for url (${url}): ${cause}`;
}

function routed(url: string, routes: readonly Route[]): string | null {
  for (const { from, to } of routes) {
    if (url === from || url.startsWith(`${from}/`) || url.startsWith(`${from}?`)) return to + url.slice(from.length);
  }
  return null;
}

/** Performs one request as the host would; rejects with a plain text like the host's channel. */
export function loopbackFetch(args: FetchArgs, routes: readonly Route[] = []): Promise<FetchAnswer> {
  let asked: URL;
  try {
    asked = new URL(args.url);
  } catch {
    return Promise.reject(`url not allowed on the configured scope: ${args.url}`);
  }
  if (!inScope(asked)) return Promise.reject(`url not allowed on the configured scope: ${args.url}`);
  if (args.body !== null && (args.method === "GET" || args.method === "HEAD")) {
    return Promise.reject(`a ${args.method} request cannot have a body`);
  }
  const target = routed(args.url, routes) ?? (asked.hostname === "localhost" ? args.url : null);
  if (target === null) return Promise.reject(sendingFailed(args.url, `could not resolve host: ${asked.hostname}`));

  return new Promise((resolve, reject) => {
    const url = new URL(target);
    const body = args.body === null ? null : Buffer.from(args.body, "utf8");
    // The transport's own headers, as a real client adds them; the page's follow in its order.
    const headers: Array<[string, string]> = [["Host", asked.host], ...args.headers];
    if (body !== null) headers.push(["Content-Length", String(body.length)]);
    const req = httpRequest(
      {
        method: args.method,
        hostname: url.hostname,
        port: url.port,
        path: `${url.pathname}${url.search}`,
        // As a list, so that Node sends exactly these headers in this order.
        headers: headers.flat(),
        agent: false,
      },
      (res: IncomingMessage) => {
        const chunks: Buffer[] = [];
        res.on("data", (chunk: Buffer) => chunks.push(chunk));
        res.on("error", (error) => reject(sendingFailed(args.url, error.message)));
        res.on("end", () => {
          if (!res.complete) {
            reject(sendingFailed(args.url, "connection closed before the answer was complete"));
            return;
          }
          const raw = res.rawHeaders;
          const pairs: Array<[string, string]> = [];
          for (let i = 0; i + 1 < raw.length; i += 2) pairs.push([raw[i]!, raw[i + 1]!]);
          resolve({
            status: res.statusCode ?? 0,
            statusText: res.statusMessage ?? "",
            url: args.url,
            headers: pairs,
            body: new TextDecoder("utf-8").decode(Buffer.concat(chunks)),
          });
        });
      },
    );
    req.on("error", (error) => reject(sendingFailed(args.url, error.message)));
    if (body !== null) req.write(body);
    req.end();
  });
}
