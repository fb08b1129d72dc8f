import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerIdentity } from "../../src/api/client";
import {
  detectOs,
  effectsEnabled,
  installErrorForwarding,
  startupCheck,
  type StartupResult,
} from "../../src/bridge/startup";
import { installImmediate } from "../../src/bridge/immediate";
import type { SetupRecord } from "../../src/bridge/storage";
import { flush, installHost, removeHost, type FakeHost } from "./helpers";

describe("document attributes", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", null, "macos", true],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64; Mac-like)", null, "macos", true],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "10.0.22631", "windows", true],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "10.0.22000", "windows", true],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "10.0.19045", "windows", false],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "10.0", "windows", false],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "10.0.build", "windows", false],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", null, "windows", false],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "6.1.0", "linux", false],
    ["", null, "linux", false],
  ])("%s with version %s → %s, effects %s", (ua, version, os, effects) => {
    expect(detectOs(ua)).toBe(os);
    expect(effectsEnabled(detectOs(ua), version)).toBe(effects);
  });
});

describe("error forwarding", () => {
  let fake: FakeHost;
  let stop: () => void;
  beforeEach(() => {
    fake = installHost();
    stop = installErrorForwarding();
  });
  afterEach(() => {
    stop();
    removeHost();
  });

  it("logs an uncaught error as message @ file:line", () => {
    window.dispatchEvent(new ErrorEvent("error", { message: "Uncaught TypeError: x is null", filename: "korvanel://localhost/assets/index.js", lineno: 42 }));
    expect(fake.calls).toEqual([
      { command: "ui_log", args: { level: "error", message: "Uncaught TypeError: x is null @ korvanel://localhost/assets/index.js:42" } },
    ]);
  });

  it.each([
    ["a host failure text", "save tokens: locked", "unhandled: save tokens: locked"],
    ["an error object", new RangeError("bad"), "unhandled: RangeError: bad"],
    ["an object without a text form", Object.create(null), "unhandled: [object Object]"],
  ])("logs an unhandled rejection of %s", (_name, reason, message) => {
    const event = new Event("unhandledrejection") as Event & { reason: unknown };
    event.reason = reason;
    window.dispatchEvent(event);
    expect(fake.calls).toEqual([{ command: "ui_log", args: { level: "error", message } }]);
  });
});

