import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../../src/api/client";
import { ApiError, SessionExpiredError } from "../../src/api/client";
import { apiBaseUrl } from "../../src/config";
import { serviceModule } from "../support/service";
import { accessRunsOut, bearerOf, MINUTE, signedIn, stored, T0, until, withService } from "./api-helpers";

const ctx = withService();
let DEVICE = "";
beforeAll(async () => {
  DEVICE = (await serviceModule()).deviceIdFromSeed("portatil-anna");
});

/** What went over the wire, as the service logged it. */
const wire = () => ctx.svc.requests.map((r) => ({ method: r.method, path: r.path, query: r.query, body: r.rawBody }));

describe("authenticated requests", () => {
  beforeEach(async () => {
    await signedIn(ctx);
  });

  type Refusal = {
    name: string;
    /** Sets up why the web API refuses the stored access token. */
    given: () => void;
    /** The request's outcome: true (the setting), or the failure's class. */
    outcome: true | typeof SessionExpiredError | typeof ApiError;
    sends: number;
    refreshes: number;
    /** What stays stored: the pair renewed by the refusal, the pair from before, or nothing. */
    kept: "renewed" | "before" | null;
  };
  const REFUSALS: Refusal[] = [
    {
      name: "the web API's clock 16 minutes ahead: the token it counts as expired is renewed and the request goes again",
      given: () => ctx.svc.clock.advance(16 * MINUTE),
      outcome: true, sends: 2, refreshes: 1, kept: "renewed",
    },
    {
      name: "one 401 from a hiccup: renewed once, and the session stays",
      given: () => ctx.svc.fault("GET /settings", { status: 401, times: 1 }),
      outcome: true, sends: 2, refreshes: 1, kept: "renewed",
    },
    {
      name: "a revoked session: the renewal is refused, the pair cleared",
      given: () => ctx.svc.revokeSessions(),
      outcome: SessionExpiredError, sends: 1, refreshes: 1, kept: null,
    },
    {
      name: "the freshly renewed token refused as well: the pair is cleared",
      given: () => ctx.svc.fault("GET /settings", { status: 401, times: 2 }),
      outcome: SessionExpiredError, sends: 2, refreshes: 1, kept: null,
    },
    {
      name: "a renewal that fails on the server: its failure, and the pair stays for the next try",
      given: () => {
        ctx.svc.fault("GET /settings", { status: 401, times: 1 });
        ctx.svc.fault("GET /auth/refresh", { status: 502, times: 1 });
      },
      outcome: ApiError, sends: 1, refreshes: 1, kept: "before",
    },
  ];

  it.each(REFUSALS)("a 401 to the stored token — $name", async ({ given, outcome, sends, refreshes, kept }) => {
    const before = ctx.keys.text();
    given();
    const answer = await api.getClientMailSetting().catch((e: unknown) => e);
    if (outcome === true) expect(answer).toBe(true);
    else expect(answer).toBeInstanceOf(outcome);
    expect(ctx.svc.requestsTo("GET /settings")).toHaveLength(sends);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(refreshes);
    if (kept === null) expect(ctx.keys.text()).toBeNull();
    else if (kept === "before") expect(ctx.keys.text()).toBe(before);
    else {
      expect(ctx.keys.text()).not.toBe(before);
      expect(ctx.svc.requestsTo("GET /settings").map(bearerOf).at(-1)).toBe(stored(ctx)!.accessToken.token);
    }
  });

  it("with the web API's clock ahead, requests that are refused together share one renewal and the rotating service keeps the session", async () => {
    ctx.svc.setRotation({ rotate: true, reuseDetection: true });
    ctx.svc.clock.advance(16 * MINUTE);
    await expect(Promise.all([api.getClientMailSetting(), api.listWaitingBatches(), api.getClientMailSetting()])).resolves.toEqual([true, [], true]);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(1);
    // Fifteen minutes on, the renewed token runs out on the web API too, and is renewed the same way.
    vi.setSystemTime(Date.now() + 15 * MINUTE);
    await expect(api.getClientMailSetting()).resolves.toBe(true);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(2);
    expect(ctx.keys.text()).not.toBeNull();
  });

  it("a 403 is an ordinary failure and the session stays", async () => {
    const before = ctx.keys.text();
    ctx.svc.suspend(ctx.svc.accounts.active.email, true);
    const failure = await api.getClientMailSetting().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ status: 403, message: "Account suspended", code: "ACCOUNT_SUSPENDED" });
    expect(ctx.keys.text()).toBe(before);
  });

  it("a 401 to a token that another request has replaced meanwhile keeps the new pair and sends once more", async () => {
    const old = stored(ctx)!.accessToken.token;
    // The first request is held by the service and then refused, as if its token had been revoked on the way.
    ctx.svc.fault("GET /settings", { hang: true, status: 401, json: { message: "Invalid token", code: "UNAUTHORIZED" }, times: 1 });
    const held = api.getClientMailSetting();
    await until(() => ctx.svc.hanging("GET /settings") === 1, "the first request to reach the service");
    // Meanwhile the access token runs out and a second request renews the pair.
    accessRunsOut();
    await expect(api.getClientMailSetting()).resolves.toBe(true);
    const renewed = stored(ctx)!.accessToken.token;
    ctx.svc.release("GET /settings");
    await expect(held).resolves.toBe(true);
    expect(ctx.svc.requestsTo("GET /settings").map(bearerOf)).toEqual([old, renewed, renewed]);
    expect(stored(ctx)!.accessToken.token).toBe(renewed);
  });

  /**
   * One request held by the web API and refused with 401 each time, while other
   * requests renew the stored pair under it, once per refusal.
   */
  async function refusedWhileThePairChanges(renewals: number) {
    ctx.svc.fault("GET /settings", { hang: true, status: 401, times: renewals });
    const held = api.getClientMailSetting().catch((e: unknown) => e);
    for (let round = 1; round <= renewals; round++) {
      await until(() => ctx.svc.hanging("GET /settings") === 1, `send ${round} to reach the service`);
      vi.setSystemTime(T0 + round * 15 * MINUTE - 10_000);
      await api.listWaitingBatches();
      ctx.svc.release("GET /settings");
    }
    return held;
  }

  it("a resend refused while the pair was renewed again goes once more with the newest pair", async () => {
    const first = stored(ctx)!.accessToken.token;
    expect(await refusedWhileThePairChanges(2)).toBe(true);
    const bearers = ctx.svc.requestsTo("GET /settings").map(bearerOf);
    expect(bearers).toHaveLength(3);
    expect(bearers[0]).toBe(first);
    expect(bearers[2]).toBe(stored(ctx)!.accessToken.token);
    expect(new Set(bearers).size).toBe(3);
  });

  it("a pair that keeps changing under a request ends it with the refusal, never with a session error, and the pair stays", async () => {
    const failure = await refusedWhileThePairChanges(4);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ status: 401 });
    expect(ctx.svc.requestsTo("GET /settings")).toHaveLength(4);
    expect(ctx.keys.text()).not.toBeNull();
    await expect(api.getClientMailSetting()).resolves.toBe(true);
  });

  it("a second 401 after sending once more ends the session", async () => {
    ctx.svc.fault("GET /settings", { hang: true, status: 401, times: 1 });
    const held = api.getClientMailSetting().catch((e: unknown) => e);
    await until(() => ctx.svc.hanging("GET /settings") === 1, "the first request to reach the service");
    accessRunsOut();
    await api.listWaitingBatches();
    ctx.svc.revokeSessions();
    ctx.svc.release("GET /settings");
    expect(await held).toBeInstanceOf(SessionExpiredError);
    expect(ctx.svc.requestsTo("GET /settings")).toHaveLength(2);
    expect(ctx.keys.text()).toBeNull();
  });
});

