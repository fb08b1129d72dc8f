import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import * as api from "../../src/api/client";
import { ApiError, SessionExpiredError } from "../../src/api/client";
import { apiBaseUrl } from "../../src/config";
import { serviceModule } from "../support/service";
import { accessRunsOut, bearerOf, signedIn, stored, until, withService } from "./api-helpers";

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

  it("a 401 ends the session: the pair is cleared and the request is not sent again", async () => {
    ctx.svc.revokeSessions();
    await expect(api.getClientMailSetting()).rejects.toBeInstanceOf(SessionExpiredError);
    expect(ctx.keys.text()).toBeNull();
    expect(ctx.svc.requestsTo("GET /settings")).toHaveLength(1);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(0);
  });

  it("a 401 to an access token that was renewed just before still ends the session", async () => {
    accessRunsOut();
    ctx.svc.fault("GET /settings", { status: 401, times: 1 });
    await expect(api.getClientMailSetting()).rejects.toBeInstanceOf(SessionExpiredError);
    expect(ctx.svc.requestsTo("GET /auth/refresh")).toHaveLength(1);
    expect(ctx.keys.text()).toBeNull();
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

  it.each<[string, () => Promise<unknown>, string, unknown]>([
    ["events", () => api.listFileEvents(1, 100), "GET /file-events", { items: [], pagination: { nextPage: null } }],
    ["statuses", () => api.getPathStatuses(["/a"]), "POST /sync/status", new Map()],
    ["batches", () => api.listWaitingBatches(), "GET /sync/waiting", []],
    ["recipients", () => api.previewNotification("Client A", ["f"]), "POST /files/notify/preview", []],
    ["send-now result", () => api.sendWaitingNow("Client A"), "POST /files/notify/pending", { result: null, reason: null }],
  ])("an answer without its %s counts as empty", async (_name, call, route, empty) => {
    ctx.svc.fault(route, { status: 200, body: "", times: 1 });
    await expect(call()).resolves.toEqual(empty);
    ctx.svc.fault(route, { status: 200, json: { items: [null, 3, "x"], recipients: "x", pagination: 1, result: 7 }, times: 1 });
    await expect(call()).resolves.toEqual(empty);
  });

  it("a notification refusal keeps the service's code for the dialog to tell apart", async () => {
    ctx.svc.fault("POST /files/notify", { status: 422, json: { message: "No recipients", code: "NO_RECIPIENTS" }, times: 1 });
    await expect(api.notifyClient("Client A", ["f"])).rejects.toMatchObject({ name: "ApiError", status: 422, code: "NO_RECIPIENTS" });
  });
});