describe("startupCheck", () => {
  const record: SetupRecord = {
    folderId: "korvanel-empreses",
    folderLabel: "EMPRESES",
    serverDeviceId: "SERVER",
    path: "/home/anna/Documents/EMPRESES",
    deviceName: "portatil",
  };
  let fake: FakeHost;
  beforeEach(() => {
    fake = installHost();
  });
  afterEach(() => removeHost());

  type Case = {
    name: string;
    host: Record<string, unknown>;
    identity: () => Promise<ServerIdentity>;
    result: StartupResult;
    calls: Array<{ command: string; args: Record<string, unknown> }>;
  };
  const identity = (value: Partial<ServerIdentity> | null) => () =>
    Promise.resolve({ folderId: "f", folderLabel: "F", ...value } as ServerIdentity);
  const ensure = { command: "st_ensure_running", args: {} };
  const status = { command: "st_folder_status", args: { folderId: "korvanel-empreses" } };

  const CASES: Case[] = [
    {
      name: "everything answers: the server's addresses are refreshed",
      host: {},
      identity: identity({ deviceId: "SERVER", addresses: ["tcp://srv:22000"] }),
      result: "ok",
      calls: [ensure, status, { command: "st_add_server_device", args: { deviceId: "SERVER", name: "Korvanel", addresses: ["tcp://srv:22000"] } }],
    },
    {
      name: "an identity without addresses sends an empty list",
      host: {},
      identity: identity({ deviceId: "SERVER" }),
      result: "ok",
      calls: [ensure, status, { command: "st_add_server_device", args: { deviceId: "SERVER", name: "Korvanel", addresses: [] } }],
    },
    {
      name: "another server device changes nothing",
      host: {},
      identity: identity({ deviceId: "OTHER", addresses: ["tcp://x"] }),
      result: "ok",
      calls: [ensure, status],
    },
    {
      name: "an identity of the wrong shape changes nothing",
      host: {},
      identity: () => Promise.resolve("SERVER" as unknown as ServerIdentity),
      result: "ok",
      calls: [ensure, status],
    },
    {
      name: "an engine that does not start stops the check with a warning",
      host: { st_ensure_running: { ok: false, error: "Syncthing did not become ready in time" } },
      identity: identity({ deviceId: "SERVER" }),
      result: "ok",
      calls: [ensure, { command: "ui_log", args: { level: "warn", message: "syncthing did not start: Syncthing did not become ready in time" } }],
    },
    {
      name: "a folder the engine does not know means setting up again",
      host: { st_folder_status: { ok: false, error: "syncthing returned 404 Not Found" } },
      identity: identity({ deviceId: "SERVER" }),
      result: "folderMissing",
      calls: [ensure, status, { command: "ui_log", args: { level: "warn", message: "syncthing has no folder korvanel-empreses; setting up again" } }],
    },
    {
      name: "an unreachable engine still refreshes the server's addresses",
      host: { st_folder_status: { ok: false, error: "syncthing unreachable: connection refused" } },
      identity: identity({ deviceId: "SERVER", addresses: ["a"] }),
      result: "ok",
      calls: [ensure, status, { command: "st_add_server_device", args: { deviceId: "SERVER", name: "Korvanel", addresses: ["a"] } }],
    },
    {
      name: "a failed identity request is silent",
      host: {},
      identity: () => Promise.reject(new Error("Session expired")),
      result: "ok",
      calls: [ensure, status],
    },
    {
      name: "a failed st_add_server_device is silent",
      host: { st_add_server_device: { ok: false, error: "syncthing returned 500 Internal Server Error" } },
      identity: identity({ deviceId: "SERVER" }),
      result: "ok",
      calls: [ensure, status, { command: "st_add_server_device", args: { deviceId: "SERVER", name: "Korvanel", addresses: [] } }],
    },
  ];

  it.each(CASES)("$name", async ({ host, identity: getServerIdentity, result, calls }) => {
    fake = installHost({ host });
    await expect(startupCheck(record, { getServerIdentity })).resolves.toBe(result);
    await flush();
    expect(fake.calls).toEqual(calls);
  });

  it("never lets the identity request hold up the folder check", async () => {
    const getServerIdentity = vi.fn(() => new Promise<ServerIdentity>(() => undefined));
    void startupCheck(record, { getServerIdentity });
    await flush(10);
    expect(fake.commands()).toEqual(["st_ensure_running", "st_folder_status"]);
    expect(getServerIdentity).toHaveBeenCalledTimes(1);
  });
});

describe("installImmediate", () => {
  // A window of its own: the test runner's global has Node's setImmediate.
  const frameWindow = () => {
    const frame = document.createElement("iframe");
    document.body.append(frame);
    return frame.contentWindow as Window & { setImmediate?: (callback: (...args: unknown[]) => void, ...args: unknown[]) => void };
  };

  it("runs callbacks in order, one a message, with their arguments, and leaves other messages to their listeners", async () => {
    const target = frameWindow();
    installImmediate(target);
    const seen: unknown[] = [];
    const others: unknown[] = [];
    target.addEventListener("message", (event) => others.push(event.data));
    let done!: () => void;
    const last = new Promise<void>((resolve) => (done = resolve));
    target.setImmediate?.((a, b) => seen.push([a, b]), 1, "two");
    target.setImmediate?.(() => {
      seen.push("second");
      target.setImmediate?.(() => {
        seen.push("nested");
        done();
      });
    });
    target.postMessage("someone else's", "*");
    await last;
    expect(seen).toEqual([[1, "two"], "second", "nested"]);
    expect(others).toEqual(["someone else's"]);
  });

  it("keeps a setImmediate that exists", () => {
    const own = () => {};
    const target = Object.assign(frameWindow(), { setImmediate: own });
    installImmediate(target);
    expect(target.setImmediate).toBe(own);
  });
});
