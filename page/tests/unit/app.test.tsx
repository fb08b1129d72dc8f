import { act, render } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerIdentity } from "../../src/api/client";
import { App } from "../../src/App";
import { prefetchScreens } from "../../src/screens";
import { SETUP_KEY } from "../../src/bridge/storage";
import { realSleep } from "./api-helpers";
import { fixture, flush, installHost, removeHost, runPage } from "./helpers";

// The main screen and the wizard come from scripts of their own. Read them up front, as the
// page does once its first screen is drawn, so that every screen here is drawn in one turn;
// "a screen still being read" below starts from nothing read.
beforeAll(() => prefetchScreens(), 60_000);

// The page's timers run on the test's clock. A screen's later timers (the main screen tries a
// failed client list again after 2 s, say) then fire only when a test moves the clock on, never
// because a busy machine took that long over the test's own steps.
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
});

afterEach(() => {
  vi.useRealTimers();
  removeHost();
  window.localStorage.clear();
});

const noIdentity = () => Promise.reject("web API client not available");

/** Lets answers, renders and the 0 ms readiness timers run. */
const settle = () => runPage(15);

const appState = (container: HTMLElement) => container.querySelector("[data-app-state]")?.getAttribute("data-app-state");

const startupFixtures = Object.keys(import.meta.glob("../fixtures/startup-*.json")).map((path) =>
  path.replace(/^.*\/|\.json$/g, ""),
);

describe("start-up states", () => {
  it.each(startupFixtures)("%s", async (name) => {
    const f = await fixture(name);
    const fake = installHost(f);
    const { container } = render(<App />);
    await settle();
    expect(appState(container)).toBe(f.expect!.state);
    expect(fake.calls).toEqual(f.expect!.calls);
    for (const [key, value] of Object.entries(f.expect!.storage ?? {})) {
      expect(window.localStorage.getItem(key)).toBe(value);
    }
  });
});

describe("App transitions", () => {
  it("reports ready once per change of screen, after the new screen's effects", async () => {
    const f = await fixture("startup-main");
    const fake = installHost(f);
    let answerIdentity!: (identity: ServerIdentity) => void;
    const getServerIdentity = () => new Promise<ServerIdentity>((resolve) => (answerIdentity = resolve));
    const { container } = render(<App services={{ getServerIdentity }} />);
    await settle();
    expect(appState(container)).toBe("main");
    expect(fake.commands().filter((c) => c === "ui_ready")).toHaveLength(1);
    // The server's identity may arrive long after the main screen is shown.
    await act(async () => {
      answerIdentity({ deviceId: "SERVER-DEVICE-ID", folderId: "x", folderLabel: "X" });
      await flush();
    });
    expect(fake.calls.at(-1)).toEqual({
      command: "st_add_server_device",
      args: { deviceId: "SERVER-DEVICE-ID", name: "Korvanel", addresses: [] },
    });
  });

  it("a main screen that the folder check sends back to setup reports ready again", async () => {
    const f = await fixture("startup-main");
    const fake = installHost(f);
    let fail!: (text: string) => void;
    fake.answer("st_folder_status", () => new Promise((_resolve, reject) => (fail = reject)));
    const { container } = render(<App services={{ getServerIdentity: noIdentity }} />);
    await settle();
    expect(appState(container)).toBe("main");
    await act(async () => {
      fail("syncthing returned 404 Not Found");
      await flush();
    });
    await settle();
    expect(appState(container)).toBe("setup");
    expect(window.localStorage.getItem(SETUP_KEY)).toBeNull();
    expect(fake.commands().filter((c) => c === "ui_ready")).toHaveLength(2);
  });

  it("cancels a pending ready report when the state changes again before it fires", async () => {
    const fake = installHost(await fixture("startup-main"));
    let fail!: (text: string) => void;
    fake.answer("st_folder_status", () => new Promise((_resolve, reject) => (fail = reject)));
    const { container } = render(<App services={{ getServerIdentity: noIdentity }} />);
    await act(() => flush(20));
    expect(appState(container)).toBe("main");
    await act(async () => {
      fail("syncthing returned 404 Not Found");
      await flush(20);
    });
    expect(appState(container)).toBe("setup");
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(fake.commands().filter((c) => c === "ui_ready")).toHaveLength(1);
  });

  it.each([
    ["mounted on the sign-in screen: in the task that draws it", true, 1],
    ["mounted on the empty screen: after the 0 ms timer", false, 0],
  ])("the first report of an app %s", async (_name, signedOut, reportsBeforeTimers) => {
    const fake = installHost(await fixture("startup-no-session"));
    let container!: HTMLElement;
    act(() => {
      ({ container } = render(<App signedOut={signedOut} services={{ getServerIdentity: noIdentity }} />));
    });
    await act(() => flush(20));
    expect(appState(container)).toBe("login");
    expect(fake.commands().filter((c) => c === "ui_ready")).toHaveLength(reportsBeforeTimers);
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(fake.commands().filter((c) => c === "ui_ready")).toHaveLength(1);
  });

  it("a screen still being read is drawn once read, and the ready report follows its first commands", async () => {
    // A fresh module set, nothing read yet; the main screen's script arrives when the test says.
    vi.resetModules();
    let arrive!: () => void;
    const arrived = new Promise<void>((resolve) => (arrive = resolve));
    vi.doMock("../../src/main/MainScreen", async (original: () => Promise<object>) => {
      await arrived;
      return original();
    });
    try {
      const Fresh = (await import("../../src/App")).App;
      const fake = installHost(await fixture("startup-main"));
      const { container } = render(<Fresh services={{ getServerIdentity: noIdentity }} />);
      await settle();
      // Signed in and set up, but the main screen is not drawn until its script is read.
      expect(fake.commands()).toContain("st_ensure_running");
      expect(appState(container)).toBe("loading");
      expect(fake.commands()).not.toContain("ui_ready");
      arrive();
      await until(() => appState(container) === "main", 30_000);
      await settle();
      const commands = fake.commands();
      expect(commands.filter((c) => c === "ui_ready")).toHaveLength(1);
      expect(commands.indexOf("sync_overview")).toBeGreaterThan(-1);
      expect(commands.indexOf("sync_overview")).toBeLessThan(commands.indexOf("ui_ready"));
      expect(commands.indexOf("list_folder")).toBeLessThan(commands.indexOf("ui_ready"));
    } finally {
      vi.doUnmock("../../src/main/MainScreen");
    }
  }, 60_000);
});

/** Waits, in real time and letting React commit between checks, for a module still being read. */
async function until(done: () => boolean, ms: number) {
  const end = Date.now() + ms;
  while (!done()) {
    if (Date.now() > end) throw new Error("timed out");
    await act(() => realSleep(10));
  }
}
