import { act, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Entry, Overview } from "../../src/bridge/records";
import { VIEW_KEY, type SetupRecord } from "../../src/bridge/storage";
import { MainScreen } from "../../src/main/MainScreen";
import type { ActivityViewProps } from "../../src/main/slots";
import { StatusFooter } from "../../src/main/StatusFooter";
import { TOAST_MS, useToast } from "../../src/main/useToast";
import { texts } from "../../src/ui/texts";
import records from "../fixtures/host-records.json";
import startupMain from "../fixtures/startup-main.json";
import { flush, installHost, removeHost, type FakeHost } from "./helpers";

// The Activity view is not part of this build: a small one stands in that opens the delete
// confirmation the way the real one does, so the main screen's flow can be driven.
vi.mock("../../src/main/slots", async (original) => {
  const real = await original<typeof import("../../src/main/slots")>();
  return {
    ...real,
    ActivityView: (props: ActivityViewProps) => (
      <div data-renders={(window.__viewRenders = (window.__viewRenders ?? 0) + 1)}>
        <button onClick={() => props.onDelete({ paths: window.__deletePaths ?? [] }, window.__afterDelete ?? (() => {}))}>
          delete
        </button>
        <button onClick={() => props.onError(window.__toastText ?? "")}>toast</button>
      </div>
    ),
  };
});

declare global {
  interface Window {
    __deletePaths?: string[];
    __afterDelete?: () => void;
    __toastText?: string;
    /** How often the view was drawn: the main screen draws it each time it is drawn itself. */
    __viewRenders?: number;
  }
}

const CONFIG: SetupRecord = JSON.parse(startupMain.storage["korvanel-sync.setup"]);
const folder = (name: string, kind = "synced"): Entry => ({
  name,
  path: `/${name}`,
  isDir: true,
  size: 0,
  modifiedMs: 0,
  incoming: false,
  local: { kind } as Entry["local"],
});

let fake: FakeHost;
let listing: () => unknown;
let waitingItems: unknown[];
let waitingAt: number[];

/** A host whose web API answers a signed-in account with client mail on and nothing waiting. */
function mainHost(visible: boolean) {
  fake = installHost({ host: { tokens_load: startupMain.host.tokens_load, window_visible: { ok: true, value: visible } } });
  listing = () => [folder("Bàrbara"), folder("Àlex", "conflict")];
  fake.answer("list_folder", () => listing());
  waitingItems = [];
  waitingAt = [];
  fake.answer("shell:http_fetch", (args) => {
    const url = String(args.url);
    if (url.endsWith("/sync/waiting")) waitingAt.push(Date.now() - START);
    const body = url.endsWith("/settings")
      ? { clientMail: { enabled: true } }
      : { items: url.endsWith("/sync/waiting") ? waitingItems : [] };
    return { status: 200, statusText: "OK", url, headers: [["Content-Type", "application/json"]], body: JSON.stringify(body) };
  });
}

const count = (command: string) => fake.commands().filter((c) => c === command).length;
const requests = (ending: string) =>
  fake.calls.filter((c) => c.command === "shell:http_fetch" && String(c.args.url).endsWith(ending)).length;
const loads = () => ({ clients: count("list_folder"), mail: requests("/settings"), waiting: requests("/sync/waiting") });

const advance = async (ms: number) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};

function renderMain(props: Partial<Parameters<typeof MainScreen>[0]> = {}) {
  return render(
    <MainScreen
      config={CONFIG}
      onConfigChange={() => {}}
      onLoggedOut={() => {}}
      onSessionExpired={() => {}}
      onReconfigure={() => {}}
      {...props}
    />,
  );
}

const START = Date.parse("2026-12-16T10:00:00Z");
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
});
afterEach(() => {
  vi.useRealTimers();
  removeHost();
  window.localStorage.clear();
  delete window.__deletePaths;
  delete window.__afterDelete;
  delete window.__toastText;
  delete window.__viewRenders;
});

