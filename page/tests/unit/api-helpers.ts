import { act } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, expect, vi } from "vitest";
import { signIn } from "../../src/api/session";
import { SYNC_RELOAD_DELAYS_MS } from "../../src/bridge/hooks";
import { fetchThrough, keychain, startLocalService, type Keychain, type LocalService } from "../support/service";
import { installHost, removeHost, type FakeHost } from "./helpers";

export interface ServiceContext {
  svc: LocalService;
  fake: FakeHost;
  keys: Keychain;
}

/** A moment the tests put the page's (and so the service's) clock at. */
export const T0 = Date.parse("2026-12-16T10:00:00.000Z");
export const MINUTE = 60_000;

/**
 * One web API stand-in for the file, back to its seeded state before each test,
 * behind a fresh fake host whose HTTP fetch goes over loopback to it and whose
 * token commands keep one text, as the keychain does. Only Date is faked: the
 * page judges expiry by Date.now(), and the service's clock follows it.
 */
export function withService(): ServiceContext {
  const ctx = {} as ServiceContext;
  beforeAll(async () => {
    ctx.svc = await startLocalService();
  });
  afterAll(async () => {
    await ctx.svc?.stop();
  });
  let ownFetch: { mock: { calls: unknown[] } } | null = null;
  beforeEach(async () => {
    // The page reaches the web API only through the host; a connection of its own would be a fault.
    ownFetch = typeof globalThis.fetch === "function" ? vi.spyOn(globalThis, "fetch") : null;
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(T0);
    await ctx.svc.reset();
    ctx.fake = installHost();
    fetchThrough(ctx.fake, ctx.svc);
    ctx.keys = keychain(ctx.fake);
  });
  afterEach(() => {
    expect(ownFetch?.mock.calls ?? []).toEqual([]);
    ctx.svc.release();
    vi.useRealTimers();
    removeHost();
  });
  return ctx;
}

/**
 * Moves the page's clock (and so the service's) to where an access token
 * issued at T0 with the service's default lifetime counts as expired for the
 * page, 10 s before the service would refuse it.
 */
export const accessRunsOut = () => vi.setSystemTime(T0 + 15 * MINUTE - 10_000);

/** Signs the seeded account in at the current time, then forgets the calls and requests that took. */
export async function signedIn(ctx: ServiceContext): Promise<string> {
  await signIn(ctx.svc.accounts.active.email, ctx.svc.accounts.active.password);
  ctx.svc.clearRequests();
  ctx.fake.calls.length = 0;
  return ctx.keys.text()!;
}

export const stored = (ctx: ServiceContext) => JSON.parse(ctx.keys.text() ?? "null") as {
  accessToken: { token: string; expiration: string };
  refreshToken: { token: string; expiration: string };
} | null;

/** The bearer token a logged request carried. */
export const bearerOf = (request: { headers: Record<string, unknown> }) =>
  String(request.headers.authorization ?? "").replace(/^Bearer /, "");

/**
 * The runner's own timer and clock, taken when this module is read, before any test fakes
 * the page's: the waits below keep to real time whichever of the page's timers a test has put
 * on its own clock. (Testing Library's waitFor looks again on the global setInterval, so a test
 * that fakes it would leave waitFor looking only when the document changes.)
 */
const runner = { setTimeout: globalThis.setTimeout, now: performance.now.bind(performance) };

/** Sleeps on real time, whatever the page's clock. */
export const realSleep = (ms: number) => new Promise<void>((resolve) => runner.setTimeout(resolve, ms));

/** Waits, on real time, until a condition holds (requests travel over real sockets). */
export async function until(condition: () => boolean, what: string, timeoutMs = 5_000): Promise<void> {
  const start = runner.now();
  while (!condition()) {
    if (runner.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await realSleep(5);
  }
}

/**
 * Waits, on real time, until a condition on what is drawn holds. React draws what the answers
 * change on its own scheduler meanwhile, as in the page, with the act() environment off (as
 * Testing Library's waitFor does): act() scopes around the looks would outlive a test that timed
 * out mid-wait, and overlapping ones leave React's act queue unflushed for every later test.
 */
export async function untilDrawn(condition: () => boolean, what: string, timeoutMs = 4_000): Promise<void> {
  const environment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  const before = environment.IS_REACT_ACT_ENVIRONMENT;
  environment.IS_REACT_ACT_ENVIRONMENT = false;
  try {
    const start = runner.now();
    while (!condition()) {
      if (runner.now() - start > timeoutMs) throw new Error(`still waiting for ${what}`);
      await realSleep(10);
    }
  } finally {
    environment.IS_REACT_ACT_ENVIRONMENT = before;
  }
}

/** Lets answers in flight arrive and be drawn, on real time. */
export const settle = (ms = 50) => act(() => realSleep(ms));

/**
 * Puts the page's timers (polls, change reloads, retries, the page clock) on the test's clock,
 * its Date left where it stands: they fire when the test moves the clock on, never because the
 * machine was slow or fast. Requests still travel over real sockets, and the waits above keep
 * to real time. Not for a test whose service faults are delayed: the service in this process
 * would wait on the test's clock too.
 */
export function pageTimersOnTestClock(): void {
  const now = Date.now();
  vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  vi.setSystemTime(now);
}

/** The change reload after a "sync:changed" event. */
export const CHANGE_RELOAD_MS = SYNC_RELOAD_DELAYS_MS[0];

/** Moves the page's clock on by `ms` (see pageTimersOnTestClock), then lets what that started be answered and drawn. */
export async function advancePage(ms: number): Promise<void> {
  act(() => void vi.advanceTimersByTime(ms));
  await settle();
}
