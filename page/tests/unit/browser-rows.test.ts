import { describe, expect, it } from "vitest";
import type { PathStatus, WaitingBatch } from "../../src/api/client";
import type { Entry, LocalState } from "../../src/bridge/records";
import {
  arrivingFiles,
  clientBatch,
  directoryStatus,
  folderRows,
  formatSize,
  formatWhen,
  pollInterval,
  rowLines,
  rowStatus,
  statusPaths,
  type FolderFacts,
} from "../../src/browser/rows";

const NOW = Date.parse("2026-12-16T10:00:00.000Z");
const iso = (ms: number) => new Date(ms).toISOString();

function file(path: string, local: LocalState["kind"] = "synced", more: Partial<Entry> = {}): Entry {
  return {
    name: path.slice(path.lastIndexOf("/") + 1),
    path,
    isDir: false,
    size: 2048,
    modifiedMs: NOW - 3_600_000,
    incoming: false,
    local: { kind: local } as LocalState,
    ...more,
  };
}
const dir = (path: string, local: LocalState["kind"] = "synced") => file(path, local, { isDir: true, size: 0 });

function facts(entries: Entry[], more: Partial<FolderFacts> = {}): FolderFacts {
  return {
    path: "/Client A",
    entries,
    statuses: new Map(),
    clientMailEnabled: true,
    syncPaused: false,
    batch: null,
    firstSeen: new Map(),
    ...more,
  };
}
const known = (more: Partial<PathStatus> = {}): PathStatus => ({ fileId: "f1", workspaceId: "ws-a", ...more });
const unmarked = () => false;

describe("formats", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 kB"],
    [1536, "1,5 kB"],
    [1024 * 1024 - 1, `${new Intl.NumberFormat("ca", { maximumFractionDigits: 1 }).format((1024 * 1024 - 1) / 1024)} kB`],
    [5 * 1024 * 1024, "5 MB"],
    [3.25 * 1024 ** 3, "3,3 GB"],
    [2048 * 1024 ** 3, `${new Intl.NumberFormat("ca").format(2048)} GB`],
  ])("formatSize(%d) = %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("formatWhen: the hour today, day and month this year, with the year before", () => {
    const local = new Date(NOW);
    const at = (d: Date) => d.getTime();
    const today = at(new Date(local.getFullYear(), local.getMonth(), local.getDate(), 8, 5));
    const earlier = at(new Date(local.getFullYear(), 0, 3, 8, 5));
    const lastYear = at(new Date(local.getFullYear() - 1, 0, 3, 8, 5));
    expect(formatWhen(today, NOW)).toBe(new Intl.DateTimeFormat("ca", { hour: "2-digit", minute: "2-digit" }).format(today));
    expect(formatWhen(earlier, NOW)).toBe(new Intl.DateTimeFormat("ca", { day: "numeric", month: "short" }).format(earlier));
    expect(formatWhen(lastYear, NOW)).toBe(
      new Intl.DateTimeFormat("ca", { day: "numeric", month: "short", year: "numeric" }).format(lastYear),
    );
    expect(formatWhen(NaN, NOW)).toBe("");
  });
});

describe("directoryStatus", () => {
  it.each([
    ["error", "syncError", "danger"],
    ["conflict", "conflict", "warning"],
    ["downloading", "downloading", "progress"],
    ["uploading", "uploading", "progress"],
    ["queued", "queued", "neutral"],
    ["waitingUpload", "waitingUpload", "neutral"],
    ["synced", null, null],
    ["unknown", null, null],
  ] as const)("%s gives %s", (kind, key, tone) => {
    const status = directoryStatus({ kind } as LocalState);
    expect(status ? [status.key, status.tone, status.canNotify] : null).toEqual(key ? [key, tone, false] : null);
  });
});

describe("statusPaths", () => {
  it("sends the first 500 files on disk in listing order, never folders or incoming items", () => {
    const entries = [dir("/A/x"), file("/A/in", "downloading", { incoming: true })];
    for (let i = 0; i < 501; i++) entries.push(file(`/A/f${String(i).padStart(3, "0")}.pdf`));
    const paths = statusPaths(entries);
    expect(paths).toHaveLength(500);
    expect(paths[0]).toBe("/A/f000.pdf");
    expect(paths[499]).toBe("/A/f499.pdf");
  });
  it("a folder of folders asks for nothing", () => {
    expect(statusPaths([dir("/A/x"), dir("/A/y")])).toEqual([]);
  });
});