describe("polls and the window's visibility", () => {
  it("a window hidden at entry loads each list once, then nothing for five minutes; shown again, all load at once", async () => {
    mainHost(false);
    renderMain();
    await advance(0);
    expect(loads()).toEqual({ clients: 1, mail: 1, waiting: 1 });
    await advance(5 * 60_000);
    expect(loads()).toEqual({ clients: 1, mail: 1, waiting: 1 });
    act(() => fake.emit("sync:changed", null));
    await advance(10_000);
    expect(loads()).toEqual({ clients: 1, mail: 1, waiting: 1 });
    act(() => fake.emit("window:visibility", true));
    await advance(0);
    expect(loads()).toEqual({ clients: 2, mail: 2, waiting: 2 });
  });

  it("a visible window polls clients every 30 s, client mail every 60 s and batches every 20 s", async () => {
    mainHost(true);
    renderMain();
    await advance(0);
    await advance(60_000);
    expect(loads()).toEqual({ clients: 3, mail: 2, waiting: 4 });
  });

  it.each([
    ["due in 17 s: close watch from the moment it comes within 15 s", 17_000, null, [0, 2_001, 4_001, 6_001, 8_001, 10_001]],
    ["due in 35 s: the slow poll, then close watch from 20,001 ms without asking twice", 35_000, null, [0, 20_000, 22_001]],
    ["paused: only the slow poll", 5_000, "2026-12-17T10:00:00Z", [0, 20_000]],
  ])("a batch %s", async (_what, dueIn, pausedUntil, times) => {
    mainHost(true);
    waitingItems = [{ workspaceId: "w", dueAt: new Date(START + dueIn).toISOString(), startedAt: new Date(START).toISOString(), pausedUntil, files: [] }];
    renderMain();
    await advance(0);
    // Timer by timer, so that each drawing happens at the moment its timer ran.
    while (Date.now() - START < 23_000) {
      await act(async () => {
        await vi.advanceTimersToNextTimerAsync();
      });
    }
    expect(waitingAt.filter((at) => at <= times[times.length - 1])).toEqual(times);
  });

  it("a failing client list is tried again every 2,000 ms while hidden, until it succeeds", async () => {
    mainHost(false);
    listing = () => Promise.reject("Syncthing not managed");
    const { container } = renderMain();
    await advance(0);
    await advance(6_000);
    expect(count("list_folder")).toBe(4);
    expect(container.querySelector("[data-client-list]")!.textContent).toBe("");
    listing = () => [folder("Bàrbara")];
    await advance(2_000);
    expect(count("list_folder")).toBe(5);
    await advance(60_000);
    expect(count("list_folder")).toBe(5);
    expect(screen.getByRole("button", { name: "Bàrbara" })).toBeTruthy();
  });

  it("a list that fails later keeps the last good one", async () => {
    mainHost(true);
    renderMain();
    await advance(0);
    listing = () => Promise.reject("disk gone");
    await advance(30_000);
    expect(screen.getByRole("button", { name: "Bàrbara" })).toBeTruthy();
    expect(screen.getByLabelText(texts.file.syncError)).toBeTruthy();
  });

  it("stops every timer when left, a pending retry included", async () => {
    mainHost(true);
    listing = () => Promise.reject("Syncthing not managed");
    const { unmount } = renderMain();
    await advance(0);
    unmount();
    const before = fake.calls.length;
    await advance(120_000);
    expect(fake.calls.length).toBe(before);
  });
});

