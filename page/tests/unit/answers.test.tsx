/*
 * Answers of the web API that the screens cannot read: one malformed item costs
 * its own row and nothing else, a list that is missing is a failed load (the
 * screen keeps what it showed), and paths that cannot lie inside the synced
 * folder never become rows.
 */
import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { renderActivityView } from "./activity-helpers";
import { pathStatusOf, rowStatus, toStatusMap } from "../../src/activity/rows";
import { useWaitingBatches } from "../../src/activity/useWaitingBatches";
import * as api from "../../src/api/client";
import { toFileEvent } from "../../src/api/answers";
import { NotifyDialog, type NotifyTarget } from "../../src/dialogs/NotifyDialog";
import { folderTrail, isMarkedSending, toServerPath } from "../../src/status";
import { clearSendingMarks } from "../../src/status/marks";
import { isSyncedTreePath } from "../../src/status/paths";
import { texts } from "../../src/ui/texts";
import {
  advancePage,
  CHANGE_RELOAD_MS,
  pageTimersOnTestClock,
  settle,
  signedIn,
  T0,
  untilDrawn as until,
  withService,
} from "./api-helpers";

const ctx = withService();
beforeEach(async () => {
  // The lists' polls and change reloads run on the test's clock; the answers travel over real
  // sockets, and the waits for them keep to real time.
  pageTimersOnTestClock();
  clearSendingMarks();
  Element.prototype.scrollIntoView = () => undefined;
  await signedIn(ctx);
});

const iso = (offset = 0) => new Date(T0 + offset).toISOString();

/** Paths that name nothing inside the synced folder, as a hostile or broken web API might send them. */
const OUTSIDE = [
  "../../etc/passwd",
  "/Client A/../../etc/passwd",
  "\\..\\..\\outside\\secret.txt",
  "/Client A/./a.pdf",
  "/Client A/a\u0000.pdf",
  "/Client A/a\n.pdf",
  "/Client A/a\u0085.pdf",
  "C:\\Windows\\win.ini",
  "/",
  "",
];

const event = (n: number, fields: Record<string, unknown> = {}) => ({
  identifier: `e${n}`,
  action: "added",
  filePath: `/Client A/bo-${n}.pdf`,
  fileName: `bo-${n}.pdf`,
  fileId: `f${n}`,
  workspaceId: "Client A",
  createdAt: iso(-n * 60_000),
  actorName: "Anna",
  notifications: [],
  ...fields,
});

/** Two good events around every kind of item the screens cannot read. */
const MIXED_EVENTS = [
  event(1),
  null,
  3,
  "x",
  [],
  event(2, { action: null }),
  event(3, { filePath: {} }),
  event(4, { notifications: "x" }),
  event(5, { fileName: 7 }),
  event(6, { identifier: { id: 6 } }),
  event(7, { createdAt: 5 }),
  event(8, { workspaceId: 8 }),
  event(9, { actorName: ["x"] }),
  event(10, { fileId: undefined }),
  ...OUTSIDE.map((filePath, i) => event(100 + i, { filePath, fileName: filePath.split(/[\\/]/).pop() })),
  event(11, { action: "modified", workspaceId: null, actorName: null, notifications: null }),
];

describe("the path rule", () => {
  it.each(OUTSIDE)("%j cannot lie inside the synced folder", (path) => {
    expect(isSyncedTreePath(path)).toBe(false);
  });

  it.each(["/Client A/2024/factura.pdf", "Client A/a.pdf", "/Client A\\sub\\a.pdf", "/Bàrbara Puig/..nota.txt", "/C/a..b.pdf", "/etc/passwd", "//Client A/a.pdf", "\\\\Client A\\a.pdf"])(
    "%j is a path of the synced tree",
    (path) => expect(isSyncedTreePath(path)).toBe(true),
  );
});

