import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as host from "../../src/bridge/host";
import { texts } from "../../src/ui/texts";
import records from "../fixtures/host-records.json";
import { flush, installHost, removeHost, type FakeHost } from "./helpers";

let fake: FakeHost;
beforeEach(() => {
  fake = installHost();
});
afterEach(() => removeHost());

const plan = records.movePlan;

// Every wrapper with the exact argument object that reaches the host (after JSON, as on the real channel).
const WRAPPERS: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
  ["uiReady", () => host.uiReady(), "ui_ready", {}],
  ["uiLog", () => host.uiLog("warn", "x"), "ui_log", { level: "warn", message: "x" }],
  ["setUiBusy", () => host.setUiBusy(true), "set_ui_busy", { busy: true }],
  ["windowVisible", () => host.windowVisible(), "window_visible", {}],
  ["uiActivity", () => host.uiActivity(), "ui_activity", {}],
  ["tokensLoad", () => host.tokensLoad(), "tokens_load", {}],
  ["tokensSave", () => host.tokensSave('{"a":1}'), "tokens_save", { json: '{"a":1}' }],
  ["tokensClear", () => host.tokensClear(), "tokens_clear", {}],
  ["stEnsureRunning", () => host.stEnsureRunning(), "st_ensure_running", {}],
  ["stMyId", () => host.stMyId(), "st_my_id", {}],
  ["stSetDeviceName", () => host.stSetDeviceName("portàtil"), "st_set_device_name", { name: "portàtil" }],
  [
    "stAddServerDevice with addresses",
    () => host.stAddServerDevice("DEV", ["tcp://a:22000", 7, "quic://b"]),
    "st_add_server_device",
    { deviceId: "DEV", name: "Korvanel", addresses: ["tcp://a:22000", "quic://b"] },
  ],
  [
    "stAddServerDevice without addresses",
    () => host.stAddServerDevice("DEV"),
    "st_add_server_device",
    { deviceId: "DEV", name: "Korvanel", addresses: [] },
  ],
  [
    "stAddServerDevice with null addresses",
    () => host.stAddServerDevice("DEV", null),
    "st_add_server_device",
    { deviceId: "DEV", name: "Korvanel", addresses: [] },
  ],
  [
    "stUpsertFolder",
    () => host.stUpsertFolder("f", "EMPRESES", "/p", "S"),
    "st_upsert_folder",
    { folderId: "f", label: "EMPRESES", path: "/p", serverDeviceId: "S" },
  ],
  ["stSetFolderPaused", () => host.stSetFolderPaused("f", false), "st_set_folder_paused", { folderId: "f", paused: false }],
  ["stRemoveFolder", () => host.stRemoveFolder("f"), "st_remove_folder", { folderId: "f" }],
  ["stGetIgnores", () => host.stGetIgnores("f"), "st_get_ignores", { folderId: "f" }],
  ["stSetIgnores", () => host.stSetIgnores("f", ["*.tmp"]), "st_set_ignores", { folderId: "f", patterns: ["*.tmp"] }],
  ["stFolderStatus", () => host.stFolderStatus("f"), "st_folder_status", { folderId: "f" }],
  ["stSetFolderPath", () => host.stSetFolderPath("f", "/new"), "st_set_folder_path", { folderId: "f", path: "/new" }],
  ["stOpenGui", () => host.stOpenGui(), "st_open_gui", {}],
  ["syncOverview", () => host.syncOverview(), "sync_overview", {}],
  ["syncTogglePause", () => host.syncTogglePause(), "sync_toggle_pause", {}],
  ["listFolder", () => host.listFolder("/Bosch SL"), "list_folder", { path: "/Bosch SL" }],
  ["importFiles", () => host.importFiles("/c", ["/tmp/a.pdf"]), "import_files", { into: "/c", sources: ["/tmp/a.pdf"] }],
  ["planMoves", () => host.planMoves(["/a/x"], "/b"), "plan_moves", { paths: ["/a/x"], into: "/b" }],
  ["executeMoves", () => host.executeMoves(plan), "execute_moves", { plan }],
  ["deleteSyncedFiles", () => host.deleteSyncedFiles(["/a/x"]), "delete_synced_files", { paths: ["/a/x"] }],
  ["openSyncFolder without path", () => host.openSyncFolder(), "open_sync_folder", { path: null }],
  ["openSyncFolder with path", () => host.openSyncFolder("/c"), "open_sync_folder", { path: "/c" }],
  ["openSyncedFile", () => host.openSyncedFile("/c/a"), "open_synced_file", { path: "/c/a" }],
  ["revealSyncedFile", () => host.revealSyncedFile("/c/a"), "reveal_synced_file", { path: "/c/a" }],
];

