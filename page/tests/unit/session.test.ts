import { describe, expect, it, vi } from "vitest";
import { getClientMailSetting } from "../../src/api/client";
import { ApiError } from "../../src/api/request";
import {
  ACCOUNT_SUSPENDED,
  hasSession,
  NO_TOKEN_PAIR,
  SessionExpiredError,
  signIn,
  signOut,
  WRONG_CREDENTIALS,
} from "../../src/api/session";
import { apiBaseUrl } from "../../src/config";
import type { Fault } from "../support/service";
import { storedPair } from "../support/service";
import { accessRunsOut, bearerOf, MINUTE, signedIn, stored, T0, until, withService } from "./api-helpers";

const ctx = withService();

const pair = (access: string, refresh: string) =>
  JSON.stringify({
    accessToken: { token: "at.stored", expiration: access },
    refreshToken: { token: "rt.stored", expiration: refresh },
  });
const PAST = "2026-12-16T09:00:00.000Z";
const FUTURE = "2026-12-17T10:00:00.000Z";

describe("session at start", () => {
  it.each<[string, string | null, boolean]>([
    ["nothing stored", null, false],
    ["a text that is not JSON", "{not json", false],
    ["JSON null", "null", false],
    ["JSON that is not a pair", '"at.only"', false],
    ["a pair without its refresh token", JSON.stringify({ accessToken: { token: "a", expiration: FUTURE } }), false],
    ["a pair whose tokens are not texts", JSON.stringify({ accessToken: { token: 1, expiration: FUTURE }, refreshToken: { token: 2, expiration: FUTURE } }), false],
    ["both tokens usable", pair(FUTURE, FUTURE), true],
    ["access expired, refresh usable", pair(PAST, FUTURE), true],
    ["access usable, refresh expired", pair(FUTURE, PAST), true],
    ["both expired", pair(PAST, PAST), false],
    ["expiries that are not times", pair("soon", "later"), false],
  ])("%s → %s, sending and clearing nothing", async (_name, text, session) => {
    ctx.keys.set(text);
    await expect(hasSession()).resolves.toBe(session);
    expect(ctx.fake.commands()).toEqual(["tokens_load"]);
    expect(ctx.keys.text()).toBe(text);
  });

  it("a keychain that cannot be read is the caller's failure", async () => {
    ctx.keys.failing("tokens_load", "load tokens: keychain is locked");
    await expect(hasSession()).rejects.toBe("load tokens: keychain is locked");
  });
});

