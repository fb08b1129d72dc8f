import { act, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { App } from "../../src/App";
import { SETUP_KEY } from "../../src/bridge/storage";
import { prefetchScreens } from "../../src/screens";
import { accessRunsOut, signedIn, stored, until, withService } from "./api-helpers";

const ctx = withService();
// The main screen comes from a script of its own: read it up front, as the page does after its first screen.
beforeAll(() => prefetchScreens(), 60_000);
afterEach(() => window.localStorage.clear());

const appState = (container: HTMLElement) => container.querySelector("[data-app-state]")?.getAttribute("data-app-state");

describe("start-up against the web API", () => {
  it("a pair whose access token ran out is a session; the start-up check renews it and refreshes the server's addresses", async () => {
    await signedIn(ctx);
    accessRunsOut();
    const { identity } = ctx.svc;
    window.localStorage.setItem(
      SETUP_KEY,
      JSON.stringify({ folderId: identity.folderId, folderLabel: identity.folderLabel, serverDeviceId: identity.deviceId, path: "/home/anna/Korvanel", deviceName: "portatil" }),
    );
    const before = stored(ctx)!;
    const { container } = render(<App />);
    await act(() => until(() => ctx.fake.commands().includes("st_add_server_device"), "the server's addresses"));
    expect(appState(container)).toBe("main");
    expect(ctx.svc.requests.map((r) => r.route)).toEqual(["GET /auth/refresh", "GET /devices/server-identity"]);
    expect(stored(ctx)!.refreshToken.token).not.toBe(before.refreshToken.token);
    expect(ctx.fake.calls.find((c) => c.command === "st_add_server_device")!.args).toEqual({
      deviceId: identity.deviceId,
      name: "Korvanel",
      addresses: identity.addresses,
    });
  });

  it("a session the service has ended: the start-up check stays silent, the main screen's own call hands over to sign-in", async () => {
    await signedIn(ctx);
    ctx.svc.revokeSessions();
    window.localStorage.setItem(
      SETUP_KEY,
      JSON.stringify({ folderId: "f", folderLabel: "F", serverDeviceId: ctx.svc.identity.deviceId, path: "/p", deviceName: "d" }),
    );
    const { container } = render(<App />);
    await act(() => until(() => ctx.keys.text() === null, "the pair to be cleared"));
    await act(() => until(() => appState(container) === "login", "the sign-in screen"));
    expect(ctx.fake.commands()).toContain("ui_ready");
    expect(ctx.fake.commands()).not.toContain("st_add_server_device");
    expect(ctx.fake.commands()).not.toContain("ui_log");
  });
});