describe("sidebar", () => {
  it("lists client folders, remembers the view, and marks the entry of a nested folder", async () => {
    mainHost(true);
    window.localStorage.setItem(VIEW_KEY, JSON.stringify({ kind: "folder", path: "/Bàrbara/2026/Factures" }));
    renderMain();
    await advance(0);
    const nav = screen.getByRole("navigation", { name: texts.appName });
    const barbara = within(nav).getByRole("button", { name: "Bàrbara" });
    expect(barbara.getAttribute("aria-current")).toBe("page");
    expect(within(nav).getByRole("button", { name: texts.nav.recents }).getAttribute("aria-current")).toBeNull();
    // The conflict copy below Àlex shows as the warning triangle.
    expect(within(within(nav).getByRole("button", { name: /Àlex/ })).getByLabelText(texts.file.syncError)).toBeTruthy();

    fireEvent.click(within(nav).getByRole("button", { name: texts.nav.settings }));
    expect(JSON.parse(window.localStorage.getItem(VIEW_KEY)!)).toEqual({ kind: "settings" });
    expect(barbara.getAttribute("aria-current")).toBeNull();
    fireEvent.change(within(nav).getByRole("searchbox", { name: texts.nav.filterClients }), { target: { value: "zz" } });
    expect(within(nav).getByText(texts.nav.noMatch)).toBeTruthy();
  });
});

describe("update banner", () => {
  it("shows on update:ready, stays across views, and a press of Reinicia ara that installs nothing changes nothing", async () => {
    mainHost(true);
    renderMain();
    await advance(0);
    expect(screen.queryByText(texts.update.restart)).toBeNull();
    act(() => fake.emit("update:ready", null));
    fireEvent.click(screen.getByRole("button", { name: texts.nav.settings }));
    fake.answer("update_now", () => Promise.reject("no update"));
    fireEvent.click(screen.getByRole("button", { name: texts.update.restart }));
    await advance(0);
    expect(count("update_now")).toBe(1);
    expect(screen.getByRole("button", { name: texts.update.restart })).toBeTruthy();
  });
});

describe("delete confirmation", () => {
  const ca = new Intl.NumberFormat("ca");
  const many = Array.from({ length: 1200 }, (_, i) => `/Bàrbara/2026/f${i}.pdf`);
  it.each([
    { what: "one file", paths: ["/Bàrbara/2026/factura-0142.pdf"], answer: () => 1, title: "Vols eliminar «factura-0142.pdf»?", toast: texts.delete.doneOne },
    { what: "1,200 files", paths: many, answer: () => 1200, title: "Vols eliminar 1200 fitxers?", toast: `${ca.format(1200)} fitxers eliminats.` },
    { what: "a failure", paths: ["/a.pdf"], answer: () => Promise.reject("Could not move to the trash"), title: "Vols eliminar «a.pdf»?", toast: "Could not move to the trash" },
  ])("$what", async ({ paths, answer, title, toast }) => {
    mainHost(true);
    let settle!: () => void;
    fake.answer("delete_synced_files", () => new Promise((resolve) => (settle = () => resolve(answer()))));
    const after = vi.fn();
    window.__deletePaths = paths;
    window.__afterDelete = after;
    renderMain();
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "delete" }));
    const dialog = screen.getByRole("dialog", { name: title });
    expect(within(dialog).getByText(texts.delete.body)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: texts.delete.confirm }));
    // While it runs the dialog cannot be dismissed.
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(fake.calls.find((c) => c.command === "delete_synced_files")!.args).toEqual({ paths });
    await act(async () => {
      settle();
      await flush(10);
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe(toast);
    expect(after).toHaveBeenCalledTimes(1);
  });

  it("cancel, Escape and a click outside close it without the after-action or a delete", async () => {
    mainHost(true);
    const after = vi.fn();
    window.__deletePaths = ["/a.pdf"];
    window.__afterDelete = after;
    const { baseElement } = renderMain();
    await advance(0);
    const open = () => fireEvent.click(screen.getByRole("button", { name: "delete" }));
    open();
    fireEvent.click(screen.getByRole("button", { name: texts.common.cancel }));
    open();
    fireEvent.keyDown(window, { key: "Escape" });
    open();
    fireEvent.click(baseElement.querySelector("[data-modal-backdrop]")!);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(after).not.toHaveBeenCalled();
    expect(count("delete_synced_files")).toBe(0);
  });
});