describe("clientBatch", () => {
  const batch = (client: string, files = 1): WaitingBatch => ({
    workspaceId: client,
    dueAt: iso(NOW + 60_000),
    startedAt: iso(NOW - 60_000),
    files: Array.from({ length: files }, (_, i) => ({ fileId: `${client}-${i}`, path: `/${client}/f${i}.pdf` })),
  });
  const waiting = [batch("Client B"), batch("Client A", 0), batch("Client A")];
  it.each([
    ["/Client A", true, "Client A-0"],
    ["/Client A/2024", true, "Client A-0"],
    ["/", true, null],
    ["/Client A", false, null],
    ["/Client A", undefined, null],
    ["/Client C", true, null],
  ] as const)("in %s with client mail %s", (path, mail, firstId) => {
    const found = clientBatch(waiting, path, mail);
    expect(found ? found.files[0].fileId : null).toBe(firstId);
  });
});

describe("arriving files", () => {
  const recent = NOW - 30_000;
  const old = NOW - 100_000;
  const cases: { name: string; entry: Entry; status?: PathStatus; seen?: number; more?: Partial<FolderFacts>; key: string | null }[] = [
    { name: "pending notification", entry: file("/Client A/a.pdf"), status: known({ notification: { state: "pending" } }), key: "scheduled" },
    { name: "notified", entry: file("/Client A/a.pdf"), status: known({ notification: { state: "notified" } }), key: null },
    { name: "no notification, added 30 s ago", entry: file("/Client A/a.pdf"), status: known({ addedAt: iso(recent) }), key: "scheduled" },
    { name: "no notification, added 100 s ago", entry: file("/Client A/a.pdf"), status: known({ addedAt: iso(old) }), key: null },
    { name: "unknown to the web API, uploading", entry: file("/Client A/a.pdf", "uploading"), key: "uploading" },
    { name: "unknown to the web API, waiting to upload", entry: file("/Client A/a.pdf", "waitingUpload"), key: "uploading" },
    { name: "unknown to the web API, first seen 30 s ago", entry: file("/Client A/a.pdf"), seen: recent, key: "scheduled" },
    { name: "unknown to the web API, first seen 100 s ago", entry: file("/Client A/a.pdf"), seen: old, key: null },
    { name: "unknown, never seen new (first listing)", entry: file("/Client A/a.pdf"), key: null },
    { name: "a folder", entry: dir("/Client A/x", "uploading"), key: null },
    { name: "an incoming file", entry: file("/Client A/a.pdf", "downloading", { incoming: true }), key: null },
    { name: "while paused", entry: file("/Client A/a.pdf", "uploading"), more: { syncPaused: true }, key: null },
    { name: "client mail off", entry: file("/Client A/a.pdf", "uploading"), more: { clientMailEnabled: false }, key: null },
    { name: "client mail unknown", entry: file("/Client A/a.pdf", "uploading"), more: { clientMailEnabled: undefined }, key: null },
    { name: "at the root", entry: file("/a.pdf", "uploading"), more: { path: "/" }, key: null },
    {
      name: "already in the batch (compared in server form)",
      entry: file("Client A\\a.pdf", "uploading"),
      more: { batch: { workspaceId: "ws-a", dueAt: iso(NOW), startedAt: iso(NOW), files: [{ fileId: "f1", path: "/Client A/a.pdf" }] } },
      key: null,
    },
  ];
  it.each(cases)("$name", ({ entry, status, seen, more, key }) => {
    const statuses = new Map(status ? [[entry.path, status]] : []);
    const firstSeen = new Map(seen !== undefined ? [[entry.path, seen]] : []);
    const arriving = arrivingFiles(facts([entry], { statuses, firstSeen, ...more }), NOW);
    expect(arriving.map((a) => a.status.key)[0] ?? null).toBe(key);
    // What arrives leaves the list; everything else stays in it.
    const rows = folderRows(facts([entry], { statuses, firstSeen, ...more }), new Set(arriving.map((a) => a.path)), unmarked, NOW);
    const inBatch = more?.batch !== undefined;
    expect(rows.length).toBe(key || inBatch ? 0 : 1);
  });
});

