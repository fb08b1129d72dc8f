/*
 * The settings view against the web API's local stand-in, over loopback, with
 * the fake host playing the engine and the shell. The tests compare the one
 * timeline that matters: host commands and web API requests, interleaved, in
 * the order they went out, and what the user then reads.
 */
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { claimDevice } from "../../src/api/client";
import { apiBaseUrl } from "../../src/config";
import type { Overview } from "../../src/bridge/records";
import { SETUP_KEY, type SetupRecord } from "../../src/bridge/storage";
import { ignorePatterns, ignoreText, shownFailure } from "../../src/settings/flows";
import { SettingsView } from "../../src/settings/SettingsView";
import { ApiError } from "../../src/api/request";
import { SessionExpiredError } from "../../src/api/session";
import { texts } from "../../src/ui/texts";
import { serviceModule } from "../support/service";
import { signedIn, withService } from "./api-helpers";

vi.setConfig({ testTimeout: 30_000 });
const ctx = withService();
afterEach(() => window.localStorage.clear());

let myId = "";
beforeAll(async () => {
  myId = (await serviceModule()).deviceIdFromSeed("anna-portatil");
});

const RECORD: SetupRecord = {
  folderId: "korvanel-anna",
  folderLabel: "Korvanel",
  serverDeviceId: "SERVER-ID",
  path: "/home/anna/Documents/EMPRESES",
  deviceName: "portatil-anna",
  kept: "an extra key that later versions may write",
};

const overviewOf = (state: Overview["state"], folderPath: string | null = null): Overview => ({
  state,
  toDownload: 0,
  toUpload: 0,
  problems: 0,
  currentFile: null,
  folderPath,
  folderId: RECORD.folderId,
  checkedAt: 1,
});

/** Host commands and web API requests in the order they went out; token reads and the first-display requests left out. */
function timeline(): unknown[] {
  const quiet = new Set(["tokens_load", "tokens_save", "shell:autostart_is_enabled", "shell:app_version", "ui_log"]);
  return ctx.fake.calls
    .filter((call) => !quiet.has(call.command))
    .map((call) => {
      if (call.command !== "shell:http_fetch") return Object.keys(call.args).length ? [call.command, call.args] : call.command;
      const url = String(call.args.url).slice(apiBaseUrl.length);
      return call.args.body === null
        ? `${String(call.args.method)} ${url}`
        : [`${String(call.args.method)} ${url}`, JSON.parse(String(call.args.body))];
    });
}

/** Waits on real time (requests travel over real sockets); each round lets React draw what the answers changed. */
async function wait(condition: () => boolean, what: string, timeoutMs = 15_000): Promise<void> {
  const start = performance.now();
  for (;;) {
    await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
    if (condition()) return;
    if (performance.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
  }
}

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 20)));
const button = (name: string) => screen.getByRole("button", { name });
const dialog = () => screen.queryByRole("dialog");
const storedRecord = () => JSON.parse(window.localStorage.getItem(SETUP_KEY) ?? "null") as SetupRecord | null;

interface Shown {
  container: HTMLElement;
  onConfigChange: ReturnType<typeof vi.fn>;
  onLoggedOut: ReturnType<typeof vi.fn>;
  onSessionExpired: ReturnType<typeof vi.fn>;
  onReconfigure: ReturnType<typeof vi.fn>;
  onError: ReturnType<typeof vi.fn>;
  rerender: (overview: Overview | null, config?: SetupRecord) => void;
}

/** The view as the main screen shows it, with the record stored; the first-display requests answered and forgotten. */
async function show({ overview = overviewOf("upToDate") as Overview | null, config = RECORD } = {}): Promise<Shown> {
  window.localStorage.setItem(SETUP_KEY, JSON.stringify(config));
  const callbacks = {
    onConfigChange: vi.fn(),
    onLoggedOut: vi.fn(),
    onSessionExpired: vi.fn(),
    onReconfigure: vi.fn(),
    onError: vi.fn(),
  };
  const view = (o: Overview | null, c: SetupRecord) => <SettingsView config={c} overview={o} {...callbacks} />;
  const { container, rerender } = render(view(overview, config));
  await settle();
  ctx.fake.calls.length = 0;
  return { container, ...callbacks, rerender: (o, c = config) => rerender(view(o, c)) };
}

