import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FolderBrowser, type FolderBrowserProps } from "../../src/browser/FolderBrowser";
import type { WaitingBatch } from "../../src/api/client";
import type { Entry } from "../../src/bridge/records";
import { clearSendingMarks } from "../../src/status/marks";
import {
  advancePage,
  CHANGE_RELOAD_MS,
  pageTimersOnTestClock,
  settle,
  signedIn,
  T0,
  untilDrawn as until,
  withService,
  type ServiceContext,
} from "./api-helpers";

type Scenario = ServiceContext["svc"] & {
  addFile(path: string, options?: Record<string, unknown>): { status: Record<string, unknown> };
};

const ctx = withService();
const svc = () => ctx.svc as Scenario;
/** Waits around hundreds of drawn rows, which take long on a busy machine. */
const SLOW = 15_000 * Number(process.env.TEST_TIMEOUT_FACTOR ?? 1);
beforeEach(() => {
  // The view's polls and change reloads run on the test's clock; the host's listings and the web
  // API's answers arrive on real time, and the waits for them keep to it.
  pageTimersOnTestClock();
  Element.prototype.scrollIntoView = () => undefined;
  clearSendingMarks();
});

function entry(path: string, more: Partial<Entry> = {}): Entry {
  return {
    name: path.slice(path.lastIndexOf("/") + 1),
    path,
    isDir: false,
    size: 1024,
    modifiedMs: T0 - 3_600_000,
    incoming: false,
    local: { kind: "synced" },
    ...more,
  };
}
const dirEntry = (path: string) => entry(path, { isDir: true, size: 0 });

/** The host's folders, by path; a folder not listed fails as the host would. */
function serveFolders(folders: Record<string, Entry[]>) {
  ctx.fake.answer("list_folder", (args) => {
    const listing = folders[String(args.path)];
    return listing ? listing : Promise.reject("No s'ha pogut llegir la carpeta");
  });
}

function browse(props: Partial<FolderBrowserProps> = {}) {
  const all = browseProps(props);
  const view = render(<FolderBrowser {...all} />);
  return { props: all, ...view, again: (next: Partial<FolderBrowserProps>) => view.rerender(<FolderBrowser {...all} {...next} />) };
}

function browseProps(props: Partial<FolderBrowserProps> = {}): FolderBrowserProps {
  return {
    path: "/Client A",
    rootLabel: "EMPRESES",
    syncPaused: false,
    visible: true,
    clientMailEnabled: true,
    onSessionExpired: vi.fn(),
    onNotify: vi.fn(),
    waiting: [],
    sendingWorkspace: null,
    onSendNow: vi.fn(),
    onPause: vi.fn(),
    onExclude: vi.fn(),
    onDelete: vi.fn(),
    onNavigate: vi.fn(),
    onMessage: vi.fn(),
    onMove: vi.fn(),
    onArrivals: vi.fn(),
    ...props,
  };
}

const statusRequests = () => svc().requestsTo("POST /sync/status");
const listCalls = () => ctx.fake.calls.filter((c) => c.command === "list_folder");
/** The file commands the view sent, without listings and the web API's way out. */
const fileCalls = () =>
  ctx.fake.calls.filter((c) => !["list_folder", "tokens_load", "shell:http_fetch"].includes(c.command));
const rowNames = () => screen.queryAllByRole("option").map((row) => row.getAttribute("aria-label"));
const list = () => screen.getByRole("listbox");