describe("command wrappers", () => {
  it.each(WRAPPERS)("%s sends exactly its keys", async (_name, call, command, args) => {
    await call().catch(() => undefined);
    expect(fake.calls).toEqual([{ command, args }]);
  });

  const IGNORED = new Set(["ui_ready", "ui_log", "set_ui_busy", "window_visible", "ui_activity", "sync_overview"]);

  it.each(WRAPPERS)("%s ignores or passes a host failure as its kind says", async (_name, call, command) => {
    fake.answer(command, () => Promise.reject("syncthing returned 500 Internal Server Error"));
    if (IGNORED.has(command)) {
      await expect(call()).resolves.toBeUndefined();
    } else {
      await expect(call()).rejects.toBe("syncthing returned 500 Internal Server Error");
    }
  });

  it("returns well-formed answers as records", async () => {
    fake.answer("list_folder", () => records.entries);
    fake.answer("plan_moves", () => records.movePlan);
    fake.answer("sync_overview", () => records.overview);
    fake.answer("st_folder_status", () => records.folderStatus);
    fake.answer("st_get_ignores", () => ["*.tmp", 3, "~$*"]);
    fake.answer("window_visible", () => false);
    expect(await host.listFolder("/")).toEqual(records.entries);
    expect(await host.planMoves(["/x"], "/y")).toEqual(records.movePlan);
    expect(await host.syncOverview()).toEqual(records.overview);
    expect(await host.stFolderStatus("f")).toEqual(records.folderStatus);
    expect(await host.stGetIgnores("f")).toEqual(["*.tmp", "~$*"]);
    expect(await host.windowVisible()).toBe(false);
  });
});

describe("answers of the wrong shape", () => {
  // A malformed answer of a passed command fails, but not with a text for people (screens show their
  // general text for it); of an ignored one, it is nothing.
  const CASES: Array<[string, string, unknown, () => Promise<unknown>]> = [
    ["list_folder not a list", "list_folder", { items: [] }, () => host.listFolder("/")],
    ["st_my_id not text", "st_my_id", 12, () => host.stMyId()],
    ["st_folder_status null", "st_folder_status", null, () => host.stFolderStatus("f")],
    ["execute_moves negative", "execute_moves", -1, () => host.executeMoves([])],
    ["delete_synced_files text", "delete_synced_files", "2", () => host.deleteSyncedFiles(["/a"])],
    ["plan_moves object", "plan_moves", { from: "a" }, () => host.planMoves([], "/")],
    ["import_files null", "import_files", null, () => host.importFiles("/", [])],
    ["tokens_load number", "tokens_load", 42, () => host.tokensLoad()],
  ];
  it.each(CASES)("%s rejects with an error that is no host text", async (_name, command, answer, call) => {
    fake.answer(command, () => answer);
    const failure = await call().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(host.UnexpectedAnswer);
    expect(host.failureText(failure)).toBe(`unexpected answer to ${command}`);
    expect(host.hostFailureText(failure)).toBe(texts.common.error);
  });

  it("drops malformed items of a list and fills gaps with safe values", async () => {
    fake.answer("list_folder", () => [
      null,
      "x",
      { name: "a", path: "/a" },
      { name: "b", path: "/b", isDir: false, size: "big", local: { kind: "exploded" } },
      { name: "__proto__", path: "/__proto__", isDir: true, local: null },
    ]);
    expect(await host.listFolder("/")).toEqual([
      { name: "b", path: "/b", isDir: false, size: 0, modifiedMs: 0, incoming: false, local: { kind: "unknown" } },
      { name: "__proto__", path: "/__proto__", isDir: true, size: 0, modifiedMs: 0, incoming: false, local: { kind: "unknown" } },
    ]);
  });

  it.each([
    ["a state it does not know", { ...records.overview, state: "exploded" }],
    ["counts that are not numbers", { ...records.overview, toDownload: "3" }],
    ["a list", [records.overview]],
    ["text", "syncing"],
  ])("treats an overview with %s as no answer", async (_name, answer) => {
    fake.answer("sync_overview", () => answer);
    await expect(host.syncOverview()).resolves.toBeUndefined();
  });

  it("treats a window_visible answer that is not a boolean as no answer", async () => {
    fake.answer("window_visible", () => "yes");
    await expect(host.windowVisible()).resolves.toBeUndefined();
  });
});

describe("callHost and listenHost", () => {
  it("turns any rejection into text", async () => {
    window.__KORVANEL__ = {
      invoke: () => Promise.reject(new Error("boom")),
      listen: () => Promise.resolve(() => undefined),
    };
    await expect(host.callHost("st_my_id")).rejects.toBe("Error: boom");
    window.__KORVANEL__ = {
      invoke: () => {
        throw Object.create(null);
      },
      listen: () => Promise.resolve(() => undefined),
    };
    await expect(host.callHost("st_my_id")).rejects.toBe("[object Object]");
  });

  it("fails with a text when there is no host", async () => {
    removeHost();
    await expect(host.callHost("ui_ready")).rejects.toBe(host.NO_HOST);
    await expect(host.uiReady()).resolves.toBeUndefined();
  });

  it("delivers {event, payload} and stops after unlisten", async () => {
    const seen: unknown[] = [];
    const stop = await host.listenHost("sync:changed", (e) => seen.push(e));
    fake.emit("sync:changed", null);
    stop();
    fake.emit("sync:changed", null);
    expect(seen).toEqual([{ event: "sync:changed", payload: null }]);
    expect(fake.listenerCount("sync:changed")).toBe(0);
  });

  it("reports a throwing handler as an uncaught error instead of breaking the host's emit", async () => {
    const reported = vi.fn();
    window.reportError = reported;
    await host.listenHost("sync:changed", () => {
      throw new Error("handler failed");
    });
    expect(() => fake.emit("sync:changed", null)).not.toThrow();
    expect(reported).toHaveBeenCalledWith(new Error("handler failed"));
  });

  it("copes with a host that resolves listen with something other than a function", async () => {
    window.__KORVANEL__ = {
      invoke: () => Promise.resolve(null),
      listen: () => Promise.resolve("not a function" as unknown as () => void),
    };
    const stop = await host.listenHost("sync:changed", () => undefined);
    expect(() => stop()).not.toThrow();
    await flush();
  });
});