describe("failure texts and ignore patterns", () => {
  it.each([
    ["a host command's text", "syncthing unreachable: connection refused", "syncthing unreachable: connection refused"],
    ["the web API's message", new ApiError(404, "Aquest ordinador no està registrat a Korvanel."), "Aquest ordinador no està registrat a Korvanel."],
    ["an answer that could not be read", new SyntaxError("answer to GET /api/v2/devices is not JSON"), texts.common.error],
    ["a storage that refused the write", new DOMException("The quota has been exceeded.", "QuotaExceededError"), texts.common.error],
    ["a program fault", new TypeError("Cannot read properties of undefined (reading 'map')"), texts.common.error],
    ["an expired session (never shown, but never its message either)", new SessionExpiredError(), texts.common.error],
    ["no failure value at all", undefined, texts.common.error],
  ])("%s", (_what, failure, shown) => {
    expect(shownFailure(failure)).toBe(shown);
  });

  it.each([
    ["three lines, the second empty, the third padded", "*.tmp\n\n   (?d).DS_Store  ", ["*.tmp", "(?d).DS_Store"]],
    ["blank lines only", "\n  \n\t\n", []],
    ["empty text", "", []],
    ["a carriage return before the line feed", "*.bak\r\n*.tmp", ["*.bak", "*.tmp"]],
    ["order and repeats kept", "b\na\nb", ["b", "a", "b"]],
  ])("patterns of %s", (_what, text, patterns) => {
    expect(ignorePatterns(text)).toEqual(patterns);
  });

  it("joins patterns with one line feed between, none after the last", () => {
    expect(ignoreText(["*.tmp", "(?d).DS_Store"])).toBe("*.tmp\n(?d).DS_Store");
    expect(ignoreText([])).toBe("");
  });
});