describe("sign-in", () => {
  it("stores the service's pair as compact JSON, token by token", async () => {
    const { email, password } = ctx.svc.accounts.active;
    await signIn(email, password);
    const [login] = ctx.svc.requestsTo("POST /auth/login");
    expect(login!.rawBody).toBe(`{"email":"${email}","password":"${password}"}`);
    expect(login!.headers.authorization).toBeUndefined();
    const text = ctx.keys.text()!;
    expect(text).toMatch(/^\{"accessToken":\{"token":"[^"]+","expiration":"[^"]+"\},"refreshToken":\{"token":"[^"]+","expiration":"[^"]+"\}\}$/);
    expect(stored(ctx)!.accessToken.expiration).toBe(new Date(T0 + 15 * MINUTE).toISOString());
    // The stored access token is one the service accepts.
    await expect(getClientMailSetting()).resolves.toBe(true);
    expect(bearerOf(ctx.svc.requestsTo("GET /settings")[0]!)).toBe(stored(ctx)!.accessToken.token);
  });

  it("sends the password as given, blanks included", async () => {
    const { email, password } = ctx.svc.accounts.active;
    await expect(signIn(email, ` ${password} `)).rejects.toMatchObject({ status: 401 });
    expect(ctx.svc.requestsTo("POST /auth/login")[0]!.rawBody).toBe(`{"email":"${email}","password":" ${password} "}`);
  });

  type Refusal = [string, () => [string, string], Fault | null, (failure: unknown) => void];
  const apiError = (status: number, message: string, code?: string) => (failure: unknown) => {
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ status, message });
    expect((failure as ApiError).code).toBe(code);
  };
  const active = () => [ctx.svc.accounts.active.email, ctx.svc.accounts.active.password] as [string, string];
  it.each<Refusal>([
    ["a wrong password", () => [ctx.svc.accounts.active.email, "no"], null, apiError(401, WRONG_CREDENTIALS)],
    ["an unknown e-mail", () => ["ningu@example.test", "x"], null, apiError(401, WRONG_CREDENTIALS)],
    ["a suspended account", () => [ctx.svc.accounts.suspended.email, ctx.svc.accounts.suspended.password], null, apiError(403, ACCOUNT_SUSPENDED)],
    ["too many attempts", active, { status: 429, json: { message: "Massa intents", code: "RATE_LIMITED" } }, apiError(429, "Massa intents", "RATE_LIMITED")],
    ["a server failure", active, { status: 500 }, apiError(500, "Injected fault", "INJECTED")],
    ["an answer without a token object", active, { status: 200, json: { accessToken: { value: "at.x", expiresAt: FUTURE } } }, (f) => {
      expect(f).toBeInstanceOf(TypeError);
      expect((f as Error).message).toBe(NO_TOKEN_PAIR);
    }],
    ["an answer that is not JSON", active, { status: 200, body: "rt.secret" }, (f) => {
      expect(f).toBeInstanceOf(SyntaxError);
      expect((f as Error).message).not.toContain("secret");
    }],
    ["a dropped connection", active, { drop: true }, (f) => expect(f).toMatch(/^error sending request for url/)],
  ])("%s fails as such and stores nothing", async (_name, credentials, fault, check) => {
    ctx.keys.set(pair(PAST, PAST));
    if (fault) ctx.svc.fault("POST /auth/login", fault);
    const failure = await signIn(...credentials()).catch((e: unknown) => e);
    check(failure);
    expect(ctx.keys.text()).toBe(pair(PAST, PAST));
    expect(ctx.fake.commands()).not.toContain("tokens_save");
  });

  it("a pair the keychain will not take fails the sign-in with the host's text", async () => {
    ctx.keys.failing("tokens_save", "save tokens: keychain is locked");
    await expect(signIn(...active())).rejects.toBe("save tokens: keychain is locked");
    expect(ctx.keys.text()).toBeNull();
  });
});

