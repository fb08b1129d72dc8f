import { act, fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { renderActivityView } from "./activity-helpers";
import type { WaitingBatch } from "../../src/api/client";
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
  addFileEvent(event: Record<string, unknown>): Record<string, unknown>;
  addWaitingBatch(batch: Record<string, unknown>): Record<string, unknown>;
  setPathStatus(path: string, status: Record<string, unknown> | null): unknown;
};

const ctx = withService();

// The view's polls and change reloads run on the test's clock: a load comes when a test moves
// the clock on, never because the machine was slow. The answers travel over real sockets, and
// the waits for them keep to real time.
beforeEach(() => pageTimersOnTestClock());
// jsdom lays nothing out, so it has no scrolling into view.
beforeEach(() => {
  Element.prototype.scrollIntoView = () => undefined;
});
const svc = () => ctx.svc as Scenario;
/** Waits around a hundred drawn rows, which take long on a busy machine. */
const SLOW = 15_000 * Number(process.env.TEST_TIMEOUT_FACTOR ?? 1);
const iso = (offset: number) => new Date(T0 + offset).toISOString();

const view = renderActivityView;

const eventRequests = () => svc().requestsTo("GET /file-events");
const statusRequests = () => svc().requestsTo("POST /sync/status");
const rowNames = () => screen.queryAllByRole("option").map((row) => row.getAttribute("aria-label"));