describe("device name", () => {
  const claimed = async (name = "portatil-anna") => {
    await signedIn(ctx);
    await claimDevice(myId, name);
    ctx.fake.answer("st_my_id", () => myId);
    ctx.svc.clearRequests();
  };
  const openEditor = async () => {
    fireEvent.click(button(texts.settings.deviceNameEdit));
    await settle();
    return document.getElementById("device-name") as HTMLInputElement;
  };
  const typeAndSave = async (name: string) => {
    const field = await openEditor();
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: name } });
    fireEvent.click(button(texts.common.save));
  };
  const deviceRecordId = () =>
    (ctx.svc.state().devices as Array<{ _id: string; syncthingId: string }>).find((d) => d.syncthingId === myId)!._id;
  const serviceName = () =>
    (ctx.svc.state().devices as Array<{ syncthingId: string; name: string }>).find((d) => d.syncthingId === myId)?.name;

  it("renames on the web API, then in the engine, then in the record, the name trimmed", async () => {
    await claimed();
    const shown = await show();
    await typeAndSave("  Despatx Anna  ");
    await wait(() => shown.onConfigChange.mock.calls.length === 1, "the new record");
    expect(timeline()).toEqual([
      "st_my_id",
      "GET /devices",
      [`PATCH /devices/${encodeURIComponent(deviceRecordId())}`, { name: "Despatx Anna" }],
      ["st_set_device_name", { name: "Despatx Anna" }],
    ]);
    expect(serviceName()).toBe("Despatx Anna");
    const expected = { ...RECORD, deviceName: "Despatx Anna" };
    expect(shown.onConfigChange).toHaveBeenCalledWith(expected);
    expect(storedRecord()).toEqual(expected);
    expect(Object.keys(storedRecord()!)).toEqual(Object.keys(RECORD));
    expect(document.getElementById("device-name")).toBeNull();
  });

  it.each([
    ["empty", "   "],
    ["the same name with blanks around it", "  portatil-anna "],
  ])("an %s name closes the editor without a call", async (_what, typed) => {
    await show();
    const field = await openEditor();
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: "Enter" });
    await settle();
    expect(document.getElementById("device-name")).toBeNull();
    expect(timeline()).toEqual([]);
  });

  it("Escape and Cancel close the editor without saving; reopening starts from the record", async () => {
    await show();
    let field = await openEditor();
    fireEvent.change(field, { target: { value: "Un altre" } });
    fireEvent.keyDown(field, { key: "Escape" });
    await settle();
    expect(document.getElementById("device-name")).toBeNull();
    field = await openEditor();
    expect(field.value).toBe("portatil-anna");
    fireEvent.click(button(texts.common.cancel));
    await settle();
    expect(document.getElementById("device-name")).toBeNull();
    expect(timeline()).toEqual([]);
  });

  interface RenameFailure {
    what: string;
    arrange: () => void | Promise<void>;
    shown: string;
    /** The last step that went out. */
    last: string;
    serviceName: string;
  }
  const failures: RenameFailure[] = [
    {
      what: "the engine cannot tell this computer's id",
      arrange: () => ctx.fake.answer("st_my_id", () => Promise.reject("syncthing unreachable: connection refused")),
      shown: "syncthing unreachable: connection refused",
      last: "st_my_id",
      serviceName: "portatil-anna",
    },
    {
      what: "the engine answers an id that is not text",
      arrange: () => ctx.fake.answer("st_my_id", () => 42),
      shown: texts.common.error,
      last: "st_my_id",
      serviceName: "portatil-anna",
    },
    {
      what: "the device list is not a list",
      arrange: () => ctx.svc.fault("GET /devices", { status: 200, json: { devices: [] } }),
      shown: texts.common.error,
      last: "GET /devices",
      serviceName: "portatil-anna",
    },
    {
      what: "the web API does not know this computer",
      arrange: () => ctx.fake.answer("st_my_id", () => "UNKNOWN-DEVICE"),
      shown: "Aquest ordinador no està registrat a Korvanel.",
      last: "GET /devices",
      serviceName: "portatil-anna",
    },
    {
      what: "the web API refuses the new name",
      arrange: () => ctx.svc.fault("PATCH /devices/:id", { status: 422, json: { message: "Nom massa llarg" } }),
      shown: "Nom massa llarg",
      last: "PATCH",
      serviceName: "portatil-anna",
    },
    {
      what: "the device list is not JSON",
      arrange: () => ctx.svc.fault("GET /devices", { status: 200, body: "<html>proxy</html>" }),
      shown: texts.common.error,
      last: "GET /devices",
      serviceName: "portatil-anna",
    },
    {
      what: "the engine refuses the name after the web API took it",
      arrange: () => ctx.fake.answer("st_set_device_name", () => Promise.reject("syncthing returned 500 Internal Server Error")),
      shown: "syncthing returned 500 Internal Server Error",
      last: "st_set_device_name",
      serviceName: "Despatx",
    },
  ];

  it.each(failures)("$what: the text under the field, the typed name kept, steps done stay done", async (failure) => {
    await claimed();
    await failure.arrange();
    const shown = await show();
    await typeAndSave("Despatx");
    await wait(() => screen.queryByRole("alert") !== null, "the failure text");
    expect(screen.getByRole("alert").textContent).toBe(failure.shown);
    const steps = timeline().map((step) => (Array.isArray(step) ? String(step[0]) : String(step)));
    expect(steps[steps.length - 1].startsWith(failure.last)).toBe(true);
    const field = document.getElementById("device-name") as HTMLInputElement;
    expect(field.value).toBe("Despatx");
    expect(field.disabled).toBe(false);
    expect(shown.onConfigChange).not.toHaveBeenCalled();
    expect(storedRecord()).toEqual(RECORD);
    expect(serviceName()).toBe(failure.serviceName);
    expect(ctx.svc.requestsTo("PATCH /devices/:id").length).toBe(failure.last === "GET /devices" || failure.last === "st_my_id" ? 0 : 1);
  });

  it("an expired session hands over to sign-in and shows nothing", async () => {
    await claimed();
    ctx.svc.revokeSessions();
    const shown = await show();
    await typeAndSave("Despatx");
    await wait(() => shown.onSessionExpired.mock.calls.length === 1, "the hand-over to sign-in");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(timeline().some((step) => step === "st_set_device_name" || (Array.isArray(step) && step[0] === "st_set_device_name"))).toBe(false);
    expect(storedRecord()).toEqual(RECORD);
  });
});