describe("the catalogue", () => {
  beforeEach(async () => {
    await signedIn(ctx);
  });

  type Row = {
    name: string;
    /** Scenario the operation needs, set up through the service (its requests are then forgotten). */
    given?: () => Promise<string | void>;
    /** Called with what `given` set up (a file ID, a record ID). */
    call: (given: string) => Promise<unknown>;
    sent: (given: string) => Array<{ method: string; path: string; query?: Record<string, string>; body: string }>;
    answer?: (value: unknown) => void;
  };
  const A = "/Client A/2024/factura.pdf";
  const B = "/Client A/contracte.pdf";
  const fileOf = (path: string, options?: Record<string, unknown>) => async () => ctx.svc.addFile(path, options).status.fileId as string;

  const ROWS: Row[] = [
    {
      name: "getServerIdentity",
      call: () => api.getServerIdentity(),
      sent: () => [{ method: "GET", path: "/devices/server-identity", body: "" }],
      answer: (v) => expect(v).toEqual(ctx.svc.identity),
    },
    {
      name: "claimDevice",
      call: () => api.claimDevice(DEVICE, "Portàtil d’Anna"),
      sent: () => [{ method: "POST", path: "/devices/claim", body: `{"syncthingId":"${DEVICE}","name":"Portàtil d’Anna"}` }],
      answer: (v) => expect(v).toBeUndefined(),
    },
    {
      name: "renameDevice",
      given: async () => {
        await api.claimDevice(DEVICE, "vell");
        return (ctx.svc.state().devices as Array<{ _id: string }>)[0]!._id;
      },
      call: () => api.renameDevice(DEVICE, "nou"),
      sent: (id) => [
        { method: "GET", path: "/devices", body: "" },
        { method: "PATCH", path: `/devices/${id}`, body: '{"name":"nou"}' },
      ],
    },
    {
      name: "listFileEvents",
      given: fileOf(A),
      call: () => api.listFileEvents(1, 200),
      sent: () => [{ method: "GET", path: "/file-events", query: { page: "1", limit: "200" }, body: "" }],
      answer: (v) => expect(v).toMatchObject({ items: [{ action: "added", filePath: A }], pagination: { nextPage: null } }),
    },
    {
      name: "getClientMailSetting",
      call: () => api.getClientMailSetting(),
      sent: () => [{ method: "GET", path: "/settings", body: "" }],
      answer: (v) => expect(v).toBe(true),
    },
    {
      name: "getPathStatuses",
      given: fileOf(A),
      call: () => api.getPathStatuses([A, "/Client A/desconegut.pdf"]),
      sent: () => [{ method: "POST", path: "/sync/status", body: `{"paths":["${A}","/Client A/desconegut.pdf"]}` }],
      answer: (v) => {
        const map = v as Map<string, api.PathStatus>;
        expect([...map.keys()]).toEqual([A]);
        expect(map.get(A)).toMatchObject({ workspaceId: "Client A", fileId: expect.any(String) });
      },
    },
    {
      name: "listWaitingBatches",
      given: fileOf(A, { batch: true }),
      call: () => api.listWaitingBatches(),
      sent: () => [{ method: "GET", path: "/sync/waiting", body: "" }],
      answer: (v) => expect(v).toMatchObject([{ workspaceId: "Client A", files: [{ path: A }] }]),
    },
    {
      name: "recordMoves",
      given: fileOf(A),
      call: () => api.recordMoves([{ from: A, to: "/Client A/factura.pdf" }]),
      sent: () => [{ method: "POST", path: "/sync/moves", body: `{"moves":[{"from":"${A}","to":"/Client A/factura.pdf"}]}` }],
    },
    {
      name: "previewNotification",
      given: fileOf(B),
      call: (id) => api.previewNotification("Client A", [id]),
      sent: (id) => [{ method: "POST", path: "/files/notify/preview", body: `{"workspaceId":"Client A","fileIds":["${id}"]}` }],
      answer: (v) => expect(v).toEqual([expect.objectContaining({ name: expect.any(String), email: expect.any(String) }), expect.anything()]),
    },
    {
      name: "notifyClient",
      given: fileOf(B),
      call: (id) => api.notifyClient("Client A", [id]),
      sent: (id) => [{ method: "POST", path: "/files/notify", body: `{"workspaceId":"Client A","fileIds":["${id}"]}` }],
      answer: (v) => expect(v).toHaveLength(2),
    },
    {
      name: "sendWaitingNow",
      given: fileOf(A, { batch: true }),
      call: () => api.sendWaitingNow("Client A"),
      sent: () => [{ method: "POST", path: "/files/notify/pending", body: '{"workspaceId":"Client A"}' }],
      answer: (v) => expect(v).toEqual({ result: "sent", reason: null }),
    },
    {
      name: "pauseWaitingBatch",
      given: fileOf(A, { batch: true }),
      call: () => api.pauseWaitingBatch("Client A"),
      sent: () => [{ method: "POST", path: "/files/notify/pending/pause", body: '{"workspaceId":"Client A"}' }],
    },
    {
      name: "excludeFromWaitingBatch",
      given: fileOf(A, { batch: true }),
      call: (id) => api.excludeFromWaitingBatch("Client A", [id]),
      sent: (id) => [{ method: "POST", path: "/files/notify/pending/exclude", body: `{"workspaceId":"Client A","fileIds":["${id}"]}` }],
    },
  ];

  it.each(ROWS)("$name sends exactly its method, path, query and body", async ({ given, call, sent, answer }) => {
    const set = (await given?.()) ?? "";
    ctx.svc.clearRequests();
    ctx.fake.calls.length = 0;
    const value = await call(set);
    answer?.(value);
    expect(wire()).toEqual(sent(set).map((s) => ({ query: {}, ...s })));
    const token = stored(ctx)!.accessToken.token;
    for (const call of ctx.fake.calls.filter((c) => c.command === "shell:http_fetch")) {
      const { url, headers, body } = call.args as { url: string; headers: string[][]; body: string | null };
      expect(url.startsWith(`${apiBaseUrl}/`)).toBe(true);
      expect(headers).toEqual(body === null ? [["Authorization", `Bearer ${token}`]] : [["Authorization", `Bearer ${token}`], ["Content-Type", "application/json"]]);
    }
  });

  it("asks for events with page and limit in that order", async () => {
    await api.listFileEvents(2, 300);
    expect(ctx.fake.calls.find((c) => c.command === "shell:http_fetch")!.args.url).toBe(`${apiBaseUrl}/file-events?page=2&limit=300`);
  });

  it.each([
    ["getPathStatuses", () => api.getPathStatuses([]), new Map()],
    ["recordMoves", () => api.recordMoves([]), undefined],
  ])("%s with an empty list sends nothing at all", async (_name, call, value) => {
    await expect(call()).resolves.toEqual(value);
    expect(ctx.fake.calls).toEqual([]);
  });

  it("renameDevice for a computer the service does not list fails with the not-registered text and sends no change", async () => {
    await api.claimDevice((await serviceModule()).deviceIdFromSeed("un-altre"), "altre");
    ctx.svc.clearRequests();
    const failure = await api.renameDevice(DEVICE, "nou").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ status: 404, message: "Aquest ordinador no està registrat a Korvanel." });
    expect("code" in (failure as object)).toBe(false);
    expect(wire().map((r) => r.method)).toEqual(["GET"]);
  });

  it("renameDevice puts the service's record id into the path encoded", async () => {
    ctx.svc.fault("GET /devices", { status: 200, json: [{ _id: "../settings?x=1", syncthingId: DEVICE }], times: 1 });
    await api.renameDevice(DEVICE, "nou").catch(() => undefined);
    const patch = ctx.fake.calls.filter((c) => c.command === "shell:http_fetch")[1]!;
    expect(patch.args).toMatchObject({ method: "PATCH", url: `${apiBaseUrl}/devices/..%2Fsettings%3Fx%3D1` });
  });

  it.each<[string, unknown, boolean]>([
    ["true", { clientMail: { enabled: true } }, true],
    ["false", { clientMail: { enabled: false } }, false],
    ['the text "true"', { clientMail: { enabled: "true" } }, false],
    ["1", { clientMail: { enabled: 1 } }, false],
    ["no clientMail", {}, false],
    ["clientMail null", { clientMail: null }, false],
  ])("client mail is on only for the JSON value true: %s", async (_name, json, on) => {
    ctx.svc.fault("GET /settings", { status: 200, json, times: 1 });
    await expect(api.getClientMailSetting()).resolves.toBe(on);
  });

  const LISTS: Array<[string, () => Promise<unknown>, string, string]> = [
    ["events", () => api.listFileEvents(1, 100), "GET /file-events", "items"],
    ["statuses", () => api.getPathStatuses(["/a"]), "POST /sync/status", "items"],
    ["batches", () => api.listWaitingBatches(), "GET /sync/waiting", "items"],
    ["recipients", () => api.previewNotification("Client A", ["f"]), "POST /files/notify/preview", "recipients"],
    ["notified recipients", () => api.notifyClient("Client A", ["f"]), "POST /files/notify", "recipients"],
    ["devices", () => api.renameDevice(DEVICE, "nou"), "GET /devices", ""],
  ];
  const NOT_LISTS: Array<[string, string]> = [
    ["an empty answer", ""],
    ["an answer without the list", "{}"],
    ["a list that is text", '{"items":"not a list","recipients":"not a list"}'],
    ["a list that is null", '{"items":null,"recipients":null}'],
    ["a number", "7"],
  ];
  it.each(LISTS)("a 2xx answer without its list of %s is a failed request, not an empty list", async (_name, call, route) => {
    for (const [what, body] of NOT_LISTS) {
      // The device list is the answer itself: "{}" and the like are not lists either.
      ctx.svc.fault(route, { status: 200, body, times: 1 });
      const failure = await call().catch((e: unknown) => e);
      expect(failure, what).toBeInstanceOf(api.MalformedAnswerError);
      expect((failure as Error).message, what).toBe(`answer to ${route} holds no list`);
    }
  });

  it("a send-now answer without its result gives none", async () => {
    ctx.svc.fault("POST /files/notify/pending", { status: 200, body: "", times: 1 });
    await expect(api.sendWaitingNow("Client A")).resolves.toEqual({ result: null, reason: null });
    ctx.svc.fault("POST /files/notify/pending", { status: 200, json: { result: 7, reason: ["x"] }, times: 1 });
    await expect(api.sendWaitingNow("Client A")).resolves.toEqual({ result: null, reason: null });
  });

  it.each<[string, unknown, unknown]>([
    ["no pagination", { items: [] }, undefined],
    ["no nextPage", { items: [], pagination: { page: 1 } }, undefined],
    ["a pagination that is not an object", { items: [], pagination: 1 }, undefined],
    ["nextPage 2", { items: [], pagination: { nextPage: 2 } }, 2],
    ["nextPage null", { items: [], pagination: { nextPage: null } }, null],
  ])("events with %s: only null says there are no more", async (_name, json, nextPage) => {
    ctx.svc.fault("GET /file-events", { status: 200, json, times: 1 });
    await expect(api.listFileEvents(1, 100)).resolves.toEqual({ items: [], pagination: { nextPage } });
  });

  it("a notification refusal keeps the service's code for the dialog to tell apart", async () => {
    ctx.svc.fault("POST /files/notify", { status: 422, json: { message: "No recipients", code: "NO_RECIPIENTS" }, times: 1 });
    await expect(api.notifyClient("Client A", ["f"])).rejects.toMatchObject({ name: "ApiError", status: 422, code: "NO_RECIPIENTS" });
  });
});