describe("row status and notify target", () => {
  const plain = { clientMailEnabled: true, syncPaused: false };
  const cases: {
    name: string;
    entry: Entry;
    status?: PathStatus;
    more?: Partial<typeof plain>;
    marked?: boolean;
    key: string | null;
    notify?: boolean;
  }[] = [
    { name: "a folder with an error below", entry: dir("/A/x", "error"), key: "syncError" },
    { name: "a synced folder", entry: dir("/A/x"), key: null },
    { name: "a file unknown to the web API while paused", entry: file("/A/a.pdf"), more: { syncPaused: true }, key: "syncPaused" },
    { name: "an incoming file while paused shows its transfer", entry: file("/A/a.pdf", "downloading", { incoming: true }), more: { syncPaused: true }, key: "downloading" },
    { name: "a known file while paused follows its facts", entry: file("/A/a.pdf"), status: known({ notification: { state: "notified" } }), more: { syncPaused: true }, key: "sent" },
    { name: "a file unknown to the web API is quietly synced", entry: file("/A/a.pdf"), key: "synced" },
    { name: "unknown and uploading", entry: file("/A/a.pdf", "uploading"), key: "uploading" },
    { name: "unknown, with client mail off, is still no mail-off", entry: file("/A/a.pdf"), more: { clientMailEnabled: false }, key: "synced" },
    { name: "known without a workspace", entry: file("/A/a.pdf"), status: known({ workspaceId: null }), key: "noClient" },
    { name: "not notified may be notified by hand", entry: file("/A/a.pdf"), status: known({ notification: { state: "not_notified" } }), key: "notNotified", notify: true },
    { name: "not notified with mail off", entry: file("/A/a.pdf"), status: known({ notification: { state: "not_notified" } }), more: { clientMailEnabled: false }, key: "mailOff" },
    { name: "a send failure without a workspace has no target", entry: file("/A/a.pdf"), status: known({ workspaceId: null, notification: { state: "not_notified", reason: "send_failed" } }), key: "noticeError", notify: false },
    { name: "a sending mark over sent", entry: file("/A/a.pdf"), status: known({ notification: { state: "notified" } }), marked: true, key: "sending" },
    { name: "a sending mark does not hide a transfer", entry: file("/A/a.pdf", "uploading"), status: known(), marked: true, key: "uploading" },
  ];
  it.each(cases)("$name", ({ entry, status, more, marked = false, key, notify = false }) => {
    const { status: derived, notifyTarget } = rowStatus(entry, status, { ...plain, ...more }, (id) => marked && id === "f1", NOW);
    expect(derived?.key ?? null).toBe(key);
    expect(notifyTarget).toEqual(notify ? { workspaceId: "ws-a", fileId: "f1", fileName: entry.name } : null);
  });
});

describe("row lines", () => {
  it("second line and time: size and who added it, the added time before the file's own", () => {
    const addedAt = NOW - 600_000;
    const entries = [
      file("/A/a.pdf", "synced", { size: 1536 }),
      file("/A/b.pdf", "synced", { size: 10 }),
      file("/A/c.pdf", "synced", { modifiedMs: 0 }),
      file("/A/in.pdf", "downloading", { incoming: true, modifiedMs: 0, size: 0 }),
      dir("/A/x"),
    ];
    const statuses = new Map([["/A/a.pdf", known({ addedBy: "Anna", addedAt: iso(addedAt) })]]);
    const rows = folderRows(facts(entries, { path: "/A", statuses }), new Set(), unmarked, NOW).map((row) => rowLines(row, NOW));
    expect(rows.map((r) => r.secondary)).toEqual(["1,5 kB · Anna", "10 B", "2 kB", "Arribant del servidor", ""]);
    expect(rows[0].time).toBe(formatWhen(addedAt, NOW));
    expect(rows[1].time).toBe(formatWhen(NOW - 3_600_000, NOW));
    expect(rows[2].time).toBe("");
    expect(rows[3].time).toBe("");
  });
});

describe("pollInterval", () => {
  const rowsOf = (entry: Entry, status?: PathStatus, marked = false) =>
    folderRows(facts([entry], { path: "/A", statuses: new Map(status ? [[entry.path, status]] : []) }), new Set(), () => marked, NOW);
  const mail = (at: number) => [{ email: "x@example.test", statuses: [{ key: "sent", timestamp: iso(at) }] }];
  it.each([
    ["files arriving", 1, rowsOf(file("/A/a.pdf")), undefined, 1_500],
    ["a row sending", 0, rowsOf(file("/A/a.pdf"), known({ notification: { state: "notified" } }), true), undefined, 3_000],
    ["a row sent with recent mail", 0, rowsOf(file("/A/a.pdf"), known({ emails: mail(NOW - 179_000) })), known({ emails: mail(NOW - 179_000) }), 3_000],
    ["a row sent with old mail", 0, rowsOf(file("/A/a.pdf"), known({ emails: mail(NOW - 180_000) })), known({ emails: mail(NOW - 180_000) }), 30_000],
    ["nothing going on", 0, rowsOf(file("/A/a.pdf")), undefined, 30_000],
  ] as const)("%s", (_name, arriving, rows, status, ms) => {
    const statuses = new Map(status ? [["/A/a.pdf", status]] : []);
    expect(pollInterval(arriving, rows, statuses, NOW)).toBe(ms);
  });
});
