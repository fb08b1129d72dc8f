/*
 * The local stand-in of the web API (tests/service at the top of the tree), run
 * in the test's own process, and the plumbing that lets the page reach it: the
 * fake host's "shell:http_fetch" becomes a real HTTP request to the service,
 * and its token commands keep the pair as the keychain would, as text.
 *
 * The page is built with the web API's real address; requests under it are
 * routed to the service's port, as name resolution would route them.
 */
import { dirname, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { apiBaseUrl } from "../../src/config";
import type { FakeHost } from "./fake-host.js";
import { loopbackFetch, type FetchArgs } from "./http-fetch";

export interface Account {
  email: string;
  password: string;
  name: string;
}

export interface AuthAnswer {
  accessToken: { value: string; expiresAt: string };
  refreshToken: { value: string; expiresAt: string };
}

export interface ServiceRequest {
  route: string;
  method: string;
  path: string;
  query: Record<string, string>;
  headers: Record<string, string | string[] | undefined>;
  rawBody: string;
  json: unknown;
  at: number;
  status: number | string | undefined;
}

export interface Fault {
  status?: number;
  body?: string;
  json?: unknown;
  statusText?: string;
  headers?: Record<string, string>;
  delayMs?: number;
  hang?: boolean;
  drop?: boolean;
  times?: number;
}

/** The part of the service's JS API that the page's tests use (tests/service/README.md has all of it). */
export interface LocalService {
  url: string;
  apiBaseUrl: string;
  port: number;
  accounts: { active: Account; suspended: Account };
  identity: { deviceId: string; addresses: string[]; folderId: string; folderLabel: string };
  clock: { now(): number; set(at: number | string): number; advance(ms: number): number; iso(ms?: number): string };
  requests: ServiceRequest[];
  setTokenLifetimes(lifetimes: { accessMs?: number; refreshMs?: number }): void;
  setRotation(rotation: { rotate?: boolean; reuseDetection?: boolean }): void;
  suspend(email: string, suspended: boolean): void;
  revokeSessions(email?: string): void;
  issueTokens(email?: string): AuthAnswer;
  addFile(path: string, options?: Record<string, unknown>): { event: Record<string, unknown>; status: Record<string, unknown> };
  setClientMail(enabled: unknown): void;
  state(): Record<string, unknown>;
  fault(route: string, fault: Fault): void;
  clearFault(route?: string): void;
  release(route?: string): number;
  hanging(route?: string): number;
  requestsTo(route: string): ServiceRequest[];
  clearRequests(): void;
  reset(): Promise<void>;
  stop(): Promise<void>;
}

const SERVICE_MODULE = pathToFileURL(resolve(dirname(fileURLToPath(import.meta.url)), "../../../tests/service/service.mjs")).href;

interface ServiceModule {
  startService(options: Record<string, unknown>): Promise<LocalService>;
  /** A valid Syncthing device ID made from a seed text. */
  deviceIdFromSeed(seed: string): string;
}

export const serviceModule = async (): Promise<ServiceModule> =>
  (await import(/* @vite-ignore */ SERVICE_MODULE)) as ServiceModule;

export async function startLocalService(options: { engine?: boolean } = {}): Promise<LocalService> {
  return (await serviceModule()).startService({ engine: false, ...options });
}

/** The fake host's HTTP fetch service goes over the wire to the local service. */
export function fetchThrough(fake: FakeHost, service: LocalService): void {
  const routes = [{ from: apiBaseUrl, to: service.apiBaseUrl }];
  fake.answer("shell:http_fetch", (args) => loopbackFetch(args as unknown as FetchArgs, routes));
}

export interface Keychain {
  /** The stored text, exactly as the page handed it over; null when none. */
  text(): string | null;
  set(text: string | null): void;
  /** Makes the next calls of one token command fail with this text (null: answer normally again). */
  failing(command: "tokens_load" | "tokens_save" | "tokens_clear", text: string | null): void;
  /**
   * The next read answers with what is stored now, but only once the returned
   * function is called: an answer that reaches the page after others have moved on.
   */
  holdNextLoad(): () => void;
}

/** The host's token commands over one stored text, as the keychain keeps it. */
export function keychain(fake: FakeHost, initial: string | null = null): Keychain {
  let stored = initial;
  const failures = new Map<string, string>();
  const guard = (command: string) => {
    const failure = failures.get(command);
    if (failure !== undefined) throw failure;
  };
  let held: Promise<void> | null = null;
  fake.answer("tokens_load", () => {
    guard("tokens_load");
    const answer = stored;
    if (!held) return answer;
    const wait = held;
    held = null;
    return wait.then(() => answer);
  });
  fake.answer("tokens_save", (args) => {
    guard("tokens_save");
    stored = String(args.json);
    return null;
  });
  fake.answer("tokens_clear", () => {
    guard("tokens_clear");
    stored = null;
    return null;
  });
  return {
    text: () => stored,
    set: (text) => {
      stored = text;
    },
    failing: (command, text) => {
      if (text === null) failures.delete(command);
      else failures.set(command, text);
    },
    holdNextLoad: () => {
      let release!: () => void;
      held = new Promise((resolve) => (release = resolve));
      return release;
    },
  };
}

/** The stored form of a pair the service issued. */
export const storedPair = (answer: AuthAnswer): string =>
  JSON.stringify({
    accessToken: { token: answer.accessToken.value, expiration: answer.accessToken.expiresAt },
    refreshToken: { token: answer.refreshToken.value, expiration: answer.refreshToken.expiresAt },
  });