describe("FolderBrowser: listing and statuses", () => {
  it("asks the web API for the first 500 files only; the 501st shows as unknown to it", async () => {
    await signedIn(ctx);
    const files = Array.from({ length: 501 }, (_, i) => entry(`/Client A/f${String(i).padStart(3, "0")}.pdf`));
    svc().addFile("/Client A/f000.pdf", { notification: { state: "notified" }, addedAt: T0 - 3_600_000 });
    serveFolders({ "/Client A": [dirEntry("/Client A/2024"), ...files] });
    browse();
    await until(() => statusRequests().length === 1, "the status request");
    await until(() => rowNames()[1] === "f000.pdf, Enviat", "the statuses");
    const sent = statusRequests()[0].json as { paths: string[] };
    expect(sent.paths).toHaveLength(500);
    expect(sent.paths[0]).toBe("/Client A/f000.pdf");
    expect(sent.paths).not.toContain("/Client A/f500.pdf");
    expect(sent.paths).not.toContain("/Client A/2024");
    expect(screen.getByText("502 elements")).toBeTruthy();
    // A long folder draws only the rows near what is shown.
    expect(screen.getAllByRole("option").length).toBeLessThan(100);
  });

  it("a folder of folders sends no status request; the root shows its label as the place", async () => {
    await signedIn(ctx);
    serveFolders({ "/": [dirEntry("/Client A"), dirEntry("/Client B")] });
    const { props } = browse({ path: "/" });
    await until(() => rowNames().length === 2, "the folders");
    await settle();
    expect(statusRequests()).toHaveLength(0);
    const crumbs = screen.getByRole("navigation", { name: "EMPRESES" });
    expect(within(crumbs).queryAllByRole("button")).toEqual([]);
    fireEvent.keyDown(list(), { key: "Backspace" });
    expect(props.onNavigate).not.toHaveBeenCalled();
    fireEvent.doubleClick(screen.getByRole("option", { name: "Client B" }));
    expect(props.onNavigate).toHaveBeenCalledWith("/Client B");
  });

  it("an answer for a folder no longer shown is dropped; a failure after a listing keeps it", async () => {
    await signedIn(ctx);
    let answerOld: (entries: Entry[]) => void = () => undefined;
    const calls: string[] = [];
    ctx.fake.answer("list_folder", (args) => {
      calls.push(String(args.path));
      if (args.path === "/Client A") return new Promise<Entry[]>((resolve) => (answerOld = resolve));
      if (calls.filter((p) => p === "/Client B").length > 1) return Promise.reject("syncthing unreachable: not started");
      return [entry("/Client B/b.pdf")];
    });
    const view = browse();
    await until(() => calls.length === 1, "the first listing");
    view.again({ path: "/Client B" });
    await until(() => rowNames()[0] === "b.pdf, Al dia", "the second folder");
    answerOld([entry("/Client A/a.pdf")]);
    await settle();
    expect(rowNames()).toEqual(["b.pdf, Al dia"]);
    // A later failure leaves the listing on screen, without a notice.
    act(() => ctx.fake.emit("sync:changed", null));
    await advancePage(CHANGE_RELOAD_MS);
    await until(() => calls.length === 3, "the reload");
    await settle();
    expect(rowNames()).toEqual(["b.pdf, Al dia"]);
    expect(screen.queryByText("No s’ha pogut llegir la carpeta.")).toBeNull();
  });

  it("a failing first listing shows the notice with a retry; another folder shows the skeleton until it answers", async () => {
    await signedIn(ctx);
    serveFolders({});
    const view = browse();
    await until(() => screen.queryByText("No s’ha pogut llegir la carpeta.") !== null, "the notice");
    serveFolders({ "/Client A": [entry("/Client A/a.pdf")] });
    fireEvent.click(screen.getByRole("button", { name: "Torna-ho a provar" }));
    await until(() => rowNames().length === 1, "the listing after the retry");
    serveFolders({});
    view.again({ path: "/Client C" });
    expect(document.querySelector("[data-skeleton]")).not.toBeNull();
  });
});

