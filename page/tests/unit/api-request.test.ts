import { describe, expect, it } from "vitest";
import { apiBaseUrl } from "../../src/config";
import { ApiError, apiRequest } from "../../src/api/request";
import type { Fault } from "../support/service";
import { withService } from "./api-helpers";

const ctx = withService();
const SETTINGS = `${apiBaseUrl}/settings`;

describe("answers over the wire", () => {
  it.each<[string, Fault, unknown]>([
    ["204 without a body gives nothing", { status: 204, body: "" }, undefined],
    ["200 with an empty body gives nothing", { status: 200, body: "" }, undefined],
    ["200 with the body null gives null", { status: 200, body: "null" }, null],
    ["200 with JSON gives it parsed", { status: 200, json: { clientMail: { enabled: true }, n: [1, "dos"] } }, { clientMail: { enabled: true }, n: [1, "dos"] }],
  ])("%s", async (_name, fault, value) => {
    ctx.svc.fault("GET /settings", fault);
    await expect(apiRequest(SETTINGS)).resolves.toEqual(value);
  });

  it("a 2xx answer that is not JSON fails with a fixed text that never quotes the answer", async () => {
    ctx.svc.fault("GET /auth/refresh", { status: 200, body: "<html>at.secret-token</html>" });
    const failure = await apiRequest(`${apiBaseUrl}/auth/refresh`, { bearer: "rt.x" }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(SyntaxError);
    expect(failure).not.toBeInstanceOf(ApiError);
    expect((failure as Error).message).toBe("answer to GET /api/v2/auth/refresh is not JSON");
  });

  type Refusal = [string, Fault, number, string, string | undefined];
  it.each<Refusal>([
    ["message wins over error", { status: 400, json: { message: "A", error: "B" } }, 400, "A", undefined],
    ["error_description wins over error", { status: 400, json: { error_description: "C", error: "B" } }, 400, "C", undefined],
    ["error with its code", { status: 400, json: { error: "B", code: "X" } }, 400, "B", "X"],
    ["null fields are passed over", { status: 401, json: { message: null, error_description: null, error: "B", code: null } }, 401, "B", undefined],
    ["only null fields leave the status text", { status: 409, json: { message: null } }, 409, "Conflict", undefined],
    ["a code without a message", { status: 422, json: { code: "NO_RECIPIENTS" } }, 422, "Unprocessable Entity", "NO_RECIPIENTS"],
    ["a code that is not text is no code", { status: 422, json: { message: "M", code: 7 } }, 422, "M", undefined],
    ["a list of reasons becomes one line", { status: 400, json: { message: ["email must be an email", "password is empty"] } }, 400, "email must be an email, password is empty", undefined],
    ["an HTML error page", { status: 502, body: "<html><body><h1>502 Bad Gateway</h1></body></html>" }, 502, "Bad Gateway", undefined],
    ["an empty body", { status: 503, body: "" }, 503, "Service Unavailable", undefined],
    ["JSON that is a list", { status: 500, json: [{ message: "inside a list" }] }, 500, "Internal Server Error", undefined],
    ["JSON that is a text", { status: 500, json: "failed" }, 500, "Internal Server Error", undefined],
    ["the service's own reason phrase", { status: 429, statusText: "Calma", json: { code: "RATE" } }, 429, "Calma", "RATE"],
    ["no reason phrase at all (as over HTTP/2)", { status: 500, statusText: "", body: "" }, 500, "HTTP 500", undefined],
  ])("a refusal: %s", async (_name, fault, status, message, code) => {
    ctx.svc.fault("GET /settings", fault);
    const failure = await apiRequest(SETTINGS).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ name: "ApiError", status, message });
    expect((failure as ApiError).code).toBe(code);
    expect("code" in (failure as object)).toBe(code !== undefined);
  });

  it("a dropped connection fails with the host's text, unchanged", async () => {
    ctx.svc.fault("GET /settings", { drop: true });
    const failure = await apiRequest(SETTINGS).catch((e: unknown) => e);
    expect(typeof failure).toBe("string");
    expect(failure).toMatch(new RegExp(`^error sending request for url \\(${SETTINGS.replace(/[./]/g, "\\$&")}\\): `));
  });
});

describe("requests", () => {
  it("send a bearer and a JSON body only when given, and nothing else of the page's own", async () => {
    await apiRequest(`${apiBaseUrl}/auth/login`, { method: "POST", body: { email: "anna@example.test", password: "Què? ñ" } }).catch(() => undefined);
    await apiRequest(SETTINGS, { bearer: "at.1" }).catch(() => undefined);
    await apiRequest(`${apiBaseUrl}/auth/logout`, { method: "DELETE", bearer: "at.1" }).catch(() => undefined);
    expect(ctx.fake.calls.map((c) => c.args)).toEqual([
      {
        method: "POST",
        url: `${apiBaseUrl}/auth/login`,
        headers: [["Content-Type", "application/json"]],
        body: '{"email":"anna@example.test","password":"Què? ñ"}',
      },
      { method: "GET", url: SETTINGS, headers: [["Authorization", "Bearer at.1"]], body: null },
      { method: "DELETE", url: `${apiBaseUrl}/auth/logout`, headers: [["Authorization", "Bearer at.1"]], body: null },
    ]);
    const [login, settings, logout] = ctx.svc.requests;
    expect(login).toMatchObject({ route: "POST /auth/login", rawBody: '{"email":"anna@example.test","password":"Què? ñ"}' });
    expect(login!.headers["content-length"]).toBe(String(Buffer.byteLength(login!.rawBody)));
    expect(settings).toMatchObject({ route: "GET /settings", rawBody: "" });
    expect(settings!.headers["content-type"]).toBeUndefined();
    expect(logout).toMatchObject({ route: "DELETE /auth/logout", rawBody: "" });
  });
});