describe("folder and sync rows", () => {
  it.each([
    ["no overview", null, RECORD.path],
    ["an overview without a folder path", overviewOf("starting"), RECORD.path],
    ["an overview with the engine's folder path", overviewOf("upToDate", "/mnt/dades/EMPRESES"), "/mnt/dades/EMPRESES"],
  ])("the location with %s", async (_what, overview, location) => {
    const { container } = await show({ overview });
    const row = container.querySelector(`[data-settings-row="${texts.settings.location}"] [data-row-value]`);
    expect(row?.textContent).toBe(location);
    expect(row?.getAttribute("title")).toBe(location);
  });

  it.each([
    ["no overview", null, true, true, texts.sync.pause],
    ["a folder not set up", overviewOf("notSetUp"), true, true, texts.sync.pause],
    ["an engine starting", overviewOf("starting"), false, true, texts.sync.pause],
    ["a paused folder", overviewOf("paused"), false, false, texts.sync.resume],
    ["a folder with problems", overviewOf("problems"), false, true, texts.sync.pause],
  ])("the sync switch with %s", async (_what, overview, disabled, on, label) => {
    await show({ overview });
    const toggle = screen.getByRole("switch", { name: label });
    expect(toggle.hasAttribute("disabled")).toBe(disabled);
    expect(toggle.getAttribute("aria-checked")).toBe(String(on));
    expect(screen.queryByText(texts.sync.pausedHint) !== null).toBe(overview?.state === "paused");
  });

  it("the switch follows the overview, not the answer; a failure is a toast", async () => {
    let release!: () => void;
    ctx.fake.answer("sync_toggle_pause", () => new Promise<null>((resolve) => (release = () => resolve(null))));
    const shown = await show();
    fireEvent.click(screen.getByRole("switch", { name: texts.sync.pause }));
    await settle();
    expect(screen.getByRole("switch", { name: texts.sync.pause }).hasAttribute("disabled")).toBe(true);
    release();
    await settle();
    const after = screen.getByRole("switch", { name: texts.sync.pause });
    expect(after.hasAttribute("disabled")).toBe(false);
    expect(after.getAttribute("aria-checked")).toBe("true");
    shown.rerender(overviewOf("paused"));
    expect(screen.getByRole("switch", { name: texts.sync.resume }).getAttribute("aria-checked")).toBe("false");

    ctx.fake.answer("sync_toggle_pause", () => Promise.reject("No hi ha cap carpeta configurada"));
    fireEvent.click(screen.getByRole("switch", { name: texts.sync.resume }));
    await settle();
    expect(shown.onError).toHaveBeenCalledWith("No hi ha cap carpeta configurada");
    expect(timeline()).toEqual(["sync_toggle_pause", "sync_toggle_pause"]);
  });

  it("opens the synced folder itself; a failure is a toast", async () => {
    ctx.fake.answer("open_sync_folder", () => Promise.reject("No hi ha cap carpeta configurada"));
    const shown = await show();
    fireEvent.click(button(texts.nav.openFolder));
    await settle();
    expect(timeline()).toEqual([["open_sync_folder", { path: null }]]);
    expect(shown.onError).toHaveBeenCalledWith("No hi ha cap carpeta configurada");
  });
});