describe("FolderBrowser: selection and keys", () => {
  const folder = [dirEntry("/Client A/2024"), entry("/Client A/a.pdf"), entry("/Client A/b.pdf"), entry("/Client A/in.pdf", { incoming: true, local: { kind: "downloading" } })];

  it("the bar counts selected files only and hands them on in listing order", async () => {
    await signedIn(ctx);
    serveFolders({ "/Client A": folder });
    const { props } = browse();
    await until(() => rowNames().length === 4, "the rows");
    fireEvent.click(screen.getByRole("option", { name: "2024" }));
    expect(screen.queryByRole("toolbar")).toBeNull();
    fireEvent.keyDown(list(), { key: "Delete" });
    expect(props.onDelete).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("option", { name: "b.pdf, Al dia" }), { ctrlKey: true });
    fireEvent.click(screen.getByRole("option", { name: "a.pdf, Al dia" }), { ctrlKey: true });
    const bar = screen.getByRole("toolbar", { name: "2 fitxers seleccionats" });
    fireEvent.click(within(bar).getByRole("button", { name: "Mou a…" }));
    expect(vi.mocked(props.onMove).mock.calls[0][0]).toEqual({ paths: ["/Client A/a.pdf", "/Client A/b.pdf"] });
    fireEvent.keyDown(list(), { key: "Backspace", ctrlKey: true });
    expect(vi.mocked(props.onDelete).mock.calls[0][0]).toEqual({ paths: ["/Client A/a.pdf", "/Client A/b.pdf"] });
    // Enter and Ctrl+R with three items selected do nothing.
    fireEvent.keyDown(list(), { key: "Enter" });
    fireEvent.keyDown(list(), { key: "r", ctrlKey: true });
    expect(fileCalls()).toEqual([]);
    fireEvent.click(within(bar).getByRole("button", { name: "Treu la selecció" }));
    expect(screen.queryByRole("toolbar")).toBeNull();
  });

  it("Enter opens the one selected item, Ctrl+R reveals it, Backspace goes up, the arrows move", async () => {
    await signedIn(ctx);
    serveFolders({ "/Client A/2024": [entry("/Client A/2024/a.pdf"), entry("/Client A/2024/b.pdf")] });
    const { props } = browse({ path: "/Client A/2024" });
    await until(() => rowNames().length === 2, "the rows");
    fireEvent.keyDown(list(), { key: "ArrowDown" });
    fireEvent.keyDown(list(), { key: "ArrowDown" });
    expect(list().getAttribute("aria-activedescendant")).toBe("entry-" + encodeURIComponent("/Client A/2024/b.pdf"));
    fireEvent.keyDown(list(), { key: "Enter" });
    fireEvent.keyDown(list(), { key: "R", metaKey: true });
    expect(fileCalls()).toEqual([
      { command: "open_synced_file", args: { path: "/Client A/2024/b.pdf" } },
      { command: "reveal_synced_file", args: { path: "/Client A/2024/b.pdf" } },
    ]);
    fireEvent.keyDown(list(), { key: "a", ctrlKey: true });
    expect(screen.getByRole("toolbar", { name: "2 fitxers seleccionats" })).toBeTruthy();
    fireEvent.keyDown(list(), { key: "Escape" });
    expect(screen.queryByRole("toolbar")).toBeNull();
    fireEvent.keyDown(list(), { key: "Backspace" });
    expect(props.onNavigate).toHaveBeenCalledWith("/Client A");
  });

  it.each([["Reprèn"], ["Pausa"], ["Envia ara"]])("Enter on «%s» inside the list is the button's alone", async (label) => {
    await signedIn(ctx);
    serveFolders({ "/Client A": [entry("/Client A/a.pdf")] });
    const batch: WaitingBatch = {
      workspaceId: "Client A",
      startedAt: new Date(T0 - 60_000).toISOString(),
      dueAt: new Date(T0 + 5 * 60_000).toISOString(),
      files: [{ fileId: "f1", path: "/Client A/queued.pdf" }],
    };
    browse({ syncPaused: true, waiting: [batch] });
    await until(() => rowNames().some((n) => n?.startsWith("a.pdf")), "the row");
    fireEvent.click(screen.getByRole("option", { name: /^a\.pdf/ }));
    const button = within(list()).getByRole("button", { name: new RegExp(label) });
    button.focus();
    fireEvent.keyDown(button, { key: "Enter" });
    fireEvent.keyDown(button, { key: "Escape" });
    expect(fileCalls()).toEqual([]);
    expect(screen.getByRole("toolbar", { name: "1 fitxer seleccionat" })).toBeTruthy();
  });

  it("the active item names a drawn row: none once the cursor's row has scrolled out of a long folder", async () => {
    await signedIn(ctx);
    serveFolders({ "/Client A": Array.from({ length: 300 }, (_, i) => entry(`/Client A/f${String(i).padStart(4, "0")}.pdf`)) });
    browse();
    await until(() => rowNames()[0] === "f0000.pdf, Al dia", "the rows", SLOW);
    fireEvent.keyDown(list(), { key: "ArrowDown" });
    expect(list().getAttribute("aria-activedescendant")).toBe(screen.getAllByRole("option")[0].id);
    Object.defineProperty(list(), "scrollTop", { configurable: true, value: 10_000 });
    fireEvent.scroll(list());
    await until(() => !rowNames().includes("f0000.pdf, Al dia"), "the first row out of the drawing", SLOW);
    const active = list().getAttribute("aria-activedescendant");
    expect(active === null || document.getElementById(active) !== null).toBe(true);
  }, SLOW * 2);

  it("an incoming row takes no selection and opens nothing", async () => {
    await signedIn(ctx);
    serveFolders({ "/Client A": folder });
    browse();
    await until(() => rowNames().length === 4, "the rows");
    const incoming = screen.getByRole("option", { name: "in.pdf, Baixant…" });
    fireEvent.click(incoming, { metaKey: true });
    fireEvent.doubleClick(incoming);
    expect(screen.queryByRole("toolbar")).toBeNull();
    expect(incoming.getAttribute("data-select-key")).toBeNull();
    expect(fileCalls()).toEqual([]);
  });
});