describe("lists with items the screens cannot read", () => {
  it("events: only the readable ones, in order; a mail record that is no record is left out, one whose statuses are no list has none", async () => {
    const mail = [null, { statuses: "x" }, { statuses: [null, { key: 1, timestamp: iso() }, { key: "sent", timestamp: iso() }] }];
    ctx.svc.fault("GET /file-events", {
      status: 200,
      json: { items: [...MIXED_EVENTS, event(12, { identifier: 12, notifications: mail })], pagination: { nextPage: null } },
      times: 1,
    });
    const { items } = await api.listFileEvents(1, 100);
    expect(items.map((e) => e.identifier)).toEqual(["e1", "e11", "12"]);
    expect(items[2].notifications).toEqual([{ statuses: [] }, { statuses: [{ key: "sent", timestamp: iso() }] }]);
  });

  it("statuses: entries whose fields have other types are left out", async () => {
    const good = { workspaceId: "Client A", fileId: "f1", notification: { state: "notified" }, addedAt: iso(), emails: [] };
    ctx.svc.fault("POST /sync/status", {
      status: 200,
      json: {
        items: {
          "/a": good,
          "/b": { ...good, fileId: 3 },
          "/c": { ...good, notification: "x" },
          "/d": { ...good, notification: { state: null, reason: 4, backlog: "yes" } },
          "/e": { ...good, emails: "x" },
          "/f": { ...good, addedAt: 1 },
          "/g": null,
          "/h": { fileId: "f8", workspaceId: null },
        },
      },
      times: 1,
    });
    const statuses = await api.getPathStatuses(["/a"]);
    expect([...statuses.keys()]).toEqual(["/a", "/d", "/h"]);
    expect(statuses.get("/a")).toMatchObject({ workspaceId: "Client A", fileId: "f1", notification: { state: "notified" } });
    expect(statuses.get("/d")).toMatchObject({ fileId: "f1", notification: { state: null, reason: null, backlog: null } });
  });

  const sent = { statuses: [{ key: "sent", timestamp: iso(-30_000) }] };
  const delivered = { statuses: [{ key: "delivered", timestamp: iso(-30_000) }] };
  it.each<[string, string, Record<string, unknown>]>([
    ["one recipient sent, the other without statuses yet", "sending", { emails: [sent, {}] }],
    ["one recipient sent, the other with statuses null", "sending", { emails: [sent, { statuses: null }] }],
    ["one recipient sent, the other with statuses as text", "sending", { emails: [sent, { statuses: "sent" }] }],
    ["one recipient sent, the other with statuses as an object", "sending", { emails: [sent, { statuses: { key: "sent" } }] }],
    ["one recipient sent, the other with statuses as a number", "sending", { emails: [sent, { statuses: 3 }] }],
    ["the only recipient without statuses, the notice already out", "sending", { emails: [{}], notification: { state: "notified" } }],
    ["a notification without a state, added a minute ago", "scheduled", { notification: {}, addedAt: iso(-60_000) }],
    ["a notification whose state is not text, added ten minutes ago", "notNotified", { notification: { state: 7 }, addedAt: iso(-600_000) }],
    ["a notification without a state, its mail delivered", "delivered", { notification: { reason: null }, emails: [delivered] }],
  ])("a status answer with %s shows %s", async (_name, key, fields) => {
    const e = toFileEvent(event(1, { workspaceId: null }))!;
    const answer = { workspaceId: "Client A", fileId: "f1", notification: null, addedAt: iso(-600_000), emails: [], ...fields };
    ctx.svc.fault("POST /sync/status", { status: 200, json: { items: { [e.filePath]: answer } }, times: 1 });
    const statuses = toStatusMap(await api.getPathStatuses([e.filePath]));
    expect(rowStatus(e, pathStatusOf(e, statuses), true, Date.now()).key).toBe(key);
  });

  it("events and batch files whose paths begin with two separators are kept, and find their status in server form", async () => {
    const paths = ["//Client A/2024/bo-1.pdf", "\\\\Client A\\bo-2.pdf"];
    ctx.svc.fault("GET /file-events", { status: 200, json: { items: paths.map((filePath, i) => event(i + 1, { filePath })), pagination: { nextPage: null } }, times: 1 });
    ctx.svc.fault("GET /sync/waiting", {
      status: 200,
      json: { items: [{ workspaceId: "Client A", dueAt: iso(60_000), startedAt: iso(), files: paths.map((path, i) => ({ fileId: `f${i}`, path })) }] },
      times: 1,
    });
    ctx.svc.fault("POST /sync/status", {
      status: 200,
      json: { items: { "/Client A/2024/bo-1.pdf": { workspaceId: "Client A", fileId: "f1", notification: { state: "notified" } } } },
      times: 1,
    });
    const { items } = await api.listFileEvents(1, 100);
    expect(items.map((e) => folderTrail(e.filePath))).toEqual([["Client A", "2024"], ["Client A"]]);
    expect((await api.listWaitingBatches())[0].files.map((f) => toServerPath(f.path))).toEqual(["/Client A/2024/bo-1.pdf", "/Client A/bo-2.pdf"]);
    const statuses = toStatusMap(await api.getPathStatuses(["/Client A/2024/bo-1.pdf"]));
    expect(rowStatus(items[0], pathStatusOf(items[0], statuses), true, Date.now()).key).toBe("sent");
  });

  it("batches: unreadable batches and files are left out; a batch left without files goes too", async () => {
    const file = (n: number, fields: Record<string, unknown> = {}) => ({ fileId: `f${n}`, path: `/Client A/${n}.pdf`, addedBy: "Anna", addedAt: iso(), ...fields });
    const batch = (workspaceId: string, fields: Record<string, unknown> = {}) => ({
      workspaceId, dueAt: iso(60_000), startedAt: iso(), pausedUntil: null, files: [file(1)], ...fields,
    });
    ctx.svc.fault("GET /sync/waiting", {
      status: 200,
      json: {
        items: [
          batch("Client A", { files: [file(1), null, file(2, { fileId: 2 }), file(3, { addedBy: 3 }), ...OUTSIDE.map((path, i) => file(10 + i, { path })), file(4)] }),
          batch("Client B", { dueAt: null }),
          batch("Client C", { files: "x" }),
          batch("Client D", { files: [file(5, { path: "../../etc/passwd" })] }),
          batch("Client E", { files: [] }),
          7,
        ],
      },
      times: 1,
    });
    const batches = await api.listWaitingBatches();
    expect(batches.map((b) => [b.workspaceId, b.files.map((f) => f.fileId)])).toEqual([
      ["Client A", ["f1", "f4"]],
      ["Client E", []],
    ]);
  });

  it("recipients: one without an address as text is not listed; one without a name is, under its address", async () => {
    ctx.svc.fault("POST /files/notify/preview", {
      status: 200,
      json: { recipients: [{ name: "Anna", email: "anna@example.test" }, { name: "Berta", email: null }, { name: "Carles", email: ["c@example.test"] }, { email: "d@example.test" }, null, "e@example.test"] },
      times: 1,
    });
    await expect(api.previewNotification("Client A", ["f"])).resolves.toEqual([
      { name: "Anna", email: "anna@example.test" },
      { name: "", email: "d@example.test" },
    ]);
  });
});