describe("start at login", () => {
  const switchOf = () => screen.getByRole("switch", { name: texts.settings.launchOnLogin });

  it.each([
    ["on", () => true, "true", false],
    ["off", () => false, "false", false],
    ["unknown (the service fails)", () => Promise.reject("autostart: no config folder"), "false", true],
    ["unknown (an answer that is no boolean)", () => "yes", "false", true],
  ])("reads %s at first display", async (_what, answer, checked, disabled) => {
    ctx.fake.answer("shell:autostart_is_enabled", answer);
    await show();
    expect(switchOf().getAttribute("aria-checked")).toBe(checked);
    expect(switchOf().hasAttribute("disabled")).toBe(disabled);
  });

  it("switches off and on again; a failure keeps the position and goes to the log", async () => {
    ctx.fake.answer("shell:autostart_is_enabled", () => true);
    await show();
    fireEvent.click(switchOf());
    await settle();
    expect(switchOf().getAttribute("aria-checked")).toBe("false");
    fireEvent.click(switchOf());
    await settle();
    expect(switchOf().getAttribute("aria-checked")).toBe("true");
    ctx.fake.answer("shell:autostart_disable", () => Promise.reject("autostart: read-only folder"));
    fireEvent.click(switchOf());
    await settle();
    expect(switchOf().getAttribute("aria-checked")).toBe("true");
    expect(timeline()).toEqual(["shell:autostart_disable", "shell:autostart_enable", "shell:autostart_disable"]);
    expect(ctx.fake.calls.filter((c) => c.command === "ui_log").map((c) => c.args)).toEqual([
      { level: "error", message: "unhandled: autostart: read-only folder" },
    ]);
  });
});

describe("version and update check", () => {
  const note = (container: HTMLElement) => container.querySelector("[data-row-note]")?.textContent ?? "";
  const versionOf = (container: HTMLElement) =>
    container.querySelector(`[data-settings-row="${texts.settings.version}"] [data-row-value]`)?.textContent ?? "";

  it("shows the version", async () => {
    ctx.fake.answer("shell:app_version", () => "0.11.1");
    const { container } = await show();
    expect(versionOf(container)).toBe("0.11.1");
  });

  it("a failed version read shows no value", async () => {
    ctx.fake.answer("shell:app_version", () => Promise.reject("no version"));
    const { container } = await show();
    expect(versionOf(container)).toBe("");
  });

  it("nothing to install says up to date; a failure says the general text; a new check clears the note first", async () => {
    const answers: Array<() => Promise<unknown>> = [
      () => Promise.resolve(null),
      () => Promise.reject("update feed: 503 Service Unavailable"),
    ];
    let release!: () => void;
    ctx.fake.answer("update_now", () => answers.shift()?.() ?? new Promise((resolve) => (release = () => resolve(null))));
    const { container } = await show();
    const check = () => fireEvent.click(button(texts.settings.checkUpdates));

    check();
    await settle();
    expect(note(container)).toBe(texts.settings.upToDate);
    check();
    await settle();
    expect(note(container)).toBe(texts.common.error);
    check();
    await settle();
    expect(note(container)).toBe("");
    expect(button(texts.settings.checkUpdates).getAttribute("aria-busy")).toBe("true");
    release();
    await settle();
    expect(note(container)).toBe(texts.settings.upToDate);
    expect(timeline()).toEqual(["update_now", "update_now", "update_now"]);
  });
});