describe("renewal", () => {
  type Outcome = {
    name: string;
    fault: Fault;
    cleared: boolean;
    failure: (failure: unknown) => void;
  };
  const OUTCOMES: Outcome[] = [
    { name: "401", fault: { status: 401, json: { message: "spent", code: "REFRESH_TOKEN_REUSED" } }, cleared: true, failure: (f) => expect(f).toBeInstanceOf(SessionExpiredError) },
    { name: "403", fault: { status: 403, json: { message: "suspended" } }, cleared: true, failure: (f) => expect(f).toBeInstanceOf(SessionExpiredError) },
    { name: "500", fault: { status: 500 }, cleared: false, failure: (f) => expect(f).toMatchObject({ name: "ApiError", status: 500, message: "Injected fault", code: "INJECTED" }) },
    { name: "a dropped connection", fault: { drop: true }, cleared: false, failure: (f) => expect(f).toMatch(`error sending request for url (${apiBaseUrl}/auth/refresh): `) },
    { name: "an answer without a token object", fault: { status: 200, json: { refreshToken: { value: "rt.x", expiresAt: FUTURE } } }, cleared: false, failure: (f) => expect(f).toEqual(new TypeError(NO_TOKEN_PAIR)) },
  ];

  it("a 200 replaces the whole pair and the request goes with the new access token", async () => {
    const old = JSON.parse(await signedIn(ctx));
    accessRunsOut();
    await expect(getClientMailSetting()).resolves.toBe(true);
    const [refresh] = ctx.svc.requestsTo("GET /auth/refresh");
    expect(bearerOf(refresh!)).toBe(old.refreshToken.token);
    const now = stored(ctx)!;
    expect(now.accessToken.token).not.toBe(old.accessToken.token);
    expect(now.refreshToken.token).not.toBe(old.refreshToken.token);
    expect(ctx.svc.requests.map((r) => [r.route, bearerOf(r)])).toEqual([
      ["GET /auth/refresh", old.refreshToken.token],
      ["GET /settings", now.accessToken.token],
    ]);
  });

  it.each(OUTCOMES)("refused or failed with $name", async ({ fault, cleared, failure }) => {
    const before = await signedIn(ctx);
    accessRunsOut();
    ctx.svc.fault("GET /auth/refresh", { ...fault, times: 1 });
    failure(await getClientMailSetting().catch((e: unknown) => e));
    expect(ctx.svc.requestsTo("GET /settings")).toHaveLength(0);
    expect(ctx.keys.text()).toBe(cleared ? null : before);

    // The next request: a cleared session sends nothing; a kept one tries the renewal again.
    const next = await getClientMailSetting().catch((e: unknown) => e);
    if (cleared) {
      expect(next).toBeInstanceOf(SessionExpiredError);
      expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(1);
    } else {
      expect(next).toBe(true);
      expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(2);
    }
  });

  it.each([
    ["exactly 30 s ahead counts as expired and is renewed", 30_000, 1],
    ["31 s ahead is sent unchanged", 31_000, 0],
  ])("an access token whose expiry lies %s", async (_name, ahead, refreshes) => {
    ctx.svc.setTokenLifetimes({ accessMs: 2 * MINUTE });
    const old = JSON.parse(await signedIn(ctx));
    vi.setSystemTime(T0 + 2 * MINUTE - ahead);
    await expect(getClientMailSetting()).resolves.toBe(true);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(refreshes);
    expect(bearerOf(ctx.svc.requestsTo("GET /settings")[0]!) === old.accessToken.token).toBe(refreshes === 0);
  });

  it.each<[string, number]>([
    ["a request that renewed it before sending", 1],
    ["requests that shared the renewal before sending", 2],
  ])("a 401 to the access token just renewed ends the session at once: %s", async (_name, together) => {
    await signedIn(ctx);
    accessRunsOut();
    ctx.svc.fault("GET /settings", { status: 401, json: { message: "Invalid token" }, times: 1 });
    const outcomes = await Promise.all(Array.from({ length: together }, () => getClientMailSetting().catch((e: unknown) => e)));
    // The one refused ends the session; one that went through before the refusal keeps its answer.
    expect(outcomes.filter((o) => o instanceof SessionExpiredError)).toHaveLength(1);
    expect(outcomes.filter((o) => o === true)).toHaveLength(together - 1);
    expect(ctx.keys.text()).toBeNull();
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(1);
    expect(ctx.svc.requestsTo("GET /settings")).toHaveLength(together);
  });

  it("an access expiry that is not a time renews; with the refresh expiry unreadable too, the session ends", async () => {
    const issued = ctx.svc.issueTokens();
    ctx.keys.set(storedPair({ ...issued, accessToken: { ...issued.accessToken, expiresAt: "soon" } }));
    await expect(getClientMailSetting()).resolves.toBe(true);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(1);

    ctx.keys.set(pair("soon", "later"));
    await expect(getClientMailSetting()).rejects.toBeInstanceOf(SessionExpiredError);
    expect(ctx.keys.text()).toBeNull();
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(1);
  });

  it("with both tokens expired the pair is cleared and nothing is sent", async () => {
    ctx.keys.set(pair(PAST, PAST));
    await expect(getClientMailSetting()).rejects.toBeInstanceOf(SessionExpiredError);
    expect(ctx.keys.text()).toBeNull();
    expect(ctx.svc.requests).toEqual([]);
  });

  it("with nothing stored nothing is sent and nothing cleared", async () => {
    await expect(getClientMailSetting()).rejects.toBeInstanceOf(SessionExpiredError);
    expect(ctx.fake.commands()).toEqual(["tokens_load"]);
  });

  it("a new pair the keychain will not take fails with the host's text and keeps the old one", async () => {
    const before = await signedIn(ctx);
    accessRunsOut();
    ctx.keys.failing("tokens_save", "save tokens: keychain is locked");
    await expect(getClientMailSetting()).rejects.toBe("save tokens: keychain is locked");
    expect(ctx.keys.text()).toBe(before);
  });

  it("a refused renewal whose clearing fails reports the keychain's text instead", async () => {
    await signedIn(ctx);
    accessRunsOut();
    ctx.svc.revokeSessions();
    ctx.keys.failing("tokens_clear", "delete tokens: keychain is locked");
    await expect(getClientMailSetting()).rejects.toBe("delete tokens: keychain is locked");
  });
});