const view = renderActivityView;
const rowNames = () => screen.queryAllByRole("option").map((row) => row.getAttribute("aria-label"));

describe("Activity with answers it cannot read", () => {
  it("lists the readable events of an answer that also holds unreadable ones", async () => {
    ctx.svc.fault("GET /file-events", { status: 200, json: { items: MIXED_EVENTS, pagination: { nextPage: null } } });
    view();
    await until(() => rowNames().length === 2 && ctx.svc.requestsTo("POST /sync/status").length === 1, "the readable rows");
    expect(rowNames()).toEqual(["bo-1.pdf, Al dia", "bo-11.pdf, Modificat"]);
    expect(ctx.svc.requestsTo("POST /sync/status")[0].json).toEqual({ paths: ["/Client A/bo-1.pdf"] });
  });

  it("an answer without its list is a failed load: the failure notice at first, the last list after a success", async () => {
    ctx.svc.fault("GET /file-events", { status: 200, json: { items: "not a list" }, times: 1 });
    view();
    await until(() => screen.queryByText(texts.recents.loadError) !== null, "the failure notice");
    expect(screen.queryByText(texts.recents.empty)).toBeNull();

    ctx.svc.fault("GET /file-events", { status: 200, json: { items: [event(1)], pagination: { nextPage: null } }, times: 1 });
    fireEvent.click(screen.getByRole("button", { name: texts.common.retry }));
    await until(() => rowNames().length === 1, "the list");
    ctx.svc.fault("GET /file-events", { status: 200, json: { pagination: { nextPage: null } }, times: 1 });
    act(() => ctx.fake.emit("sync:changed", {}));
    await advancePage(CHANGE_RELOAD_MS);
    await until(() => ctx.svc.requestsTo("GET /file-events").length === 3, "the change reload");
    await settle();
    expect(rowNames()).toEqual(["bo-1.pdf, Al dia"]);
    expect(screen.queryByText(texts.recents.empty)).toBeNull();
  });

  it("an answer without nextPage offers more", async () => {
    ctx.svc.fault("GET /file-events", { status: 200, json: { items: [event(1)] }, times: 1 });
    view();
    await until(() => rowNames().length === 1, "the list");
    expect(screen.queryByText(texts.recents.loadMore)).not.toBeNull();
  });
});