describe("account", () => {
  it("signing out ends the session on the web API, clears the tokens and keeps the setup record", async () => {
    await signedIn(ctx);
    const shown = await show();
    fireEvent.click(button(texts.settings.logout));
    expect(dialog()?.getAttribute("aria-label")).toBe(texts.settings.logoutConfirmTitle);
    fireEvent.click(screen.getAllByRole("button", { name: texts.settings.logout }).at(-1)!);
    await wait(() => shown.onLoggedOut.mock.calls.length === 1, "the hand-over to sign-in");
    expect(timeline()).toEqual(["DELETE /auth/logout", "tokens_clear"]);
    expect(ctx.keys.text()).toBeNull();
    expect(storedRecord()).toEqual(RECORD);
  });

  it("a web API that cannot be reached still signs out; tokens that cannot be cleared keep the dialog open", async () => {
    await signedIn(ctx);
    ctx.svc.fault("DELETE /auth/logout", { drop: true });
    ctx.keys.failing("tokens_clear", "open keychain entry: no secret service");
    const shown = await show();
    fireEvent.click(button(texts.settings.logout));
    fireEvent.click(screen.getAllByRole("button", { name: texts.settings.logout }).at(-1)!);
    await wait(() => ctx.fake.calls.some((c) => c.command === "ui_log"), "the log line");
    expect(shown.onLoggedOut).not.toHaveBeenCalled();
    expect(dialog()).not.toBeNull();
    expect(ctx.fake.calls.filter((c) => c.command === "ui_log").map((c) => c.args)).toEqual([
      { level: "error", message: "unhandled: open keychain entry: no secret service" },
    ]);

    ctx.keys.failing("tokens_clear", null);
    fireEvent.click(screen.getAllByRole("button", { name: texts.settings.logout }).at(-1)!);
    await wait(() => shown.onLoggedOut.mock.calls.length === 1, "the second try");
  });

  it.each([
    ["", () => null],
    [" even when the engine cannot remove the folder", () => Promise.reject("syncthing unreachable: not started")],
  ])("setting up again removes the engine's folder and the record, then hands over to the wizard%s", async (_what, answer) => {
    let release!: () => void;
    ctx.fake.answer("st_remove_folder", () => new Promise((resolve) => (release = () => resolve(null))).then(answer));
    const shown = await show();
    fireEvent.click(button(texts.settings.reconfigureButton));
    expect(dialog()?.getAttribute("aria-label")).toBe(texts.settings.reconfigureConfirmTitle);
    fireEvent.click(screen.getAllByRole("button", { name: texts.settings.reconfigureButton }).at(-1)!);
    await settle();
    // Running: the confirm spins and nothing dismisses the dialog.
    const confirm = screen.getAllByRole("button", { name: texts.settings.reconfigureButton }).at(-1)!;
    expect(confirm.getAttribute("aria-busy")).toBe("true");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(dialog()).not.toBeNull();
    release();
    await wait(() => shown.onReconfigure.mock.calls.length === 1, "the hand-over to the wizard");
    expect(timeline()).toEqual([["st_remove_folder", { folderId: RECORD.folderId }]]);
    expect(storedRecord()).toBeNull();
    expect(ctx.svc.requests).toEqual([]);
  });

  it("each confirmation closes with Cancel, Escape or a click outside, and only one is open", async () => {
    const { container } = await show();
    for (const [open, title] of [
      [texts.settings.logout, texts.settings.logoutConfirmTitle],
      [texts.settings.reconfigureButton, texts.settings.reconfigureConfirmTitle],
      [texts.status.quit, texts.status.quitConfirmTitle],
    ]) {
      fireEvent.click(screen.getAllByRole("button", { name: open })[0]);
      expect(screen.getAllByRole("dialog").map((d) => d.getAttribute("aria-label"))).toEqual([title]);
      fireEvent.click(button(texts.common.cancel));
      expect(dialog()).toBeNull();
      fireEvent.click(screen.getAllByRole("button", { name: open })[0]);
      fireEvent.keyDown(window, { key: "Escape" });
      expect(dialog()).toBeNull();
      fireEvent.click(screen.getAllByRole("button", { name: open })[0]);
      fireEvent.click(document.querySelector("[data-modal-backdrop]")!);
      expect(dialog()).toBeNull();
    }
    expect(container.isConnected).toBe(true);
    expect(timeline()).toEqual([]);
  });

  it("quitting asks the shell to exit with code 0; a failure keeps the dialog open", async () => {
    ctx.fake.answer("shell:exit", () => Promise.reject("exit refused"));
    await show();
    fireEvent.click(button(texts.status.quit));
    fireEvent.click(screen.getAllByRole("button", { name: texts.status.quit }).at(-1)!);
    await settle();
    expect(timeline()).toEqual([["shell:exit", { code: 0 }]]);
    expect(dialog()?.getAttribute("aria-label")).toBe(texts.status.quitConfirmTitle);
  });
});