describe("requests that start together", () => {
  it("three requests with an expired access token share one renewal, and the rotating service keeps the session", async () => {
    ctx.svc.setRotation({ rotate: true, reuseDetection: true });
    await signedIn(ctx);
    accessRunsOut();
    await expect(Promise.all([getClientMailSetting(), getClientMailSetting(), getClientMailSetting()])).resolves.toEqual([true, true, true]);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(1);
    const current = stored(ctx)!.accessToken.token;
    expect(ctx.svc.requestsTo("GET /settings").map(bearerOf)).toEqual([current, current, current]);
    // Still signed in: later requests go straight through, and the stored refresh token is the live one.
    vi.setSystemTime(T0 + 30 * MINUTE);
    await expect(getClientMailSetting()).resolves.toBe(true);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(2);
  });

  it("a request that read the old pair just before a renewal ended does not spend the old refresh token again", async () => {
    await signedIn(ctx);
    accessRunsOut();
    const release = ctx.keys.holdNextLoad();
    const late = getClientMailSetting();
    await expect(getClientMailSetting()).resolves.toBe(true);
    release();
    await expect(late).resolves.toBe(true);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(1);
    const current = stored(ctx)!.accessToken.token;
    expect(ctx.svc.requestsTo("GET /settings").map(bearerOf)).toEqual([current, current]);
  });

  it("requests that find a renewal under way wait for it and take its result, a failure included", async () => {
    const before = await signedIn(ctx);
    accessRunsOut();
    ctx.svc.fault("GET /auth/refresh", { hang: true, status: 503, times: 1 });
    const first = getClientMailSetting().catch((e: unknown) => e);
    await until(() => ctx.svc.hanging("GET /auth/refresh") === 1, "the renewal to reach the service");
    const others = [getClientMailSetting().catch((e: unknown) => e), getClientMailSetting().catch((e: unknown) => e)];
    await until(() => ctx.fake.commands().filter((c) => c === "tokens_load").length >= 4, "the other requests to read the pair");
    ctx.svc.release("GET /auth/refresh");
    const failures = await Promise.all([first, ...others]);
    for (const failure of failures) expect(failure).toMatchObject({ name: "ApiError", status: 503 });
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(1);
    expect(ctx.keys.text()).toBe(before);
    // Once it has failed, the next request renews again, and succeeds.
    await expect(getClientMailSetting()).resolves.toBe(true);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(2);
  });
});

describe("sign-out", () => {
  it("renews an expired access token, ends the session on the service with it, then clears the pair", async () => {
    await signedIn(ctx);
    accessRunsOut();
    await signOut();
    const renewed = JSON.parse(ctx.fake.calls.find((c) => c.command === "tokens_save")!.args.json as string);
    expect(ctx.fake.commands()).toEqual(["tokens_load", "tokens_load", "shell:http_fetch", "tokens_save", "shell:http_fetch", "tokens_clear"]);
    expect(ctx.svc.requests.map((r) => [r.method, r.path, bearerOf(r), r.rawBody])).toEqual([
      ["GET", "/auth/refresh", expect.any(String), ""],
      ["DELETE", "/auth/logout", renewed.accessToken.token, ""],
    ]);
    expect(ctx.keys.text()).toBeNull();
    // The service ended the session too: the renewed token no longer works.
    ctx.keys.set(storedPair({ accessToken: { value: renewed.accessToken.token, expiresAt: FUTURE }, refreshToken: { value: "rt.x", expiresAt: FUTURE } }));
    await expect(getClientMailSetting()).rejects.toBeInstanceOf(SessionExpiredError);
  });

  it.each<[string, Fault]>([
    ["a server failure", { status: 500 }],
    ["a dropped connection", { drop: true }],
    ["an expired session", { status: 401 }],
  ])("ignores %s of the service's sign-out and still clears the pair", async (_name, fault) => {
    await signedIn(ctx);
    ctx.svc.fault("DELETE /auth/logout", fault);
    await expect(signOut()).resolves.toBeUndefined();
    expect(ctx.svc.requestsTo("DELETE /auth/logout")).toHaveLength(1);
    expect(ctx.keys.text()).toBeNull();
  });

  it("without a usable token sends nothing and still clears", async () => {
    ctx.keys.set(pair(PAST, PAST));
    await expect(signOut()).resolves.toBeUndefined();
    expect(ctx.svc.requests).toEqual([]);
    expect(ctx.keys.text()).toBeNull();
  });

  it("reports only a failure to clear the pair", async () => {
    await signedIn(ctx);
    ctx.keys.failing("tokens_clear", "delete tokens: keychain is locked");
    await expect(signOut()).rejects.toBe("delete tokens: keychain is locked");
  });
});