describe("toast", () => {
  it("stays 5,000 ms; the same text keeps its timer, a new one gets its own", async () => {
    const { result } = renderHook(() => useToast());
    act(() => result.current[1]("Fitxer eliminat."));
    await advance(3_000);
    act(() => result.current[1]("Fitxer eliminat."));
    await advance(TOAST_MS - 3_000 - 1);
    expect(result.current[0]).toBe("Fitxer eliminat.");
    await advance(1);
    expect(result.current[0]).toBeNull();

    act(() => result.current[1]("primer"));
    await advance(4_000);
    act(() => result.current[1]("segon"));
    await advance(4_999);
    expect(result.current[0]).toBe("segon");
    await advance(1);
    expect(result.current[0]).toBeNull();
  });

  it("shows in the main area as an alert", async () => {
    mainHost(true);
    window.__toastText = "No s’ha pogut moure.";
    renderMain();
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "toast" }));
    expect(within(screen.getByRole("main")).getByRole("alert").textContent).toBe("No s’ha pogut moure.");
    await advance(TOAST_MS);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("status footer", () => {
  it("draws a check that found nothing new in the footer alone; a change of state draws the screen", async () => {
    mainHost(true);
    const upToDate = { ...(records.overview as Overview), state: "upToDate", toDownload: 0, toUpload: 0, currentFile: null };
    fake.answer("sync_overview", () => ({ ...upToDate, checkedAt: START - 5 * 60_000 }));
    renderMain();
    await advance(0);
    const hint = () => document.querySelector("[data-sync-hint]")?.textContent;
    expect(hint()).toBe("Comprovat fa 5 min");
    const renders = window.__viewRenders;
    act(() => fake.emit("sync:overview", { ...upToDate, checkedAt: START + 1_000 }));
    expect(hint()).toBe(texts.sync.checkedNow);
    expect(window.__viewRenders).toBe(renders);
    act(() => fake.emit("sync:overview", { ...upToDate, state: "syncing", toDownload: 2, checkedAt: START + 2_000 }));
    expect(screen.getByRole("status").textContent).toContain(texts.sync.syncing);
    expect(window.__viewRenders).toBeGreaterThan(renders!);
  });

  it("pauses over sync_toggle_pause, disabled until the host answers; the text waits for the next overview", async () => {
    fake = installHost();
    let answer!: () => void;
    fake.answer("sync_toggle_pause", () => new Promise<void>((resolve) => (answer = resolve)));
    const overview = records.overview as Overview;
    const { rerender } = render(<StatusFooter overview={overview} />);
    expect(screen.getByRole("status").textContent).toContain(texts.sync.syncing);
    expect(screen.getByTitle(overview.currentFile!).textContent).toBe(overview.currentFile);
    const button = screen.getByRole("button", { name: texts.sync.pause });
    fireEvent.click(button);
    expect(button).toHaveProperty("disabled", true);
    expect(screen.getByRole("status").textContent).toContain(texts.sync.syncing);
    await act(async () => {
      answer();
      await flush();
    });
    expect(button).toHaveProperty("disabled", false);
    rerender(<StatusFooter overview={{ ...overview, state: "paused" }} />);
    expect(screen.getByRole("status").textContent).toBe(texts.sync.paused + texts.sync.pausedHint);
    expect(screen.getByRole("button", { name: texts.sync.resume })).toBeTruthy();
  });

  it("moves the minutes on with its 30 s clock", async () => {
    installHost();
    render(<StatusFooter overview={{ ...(records.overview as Overview), state: "upToDate", checkedAt: Date.now() - 50_000 }} />);
    expect(screen.getByRole("status").textContent).toContain(texts.sync.checkedNow);
    await advance(30_000);
    expect(screen.getByRole("status").textContent).toContain("Comprovat fa 1 min");
  });

  it("shows neither a control nor a hint before the first overview", () => {
    installHost();
    render(<StatusFooter overview={null} />);
    expect(screen.getByRole("status").textContent).toBe(texts.sync.starting);
    expect(screen.queryByRole("button")).toBeNull();
  });
});