describe("advanced options", () => {
  const disclosure = () => button(texts.settings.advanced);
  const openAdvanced = async () => {
    fireEvent.click(disclosure());
    await settle();
  };
  const patternsField = () => document.getElementById("ignores") as HTMLTextAreaElement;

  it("reads the patterns at each opening, saves them trimmed, and forgets an unsaved edit on closing", async () => {
    const stored = [["*.tmp", "(?d).DS_Store"], ["*.bak"]];
    ctx.fake.answer("st_get_ignores", () => stored.shift() ?? []);
    const shown = await show();
    expect(disclosure().getAttribute("aria-expanded")).toBe("false");
    await openAdvanced();
    expect(disclosure().getAttribute("aria-expanded")).toBe("true");
    expect(patternsField().value).toBe("*.tmp\n(?d).DS_Store");
    expect(patternsField().disabled).toBe(false);

    fireEvent.change(patternsField(), { target: { value: "*.tmp\n\n   ~$*  " } });
    fireEvent.click(button(texts.common.save));
    await settle();
    expect(patternsField().value).toBe("*.tmp\n\n   ~$*  ");

    fireEvent.change(patternsField(), { target: { value: "unsaved" } });
    fireEvent.click(disclosure());
    await settle();
    expect(document.getElementById("ignores")).toBeNull();
    await openAdvanced();
    expect(patternsField().value).toBe("*.bak");
    expect(timeline()).toEqual([
      ["st_get_ignores", { folderId: RECORD.folderId }],
      ["st_set_ignores", { folderId: RECORD.folderId, patterns: ["*.tmp", "~$*"] }],
      ["st_get_ignores", { folderId: RECORD.folderId }],
    ]);
    expect(shown.onError).not.toHaveBeenCalled();
  });

  it("stays disabled until the patterns are read; a failed read gives an empty, editable text", async () => {
    let fail!: () => void;
    ctx.fake.answer("st_get_ignores", () => new Promise((_resolve, reject) => (fail = () => reject("syncthing returned 500 Internal Server Error"))));
    await show();
    await openAdvanced();
    expect(patternsField().disabled).toBe(true);
    expect(button(texts.common.save).hasAttribute("disabled")).toBe(true);
    fail();
    await settle();
    expect(patternsField().disabled).toBe(false);
    expect(patternsField().value).toBe("");
  });

  it("a rejected pattern is a toast with the engine's text", async () => {
    ctx.fake.answer("st_get_ignores", () => []);
    ctx.fake.answer("st_set_ignores", () => Promise.reject("syntax error: a["));
    const shown = await show();
    await openAdvanced();
    fireEvent.change(patternsField(), { target: { value: "a[" } });
    fireEvent.click(button(texts.common.save));
    await settle();
    expect(shown.onError).toHaveBeenCalledWith("syntax error: a[");
    expect(button(texts.common.save).hasAttribute("disabled")).toBe(false);
  });

  it("another folder in the record reads its patterns; a late answer for the old one is dropped", async () => {
    const answers = new Map<string, () => void>();
    ctx.fake.answer("st_get_ignores", (args) =>
      new Promise((resolve) => answers.set(String(args.folderId), () => resolve([`${String(args.folderId)}-only`]))),
    );
    const shown = await show();
    await openAdvanced();
    shown.rerender(overviewOf("upToDate"), { ...RECORD, folderId: "other" });
    await settle();
    answers.get("other")!();
    await settle();
    answers.get(RECORD.folderId)!();
    await settle();
    expect(patternsField().value).toBe("other-only");
  });

  const NEW_PATH = "/mnt/dades/EMPRESES";
  // The device name's row has a "Canvia" of its own: the location's is the first button of the advanced card.
  const locationButton = () =>
    document.querySelector("[data-advanced-options]")!.querySelector("button") as HTMLButtonElement;

  it.each([
    ["closed without a choice", null],
    ["answering the current path", RECORD.path],
  ])("a picker %s changes nothing", async (_what, picked) => {
    ctx.fake.answer("st_get_ignores", () => []);
    await show();
    await openAdvanced();
    ctx.fake.calls.length = 0;
    ctx.fake.answer("shell:pick_folder", () => picked);
    fireEvent.click(locationButton());
    await settle();
    expect(timeline()).toEqual([["shell:pick_folder", { defaultPath: RECORD.path }]]);
    expect(dialog()).toBeNull();
  });

  it("moves the folder: busy, pause, new path, resume, record, and the busy flag cleared", async () => {
    ctx.fake.answer("st_get_ignores", () => []);
    const shown = await show();
    await openAdvanced();
    ctx.fake.calls.length = 0;
    ctx.fake.answer("shell:pick_folder", () => NEW_PATH);
    fireEvent.click(locationButton());
    await settle();
    expect(dialog()?.getAttribute("aria-label")).toBe(texts.status.changePath);
    expect(screen.getByText(texts.status.changePathWarning)).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: texts.common.save }).at(-1)!);
    await wait(() => shown.onConfigChange.mock.calls.length === 1, "the new record");
    expect(timeline()).toEqual([
      ["shell:pick_folder", { defaultPath: RECORD.path }],
      ["set_ui_busy", { busy: true }],
      ["st_set_folder_paused", { folderId: RECORD.folderId, paused: true }],
      ["st_set_folder_path", { folderId: RECORD.folderId, path: NEW_PATH }],
      ["st_set_folder_paused", { folderId: RECORD.folderId, paused: false }],
      ["set_ui_busy", { busy: false }],
    ]);
    const expected = { ...RECORD, path: NEW_PATH };
    expect(shown.onConfigChange).toHaveBeenCalledWith(expected);
    expect(storedRecord()).toEqual(expected);
    await settle();
    expect(dialog()).toBeNull();
    expect(shown.onError).not.toHaveBeenCalled();
  });

  it.each([
    ["the pause", "st_set_folder_paused", 1],
    ["the new path", "st_set_folder_path", 2],
    ["the resume", "st_set_folder_paused", 3],
  ])("a failure of %s: a toast, the record unchanged, the dialog open, the busy flag cleared", async (_what, failing, steps) => {
    ctx.fake.answer("st_get_ignores", () => []);
    let seen = 0;
    for (const command of ["st_set_folder_paused", "st_set_folder_path"]) {
      ctx.fake.answer(command, () => {
        seen += 1;
        return seen === steps && command === failing ? Promise.reject(`syncthing returned 500 Internal Server Error (${command})`) : null;
      });
    }
    const shown = await show();
    await openAdvanced();
    ctx.fake.answer("shell:pick_folder", () => NEW_PATH);
    fireEvent.click(locationButton());
    await settle();
    ctx.fake.calls.length = 0;
    const confirm = () => screen.getAllByRole("button", { name: texts.common.save }).at(-1)!;
    fireEvent.click(confirm());
    await wait(() => shown.onError.mock.calls.length === 1, "the toast");
    await settle();
    expect(shown.onError).toHaveBeenCalledWith(`syncthing returned 500 Internal Server Error (${failing})`);
    const sent = timeline();
    expect(sent[0]).toEqual(["set_ui_busy", { busy: true }]);
    expect(sent.length).toBe(steps + 2);
    expect(sent.at(-1)).toEqual(["set_ui_busy", { busy: false }]);
    expect(shown.onConfigChange).not.toHaveBeenCalled();
    expect(storedRecord()).toEqual(RECORD);
    expect(dialog()?.getAttribute("aria-label")).toBe(texts.status.changePath);
    expect(confirm().hasAttribute("disabled")).toBe(false);
  });

  it("the dialog cannot be dismissed while the folder moves", async () => {
    ctx.fake.answer("st_get_ignores", () => []);
    let release!: () => void;
    ctx.fake.answer("st_set_folder_path", () => new Promise((resolve) => (release = () => resolve(null))));
    const shown = await show();
    await openAdvanced();
    ctx.fake.answer("shell:pick_folder", () => NEW_PATH);
    fireEvent.click(locationButton());
    await settle();
    fireEvent.click(screen.getAllByRole("button", { name: texts.common.save }).at(-1)!);
    await settle();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(document.querySelector("[data-modal-backdrop]")!);
    expect(dialog()).not.toBeNull();
    release();
    await wait(() => shown.onConfigChange.mock.calls.length === 1, "the new record");
  });

  it("the engine's panel: a failure is ignored", async () => {
    ctx.fake.answer("st_get_ignores", () => []);
    ctx.fake.answer("st_open_gui", () => Promise.reject("syncthing unreachable: not started"));
    const shown = await show();
    await openAdvanced();
    ctx.fake.calls.length = 0;
    fireEvent.click(button(texts.settings.openSyncthing));
    await settle();
    expect(timeline()).toEqual(["st_open_gui"]);
    expect(shown.onError).not.toHaveBeenCalled();
  });
});
