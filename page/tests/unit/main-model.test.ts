import { describe, expect, it } from "vitest";
import type { WaitingBatch } from "../../src/api/client";
import type { Entry, LocalKind, Overview, SyncState } from "../../src/bridge/records";
import type { View } from "../../src/bridge/storage";
import { deleteDoneText, deleteTitle } from "../../src/main/deleteFlow";
import { folderOf } from "../../src/main/MainScreen";
import { activeClientPath, clientCollator, clientList, clientSyncMark, foldForMatch } from "../../src/main/sidebarModel";
import { currentFileLine, showsPauseControl, syncDisplay } from "../../src/main/syncDisplay";
import { waitingInterval } from "../../src/main/waiting";
import { texts } from "../../src/ui/texts";

const ca = new Intl.NumberFormat("ca");

function entry(name: string, isDir = true, kind: LocalKind = "synced"): Entry {
  return { name, path: `/${name}`, isDir, size: 0, modifiedMs: 0, incoming: false, local: { kind } };
}

describe("client list of the sidebar", () => {
  const collator = clientCollator();
  // Listing order matters: ties keep it.
  const listing = [
    entry("Zeta"),
    entry("factura.pdf", false),
    entry("Àlex Puig"),
    entry("client c2"),
    entry("alex puig"),
    entry("Client C10"),
    entry("Ferreteria Sòria"),
    entry("Bàrbara"),
  ];
  const names = (filter: string) => clientList(listing, filter, collator).entries.map((e) => e.name);

  it.each([
    { filter: "", shown: ["Àlex Puig", "alex puig", "Bàrbara", "Client C10", "client c2", "Ferreteria Sòria", "Zeta"] },
    { filter: "  SORIA ", shown: ["Ferreteria Sòria"] },
    { filter: "ALEX", shown: ["Àlex Puig", "alex puig"] },
    { filter: "ia sò", shown: ["Ferreteria Sòria"] },
    { filter: "x p", shown: ["Àlex Puig", "alex puig"] },
    { filter: "   ", shown: ["Àlex Puig", "alex puig", "Bàrbara", "Client C10", "client c2", "Ferreteria Sòria", "Zeta"] },
    { filter: "factura", shown: [] },
  ])("filter $filter", ({ filter, shown }) => {
    expect(names(filter)).toEqual(shown);
  });

  it("orders names character by character: c10 before c2, equal names in listing order", () => {
    // "client c2" and "Client C10": the collator compares "1" with "2", not 10 with 2.
    const sorted = clientList([entry("x c2"), entry("X C10"), entry("é"), entry("E"), entry("e")], "", collator);
    expect(sorted.entries.map((e) => e.name)).toEqual(["é", "E", "e", "X C10", "x c2"]);
  });

  it.each([
    { what: "no answer yet", clients: undefined, filter: "", notice: null },
    { what: "a root of files only", clients: [entry("a.pdf", false)], filter: "", notice: texts.nav.noClients },
    { what: "a root of files only, whatever the filter", clients: [entry("a.pdf", false)], filter: "zz", notice: texts.nav.noClients },
    { what: "an empty root", clients: [], filter: "", notice: texts.nav.noClients },
    { what: "folders, none matching", clients: [entry("Bàrbara")], filter: "zz", notice: texts.nav.noMatch },
    { what: "folders, some matching", clients: [entry("Bàrbara")], filter: "BAR", notice: null },
  ])("notice: $what", ({ clients, filter, notice }) => {
    expect(clientList(clients, filter, collator).notice).toBe(notice);
  });

  it("folds the way the filter matches", () => {
    expect(foldForMatch("ÀÉÏÒÚ Ç·L")).toBe("aeiou c·l");
  });

  it.each<[View, string | null]>([
    [{ kind: "folder", path: "/Bàrbara/2026/Factures" }, "/Bàrbara"],
    [{ kind: "folder", path: "/Bàrbara" }, "/Bàrbara"],
    [{ kind: "folder", path: "//Bàrbara/x" }, "/Bàrbara"],
    [{ kind: "folder", path: "/" }, null],
    [{ kind: "recents" }, null],
    [{ kind: "settings" }, null],
  ])("active client of %j is %s", (view, active) => {
    expect(activeClientPath(view)).toBe(active);
  });

  it.each<[LocalKind, ReturnType<typeof clientSyncMark>]>([
    ["error", "problem"],
    ["conflict", "problem"],
    ["downloading", "busy"],
    ["uploading", "busy"],
    ["queued", "busy"],
    ["synced", null],
    ["waitingUpload", null],
    ["unknown", null],
  ])("clientSyncIcon of %s: %s", (kind, mark) => {
    expect(clientSyncMark(entry("A", true, kind))).toBe(mark);
  });
});