describe("waiting batches and the notify dialog with answers they cannot read", () => {
  it("an answer without its list keeps the batches, and marks none of their files as being sent", async () => {
    const added = ctx.svc.addFile("/Client A/a.pdf", { batch: true });
    const fileId = String(added.status.fileId);
    const { result } = renderHook(() => useWaitingBatches({ visible: true, arrivals: 0, onSessionExpired: vi.fn(), showToast: vi.fn() }));
    await until(() => result.current.waiting.length === 1, "the batch");
    ctx.svc.fault("GET /sync/waiting", { status: 200, json: { batches: [] }, times: 1 });
    act(() => result.current.reload());
    await until(() => ctx.svc.requestsTo("GET /sync/waiting").length === 2, "the second load");
    await settle();
    expect(result.current.waiting.map((b) => b.workspaceId)).toEqual(["Client A"]);
    expect(isMarkedSending(fileId)).toBe(false);
  });

  function Dialog({ target }: { target: NotifyTarget }) {
    const [shown, setShown] = useState<NotifyTarget | null>(target);
    return <NotifyDialog target={shown} onClose={() => setShown(null)} onDone={vi.fn()} onSessionExpired={vi.fn()} />;
  }
  const sendButton = () => screen.getByRole("button", { name: texts.notify.send }) as HTMLButtonElement;

  it.each<[string, unknown[], string[], boolean]>([
    ["some without an address", [{ name: "Anna", email: "anna@example.test" }, { name: "Berta", email: 5 }], ["Anna"], true],
    ["none with an address", [{ name: "Berta", email: 5 }, { name: "Carles" }], [], false],
  ])("a preview with %s lists only those who can be written to", async (_name, recipients, names, canSend) => {
    ctx.svc.fault("POST /files/notify/preview", { status: 200, json: { recipients }, times: 1 });
    render(<Dialog target={{ workspaceId: "Client A", fileId: "f1", fileName: "a.pdf" }} />);
    await until(() => screen.queryByText(texts.notify.loading) === null, "the preview");
    expect(screen.queryAllByRole("listitem").map((item) => item.firstChild?.textContent)).toEqual(names);
    expect(sendButton().disabled).toBe(!canSend);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(canSend ? null : texts.notify.noRecipients);
  });
});