/** The browser under a parent that follows its navigation, as the main screen does. */
function renderNavigating(start: string) {
  function Browser() {
    const [path, setPath] = useState(start);
    return <FolderBrowser {...browseProps()} path={path} onNavigate={setPath} />;
  }
  return render(<Browser />);
}

describe("FolderBrowser: moving between folders", () => {
  it("keeps the list and its focus: Enter goes in, Backspace comes out, and again", async () => {
    await signedIn(ctx);
    serveFolders({
      "/Client A": [dirEntry("/Client A/2026"), entry("/Client A/a.pdf")],
      "/Client A/2026": [entry("/Client A/2026/b.pdf")],
    });
    renderNavigating("/Client A");
    await until(() => rowNames().length === 2, "the client folder");
    list().focus();
    for (let round = 0; round < 2; round++) {
      fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
      fireEvent.keyDown(document.activeElement!, { key: "Enter" });
      await until(() => rowNames().join() === "b.pdf, Al dia", "the sub-folder");
      expect(document.activeElement).toBe(list());
      expect(list().getAttribute("aria-activedescendant")).toBeNull();
      fireEvent.keyDown(document.activeElement!, { key: "Backspace" });
      await until(() => rowNames().length === 2, "the client folder again");
      expect(document.activeElement).toBe(list());
    }
  });
});

describe("FolderBrowser: coming back to a folder", () => {
  it("lists it as new: files added while away are not taken as arriving", async () => {
    await signedIn(ctx);
    const folders: Record<string, Entry[]> = { "/Client A": [dirEntry("/Client A/2026"), entry("/Client A/old.pdf")] };
    serveFolders(folders);
    renderNavigating("/Client A");
    await until(() => rowNames().length === 2, "the client folder");
    list().focus();
    fireEvent.keyDown(list(), { key: "ArrowDown" });
    fireEvent.keyDown(list(), { key: "Enter" });
    // The sub-folder cannot be listed; meanwhile a file comes to the client folder.
    await until(() => screen.queryByText("No s’ha pogut llegir la carpeta.") !== null, "the failure notice");
    folders["/Client A"] = [dirEntry("/Client A/2026"), entry("/Client A/new.pdf"), entry("/Client A/old.pdf")];
    fireEvent.keyDown(list(), { key: "Backspace" });
    await until(() => rowNames().length === 3, "the client folder again");
    expect(document.querySelector("[data-waiting-card]")).toBeNull();
  });
});

describe("FolderBrowser: drops", () => {
  it.each([
    ["one file", ["/home/u/a.pdf"], { ok: true, value: ["a.pdf"] }, "1 fitxer copiat a «Client A».", true],
    ["only folders", ["/home/u/dir"], { ok: true, value: [] }, "0 fitxers copiats a «Client A».", true],
    ["a failure", ["/home/u/a.pdf"], { ok: false, error: "No s'ha pogut copiar a.pdf: Permission denied" }, "No s'ha pogut copiar a.pdf: Permission denied", false],
  ] as const)("%s", async (_name, paths, answer, message, reloads) => {
    await signedIn(ctx);
    serveFolders({ "/Client A": [] });
    ctx.fake.answer("import_files", () => (answer.ok ? answer.value : Promise.reject(answer.error)));
    const { props } = browse();
    await until(() => screen.queryByText("Aquesta carpeta és buida") !== null, "the empty folder");
    await until(() => ctx.fake.listenerCount("shell:file-drop") === 1, "the drop subscription");
    ctx.fake.emit("shell:drag-enter", { paths });
    await until(() => screen.queryByText("Deixa anar per copiar-ho a «Client A»") !== null, "the drop notice");
    const before = listCalls().length;
    ctx.fake.emit("shell:file-drop", { paths });
    await until(() => vi.mocked(props.onMessage).mock.calls.length === 1, "the message");
    expect(props.onMessage).toHaveBeenCalledWith(message);
    expect(screen.queryByText("Deixa anar per copiar-ho a «Client A»")).toBeNull();
    expect(ctx.fake.calls.find((c) => c.command === "import_files")?.args).toEqual({ into: "/Client A", sources: paths });
    await settle();
    expect(listCalls().length > before).toBe(reloads);
  });

  it("a drop without paths only hides the notice; leaving hides it too", async () => {
    await signedIn(ctx);
    serveFolders({ "/": [] });
    const { props } = browse({ path: "/" });
    await until(() => ctx.fake.listenerCount("shell:drag-leave") === 1, "the subscriptions");
    ctx.fake.emit("shell:drag-over", { x: 1, y: 1 });
    await until(() => screen.queryByText("Deixa anar per copiar-ho a «EMPRESES»") !== null, "the notice");
    ctx.fake.emit("shell:drag-leave", null);
    await until(() => screen.queryByText("Deixa anar per copiar-ho a «EMPRESES»") === null, "the notice gone");
    ctx.fake.emit("shell:file-drop", { paths: [] });
    await settle();
    expect(ctx.fake.calls.some((c) => c.command === "import_files")).toBe(false);
    expect(props.onMessage).not.toHaveBeenCalled();
  });
});