describe("syncDisplay", () => {
  const CLOCK = Date.parse("2026-12-16T10:00:00Z");
  const base: Overview = {
    state: "upToDate",
    toDownload: 0,
    toUpload: 0,
    problems: 0,
    currentFile: null,
    folderPath: "/home/anna/Documents/EMPRESES",
    folderId: "korvanel-empreses",
    checkedAt: CLOCK,
  };
  const o = (state: SyncState, more: Partial<Overview> = {}): Overview => ({ ...base, state, ...more });
  const s = texts.sync;

  it.each<[string, Overview | null, string, string, string, string | null]>([
    ["no overview", null, "clock", "neutral", s.starting, null],
    ["starting", o("starting"), "clock", "neutral", s.starting, null],
    ["notSetUp", o("notSetUp"), "clock", "neutral", s.notSetUp, null],
    ["paused", o("paused"), "pauseCircle", "neutral", s.paused, s.pausedHint],
    ["connecting", o("connecting"), "arrows", "neutral", s.connecting, null],
    ["offline", o("offline"), "offline", "warning", s.offline, s.offlineHint],
    ["1 problem", o("problems", { problems: 1 }), "warning", "danger", "1 fitxer amb problemes", s.problemsHint],
    ["3 problems", o("problems", { problems: 3 }), "warning", "danger", "3 fitxers amb problemes", s.problemsHint],
    ["1,200 problems", o("problems", { problems: 1200 }), "warning", "danger", `${ca.format(1200)} fitxers amb problemes`, s.problemsHint],
    ["syncing, nothing left", o("syncing"), "arrows", "progress", s.syncing, null],
    ["syncing, 1 left", o("syncing", { toUpload: 1 }), "arrows", "progress", s.syncing, "Falta 1 fitxer"],
    ["syncing, 2 + 1 left", o("syncing", { toDownload: 2, toUpload: 1 }), "arrows", "progress", s.syncing, "Falten 3 fitxers"],
    ["syncing, 1,200 left", o("syncing", { toDownload: 1000, toUpload: 200 }), "arrows", "progress", s.syncing, `Falten ${ca.format(1200)} fitxers`],
    ["checked 59 s ago", o("upToDate", { checkedAt: CLOCK - 59_000 }), "check", "brand", s.upToDate, s.checkedNow],
    ["checked 61 s ago", o("upToDate", { checkedAt: CLOCK - 61_000 }), "check", "brand", s.upToDate, "Comprovat fa 1 min"],
    ["checked 1,500 min ago", o("upToDate", { checkedAt: CLOCK - 1500 * 60_000 }), "check", "brand", s.upToDate, "Comprovat fa 1500 min"],
    ["checked in the future", o("upToDate", { checkedAt: CLOCK + 90_000 }), "check", "brand", s.upToDate, s.checkedNow],
  ])("%s", (_name, overview, icon, tone, word, hint) => {
    expect(syncDisplay(overview, CLOCK)).toEqual({ icon, tone, word, hint });
  });

  it.each<[Overview | null, string | null, boolean]>([
    [null, null, false],
    [o("starting"), null, false],
    [o("notSetUp"), null, false],
    [o("paused", { currentFile: "a.pdf" }), null, true],
    [o("syncing", { currentFile: "" }), null, true],
    [o("syncing", { currentFile: "factura-0142.pdf" }), "factura-0142.pdf", true],
    [o("upToDate", { currentFile: "a.pdf" }), null, true],
  ])("current file and pause control of %j", (overview, file, control) => {
    expect(currentFileLine(overview)).toBe(file);
    expect(showsPauseControl(overview)).toBe(control);
  });
});

describe("delete texts", () => {
  it.each([
    { paths: ["/Bàrbara/2026/factura-0142.pdf"], title: "Vols eliminar «factura-0142.pdf»?" },
    { paths: ["/a.pdf", "/b.pdf"], title: "Vols eliminar 2 fitxers?" },
    { paths: Array.from({ length: 1200 }, (_, i) => `/c/${i}.pdf`), title: "Vols eliminar 1200 fitxers?" },
  ])("title for $paths.length path(s)", ({ paths, title }) => {
    expect(deleteTitle(paths)).toBe(title);
  });

  it.each([
    [1, texts.delete.doneOne],
    [0, "0 fitxers eliminats."],
    [2, "2 fitxers eliminats."],
    [1200, `${ca.format(1200)} fitxers eliminats.`],
  ])("result for %d", (count, text) => {
    expect(deleteDoneText(count)).toBe(text);
  });

  it.each([
    ["/Bàrbara/2026/a.pdf", "/Bàrbara/2026"],
    ["/a.pdf", "/"],
  ])("the move dialog starts in the folder of %s", (path, folder) => {
    expect(folderOf(path)).toBe(folder);
  });
});

describe("waiting batches' poll interval", () => {
  const NOW = Date.parse("2026-12-16T10:00:00Z");
  const batch = (dueIn: number, paused = false): WaitingBatch => ({
    workspaceId: "w",
    dueAt: new Date(NOW + dueIn).toISOString(),
    startedAt: new Date(NOW - 60_000).toISOString(),
    pausedUntil: paused ? new Date(NOW + 3_600_000).toISOString() : null,
    files: [],
  });
  it.each([
    { what: "files arriving", waiting: [batch(600_000)], arrivals: 2, ms: 1_500 },
    { what: "a batch due in 14 s", waiting: [batch(14_000)], arrivals: 0, ms: 2_000 },
    { what: "a batch overdue", waiting: [batch(-5_000)], arrivals: 0, ms: 2_000 },
    { what: "a paused batch due soon", waiting: [batch(5_000, true)], arrivals: 0, ms: 20_000 },
    { what: "a batch due in 16 s", waiting: [batch(16_000)], arrivals: 0, ms: 20_000 },
    { what: "nothing waiting", waiting: [], arrivals: 0, ms: 20_000 },
  ])("$what: every $ms ms", ({ waiting, arrivals, ms }) => {
    expect(waitingInterval(waiting, arrivals, NOW)).toBe(ms);
  });
});