describe("ActivityView against the web API", () => {
  it("shows events by day with their delivery states, asking each added path once", async () => {
    await signedIn(ctx);
    svc().addFile("/Client A/2024/a.pdf", { actorName: "Anna", addedAt: T0 - 60 * 60_000, notification: { state: "notified" } });
    svc().addFileEvent({ action: "added", filePath: "/Client A/2024/a.pdf", createdAt: iso(-30 * 60_000), actorName: "Anna" });
    svc().addFileEvent({ action: "modified", filePath: "/Client B/b.xlsx", createdAt: iso(-26 * 3_600_000) });
    svc().addFileEvent({ action: "deleted", filePath: "/c.txt", createdAt: iso(-27 * 3_600_000), actorName: null });
    view();
    await until(() => statusRequests().length === 1 && screen.queryAllByRole("option").length === 4, "rows with statuses");
    await until(() => rowNames()[0] === "a.pdf, Enviat", "the status answer");
    expect(eventRequests()[0].query).toEqual({ page: "1", limit: "100" });
    expect(statusRequests()[0].json).toEqual({ paths: ["/Client A/2024/a.pdf"] });
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toEqual(["Avui", "Ahir"]);
    expect(rowNames()).toEqual(["a.pdf, Enviat", "a.pdf, Enviat", "b.xlsx, Modificat", "c.txt, Eliminat"]);
    const deleted = screen.getByRole("option", { name: "c.txt, Eliminat" });
    expect(within(deleted).queryAllByRole("button")).toEqual([]);
    expect(deleted.textContent).toContain("Sistema");
    expect(screen.queryByText("Carrega’n més")).toBeNull();
  });

  it("more pages ask for a bigger first page at once", async () => {
    await signedIn(ctx);
    for (let i = 0; i < 101; i++) svc().addFileEvent({ action: "modified", filePath: `/C/${i}.pdf`, createdAt: iso(-i * 1000) });
    view();
    await until(() => screen.queryByText("Carrega’n més") !== null, "the more button", SLOW);
    expect(screen.getAllByRole("option")).toHaveLength(100);
    fireEvent.click(screen.getByText("Carrega’n més"));
    await until(() => screen.queryAllByRole("option").length === 101, "the second page", SLOW);
    expect(eventRequests().map((r) => r.query.limit)).toEqual(["100", "200"]);
    expect(screen.queryByText("Carrega’n més")).toBeNull();
  }, SLOW * 2);

  it("«Carrega’n més» starts the poll cycle afresh: the next load comes a full interval after the press", async () => {
    await signedIn(ctx);
    for (let i = 0; i < 101; i++) svc().addFileEvent({ action: "modified", filePath: `/C/${i}.pdf`, createdAt: iso(-i * 1000) });
    view();
    await until(() => screen.queryByText("Carrega’n més") !== null, "the more button", SLOW);
    await advancePage(20_000);
    fireEvent.click(screen.getByText("Carrega’n més"));
    await until(() => eventRequests().length === 2, "the bigger page", SLOW);
    await advancePage(10_000);
    await advancePage(19_999);
    expect(eventRequests().map((r) => r.query.limit)).toEqual(["100", "200"]);
    await advancePage(1);
    await until(() => eventRequests().length === 3, "the next poll", SLOW);
    expect(eventRequests()[2].query.limit).toBe("200");
  }, SLOW * 2);

  it("a slow events answer never replaces a newer one", async () => {
    await signedIn(ctx);
    svc().addFileEvent({ action: "modified", filePath: "/C/new.pdf" });
    const stale = { items: [{ identifier: "old", action: "modified", filePath: "/C/old.pdf", fileName: "old.pdf", fileId: "o", createdAt: iso(0) }], pagination: { nextPage: null } };
    svc().fault("GET /file-events", { status: 200, json: stale, hang: true, times: 1 });
    view();
    await until(() => svc().hanging("GET /file-events") === 1, "the first load to hang");
    act(() => ctx.fake.emit("sync:changed", null));
    await advancePage(CHANGE_RELOAD_MS);
    await until(() => rowNames().length === 1, "the newer answer");
    svc().release("GET /file-events");
    await until(() => eventRequests().every((r) => r.status !== undefined), "the slow answer");
    await settle();
    expect(rowNames()).toEqual(["new.pdf, Modificat"]);
  });

  it("a slow status answer never replaces a newer one", async () => {
    await signedIn(ctx);
    const { status } = svc().addFile("/Client A/a.pdf", { notification: { state: "pending" } });
    const stale = { items: { "/Client A/a.pdf": { ...status, notification: { state: "notified" } } } };
    svc().fault("POST /sync/status", { status: 200, json: stale, hang: true, times: 1 });
    view();
    await until(() => svc().hanging("POST /sync/status") === 1, "the first status request to hang");
    act(() => ctx.fake.emit("sync:changed", null));
    await advancePage(CHANGE_RELOAD_MS);
    await until(() => statusRequests().length === 2 && statusRequests()[1].status === 200, "the newer statuses");
    await until(() => rowNames()[0] === "a.pdf, S’enviarà aviat", "the newer status on the row");
    svc().release("POST /sync/status");
    await until(() => statusRequests()[0].status === 200, "the slow answer");
    await settle();
    expect(rowNames()).toEqual(["a.pdf, S’enviarà aviat"]);
  });

  it("a failed first load offers a retry; a later failure keeps the list", async () => {
    await signedIn(ctx);
    svc().addFileEvent({ action: "modified", filePath: "/C/x.pdf" });
    svc().fault("GET /file-events", { status: 500, times: 1 });
    view();
    await until(() => screen.queryByText("No s’ha pogut carregar l’activitat.") !== null, "the failure notice");
    fireEvent.click(screen.getByRole("button", { name: "Torna-ho a provar" }));
    await until(() => screen.queryAllByRole("option").length === 1, "the list");
    svc().fault("GET /file-events", { status: 500, times: 1 });
    act(() => ctx.fake.emit("sync:changed", null));
    await advancePage(CHANGE_RELOAD_MS);
    await until(() => eventRequests().length === 3 && eventRequests()[2].status === 500, "the failing reload");
    expect(screen.getAllByRole("option")).toHaveLength(1);
    expect(screen.queryByText("No s’ha pogut carregar l’activitat.")).toBeNull();
  });

  it("empty: the notice; a batch file stands in its card and not in the list", async () => {
    await signedIn(ctx);
    const { unmount } = view();
    await until(() => screen.queryByText("Encara no hi ha activitat") !== null, "the empty notice");
    unmount();
    svc().addFile("/Client A/a.pdf", { batch: true });
    const batches = (await svc().state()).batches as WaitingBatch[];
    view({ waiting: batches });
    await until(() => screen.queryByRole("region", { name: "Per enviar a Client A" }) !== null, "the card");
    await until(() => eventRequests().length >= 2 && eventRequests().every((r) => r.status), "the events");
    expect(screen.getAllByRole("option").map((r) => r.id)).toEqual([`waiting-${batches[0].files[0].fileId}`]);
    expect(screen.queryByText("Encara no hi ha activitat")).toBeNull();
  });

  it("the cards and their actions show while the events load and while their loads fail", async () => {
    await signedIn(ctx);
    svc().addFile("/Client A/a.pdf", { batch: true });
    const batches = (await svc().state()).batches as WaitingBatch[];
    svc().fault("GET /file-events", { hang: true, times: 1 });
    const { props, unmount } = view({ waiting: batches });
    await until(() => svc().hanging("GET /file-events") === 1, "the first load to hang");
    expect(screen.getByRole("region", { name: "Per enviar a Client A" })).toBeTruthy();
    unmount();
    svc().release("GET /file-events");
    svc().fault("GET /file-events", { status: 500 });
    view({ waiting: batches, onPause: props.onPause });
    await until(() => screen.queryByText("No s’ha pogut carregar l’activitat.") !== null, "the failure notice");
    fireEvent.click(screen.getByRole("button", { name: "Pausa" }));
    expect(props.onPause).toHaveBeenCalledWith(batches[0]);
  });

  it("Enter on a button inside the list is the button's alone, not the cursor row's", async () => {
    await signedIn(ctx);
    svc().addFile("/Client A/a.pdf", { batch: true });
    svc().addFileEvent({ action: "modified", filePath: "/C/x.pdf" });
    const batches = (await svc().state()).batches as WaitingBatch[];
    view({ waiting: batches });
    await until(() => screen.queryByRole("option", { name: "x.pdf, Modificat" }) !== null, "the row");
    const list = screen.getByRole("listbox", { name: "Activitat" });
    fireEvent.keyDown(list, { key: "ArrowDown" });
    expect(list.getAttribute("aria-activedescendant")).toBe(screen.getByRole("option", { name: "x.pdf, Modificat" }).id);
    fireEvent.keyDown(screen.getByRole("button", { name: "Pausa" }), { key: "Enter" });
    fireEvent.keyDown(list, { key: "Enter" });
    await until(() => ctx.fake.commands().includes("open_synced_file"), "the open");
    expect(ctx.fake.calls.filter((c) => c.command === "open_synced_file")).toHaveLength(1);
  });

  it("with mail off the card is not shown and the row is", async () => {
    await signedIn(ctx);
    svc().addFile("/Client A/a.pdf", { batch: true });
    const batches = (await svc().state()).batches as WaitingBatch[];
    view({ waiting: batches, clientMailEnabled: false });
    await until(() => screen.queryAllByRole("option").length === 1, "the row");
    expect(screen.queryByRole("region", { name: /Per enviar/ })).toBeNull();
    expect(screen.getByRole("option").id).toMatch(/^row-/);
  });

  it("a file whose notice failed offers «Avisa el client» with its status's workspace and id", async () => {
    await signedIn(ctx);
    const { status } = svc().addFile("/Client A/a.pdf", { notification: { state: "not_notified", reason: "send_failed" } });
    const { props } = view();
    await until(() => screen.queryByRole("button", { name: "Avisa el client" }) !== null, "the notify button");
    fireEvent.click(screen.getByRole("button", { name: "Avisa el client" }));
    expect(props.onNotify).toHaveBeenCalledWith({ workspaceId: "Client A", fileId: status.fileId, fileName: "a.pdf" }, expect.any(Function));
  });

  it("keyboard: arrows move the cursor, Ctrl+R reveals, Delete asks, Enter after a click opens one file", async () => {
    await signedIn(ctx);
    for (const name of ["c", "b", "a"]) svc().addFileEvent({ action: "modified", filePath: `/C/${name}.pdf` });
    const { props } = view();
    await until(() => screen.queryAllByRole("option").length === 3, "rows");
    const list = screen.getByRole("listbox", { name: "Activitat" });
    list.focus();
    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.keyDown(list, { key: "ArrowDown" });
    expect(list.getAttribute("aria-activedescendant")).toBe(screen.getAllByRole("option")[1].id);
    const reveal = fireEvent.keyDown(list, { key: "r", ctrlKey: true });
    expect(reveal).toBe(false);
    await until(() => ctx.fake.commands().includes("reveal_synced_file"), "the reveal");
    expect(ctx.fake.calls.find((c) => c.command === "reveal_synced_file")!.args).toEqual({ path: "/C/b.pdf" });
    fireEvent.keyDown(list, { key: "Delete" });
    expect(props.onDelete).toHaveBeenCalledWith({ paths: ["/C/b.pdf"] }, expect.any(Function));

    const first = screen.getAllByRole("option")[0];
    fireEvent.mouseDown(first);
    first.focus();
    fireEvent.click(first);
    expect(list.getAttribute("aria-activedescendant")).toBeNull();
    fireEvent.keyDown(first, { key: "ArrowDown" });
    expect(document.activeElement).toBe(list);
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    await until(() => ctx.fake.commands().includes("open_synced_file"), "the open");
    await settle();
    expect(ctx.fake.calls.filter((c) => c.command === "open_synced_file").map((c) => c.args)).toEqual([{ path: "/C/a.pdf" }]);
  });
});