describe("FolderBrowser: arriving files", () => {
  it("a file new in the second listing moves to the card and back, with the poll at 1,500 ms meanwhile", async () => {
    await signedIn(ctx);
    const folders: Record<string, Entry[]> = { "/Client A": [entry("/Client A/old.pdf")] };
    serveFolders(folders);
    const { props } = browse();
    await until(() => rowNames().length === 1, "the first listing");
    expect(props.onArrivals).toHaveBeenLastCalledWith(0);
    folders["/Client A"] = [entry("/Client A/new.pdf"), entry("/Client A/old.pdf")];
    act(() => ctx.fake.emit("sync:changed", null));
    await advancePage(CHANGE_RELOAD_MS);
    await until(() => document.querySelector("[data-waiting-card]") !== null, "the card");
    // The count goes to the parent from an effect after the drawing: waited for, not raced.
    await until(() => vi.mocked(props.onArrivals).mock.lastCall?.[0] === 1, "one arrival reported");
    const card = document.querySelector("[data-waiting-card]") as HTMLElement;
    expect(within(card).getByRole("option", { name: "new.pdf, S’enviarà aviat" })).toBeTruthy();
    expect(rowNames().filter((n) => n?.startsWith("new.pdf")).length).toBe(1);
    // The faster poll lists again every 1,500 ms, with no event: a listing at each of two
    // intervals, where the 30,000 ms poll would have made none.
    for (let poll = 1; poll <= 2; poll++) {
      const at = listCalls().length;
      await advancePage(1_500);
      await until(() => listCalls().length > at, `fast poll ${poll}`);
    }
    // Once the web API knows it was notified, the next poll leaves it to the list.
    svc().addFile("/Client A/new.pdf", { notification: { state: "notified" }, addedAt: T0 - 60_000 });
    await advancePage(1_500);
    await until(() => document.querySelector("[data-waiting-card]") === null, "the card gone");
    expect(rowNames()).toEqual(["new.pdf, Enviat", "old.pdf, Al dia"]);
    await until(() => vi.mocked(props.onArrivals).mock.lastCall?.[0] === 0, "no arrival reported");
  });

  it("a file that leaves the listing and comes back is seen anew, and arrives again", async () => {
    await signedIn(ctx);
    const folders: Record<string, Entry[]> = { "/Client A": [entry("/Client A/old.pdf")] };
    serveFolders(folders);
    browse();
    await until(() => rowNames().length === 1, "the first listing");
    const listAgain = async (listing: Entry[]) => {
      folders["/Client A"] = listing;
      const at = listCalls().length;
      act(() => ctx.fake.emit("sync:changed", null));
      await advancePage(CHANGE_RELOAD_MS);
      await until(() => listCalls().length > at, "the reload");
      await settle();
    };
    await listAgain([entry("/Client A/new.pdf"), entry("/Client A/old.pdf")]);
    expect(document.querySelector("[data-waiting-card]")).not.toBeNull();
    await listAgain([entry("/Client A/old.pdf")]);
    vi.setSystemTime(T0 + 100_000);
    await listAgain([entry("/Client A/new.pdf"), entry("/Client A/old.pdf")]);
    const card = document.querySelector("[data-waiting-card]") as HTMLElement | null;
    expect(card && within(card).queryByRole("option", { name: "new.pdf, S’enviarà aviat" })).toBeTruthy();
  });
});
