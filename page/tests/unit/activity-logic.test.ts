import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, type FileEvent, type PathStatus, type WaitingBatch } from "../../src/api/client";
import { activityTime, countdownText, dayLabel, dueTimeText } from "../../src/activity/format";
import {
  activityRows,
  activitySecondary,
  groupByDay,
  isFresh,
  rowFacts,
  rowStatus,
  statusRequestPaths,
  toStatusMap,
} from "../../src/activity/rows";
import { cardValues, nextCardChange, sendNowOutcomeText, waitingKey } from "../../src/activity/waiting";
import { waitingInterval } from "../../src/main/waiting";
import { notifyErrorText, notifySentText } from "../../src/dialogs/notifyText";
import { markSending } from "../../src/status";
import { clearSendingMarks } from "../../src/status/marks";

// Dates are judged in one fixed zone, whatever the machine's: Madrid is UTC+1 in December. Set
// before the modules under test build their formatters, which fix the zone when they are made.
vi.hoisted(() => {
  process.env.TZ = "Europe/Madrid";
});

const local = (text: string) => new Date(text).getTime(); // a date-time without zone is local time
const shortDate = (text: string) => new Intl.DateTimeFormat("ca", { day: "numeric", month: "short" }).format(new Date(text));

describe("countdownText and dueTimeText", () => {
  const now = local("2026-12-16T10:00:00");
  it.each<[string, number, string | null]>([
    ["due now", 0, null],
    ["1 ms past", -1, null],
    ["9 s", 9_000, "d’aquí a 0:09"],
    ["8.001 s rounds up", 8_001, "d’aquí a 0:09"],
    ["4 min 5 s", 245_000, "d’aquí a 4:05"],
    ["just under an hour", 3_599_500, "d’aquí a 60:00"],
    ["an hour", 3_600_000, "cap a les 11:00"],
    ["later today", 2 * 3_600_000 + 30 * 60_000, "cap a les 12:30"],
  ])("%s", (_name, left, expected) => {
    expect(countdownText(now + left, now)).toBe(expected);
  });

  it("tomorrow across midnight and across 31 December name the day", () => {
    expect(dueTimeText(local("2026-12-17T00:30:00"), local("2026-12-16T23:30:00"))).toBe(
      `el ${shortDate("2026-12-17T00:30:00")} cap a les 00:30`,
    );
    expect(countdownText(local("2027-01-01T01:05:00"), local("2026-12-31T23:30:00"))).toBe(
      `el ${shortDate("2027-01-01T01:05:00")} cap a les 01:05`,
    );
    expect(shortDate("2027-01-01T01:05:00")).toMatch(/^1 /);
  });
});

describe("dayLabel and activityTime", () => {
  const now = local("2026-12-16T12:00:00");
  it("today, yesterday and an older day", () => {
    expect(dayLabel(new Date(local("2026-12-16T00:05:00")).toISOString(), now)).toBe("Avui");
    expect(dayLabel(new Date(local("2026-12-15T23:55:00")).toISOString(), now)).toBe("Ahir");
    const older = new Date(local("2026-12-13T09:00:00"));
    const label = dayLabel(older.toISOString(), now);
    const written = new Intl.DateTimeFormat("ca", { weekday: "long", day: "numeric", month: "long" }).format(older);
    expect(label).toBe(written[0].toUpperCase() + written.slice(1));
    expect(label).toMatch(/^Diumenge/);
  });
  it("yesterday across the year's end", () => {
    expect(dayLabel(new Date(local("2026-12-31T22:00:00")).toISOString(), local("2027-01-01T08:00:00"))).toBe("Ahir");
  });
  it("the time is two-digit hour and minute in local time", () => {
    expect(activityTime("2026-12-16T08:05:00.000Z")).toBe("09:05");
    expect(activityTime("not a time")).toBe("");
  });
});

describe("waiting batches", () => {
  const now = Date.parse("2026-12-16T10:00:00.000Z");
  const iso = (offset: number) => new Date(now + offset).toISOString();
  const batch = (over: Partial<WaitingBatch> = {}): WaitingBatch => ({
    workspaceId: "Client A",
    startedAt: iso(-60_000),
    dueAt: iso(60_000),
    files: [{ fileId: "f1", path: "/Client A/2024/a.pdf" }],
    ...over,
  });

  it.each<[string, WaitingBatch[], number, number]>([
    ["due in 10 s", [batch({ dueAt: iso(10_000) })], 0, 2_000],
    ["due in exactly 15 s", [batch({ dueAt: iso(15_000) })], 0, 20_000],
    ["paused, even in the past", [batch({ dueAt: iso(1_000), pausedUntil: iso(-1_000) })], 0, 20_000],
    ["empty pausedUntil counts as none", [batch({ dueAt: iso(1_000), pausedUntil: "" })], 0, 2_000],
    ["unreadable due time", [batch({ dueAt: "soon" })], 0, 20_000],
  ])("poll interval: %s", (_name, waiting, arrivals, expected) => {
    expect(waitingInterval(waiting, arrivals, now)).toBe(expected);
  });

  it("card values over a batch's life", () => {
    const scheduled = cardValues(batch(), [], false, now);
    expect(scheduled).toMatchObject({ client: "Client A", paused: false, going: false, progress: 0.5 });
    expect(scheduled.rowStatus.key).toBe("scheduled");
    expect(scheduled.statusLine).toBe("S’enviarà d’aquí a 1:00");

    const due = cardValues(batch(), [], false, now + 60_000);
    expect(due).toMatchObject({ going: true, progress: 1, statusLine: "S’està enviant…" });
    expect(due.rowStatus.key).toBe("sending");

    const sending = cardValues(batch(), [], true, now);
    expect(sending).toMatchObject({ going: true, progress: 1 });

    const paused = cardValues(batch({ pausedUntil: iso(3_600_000), dueAt: iso(3_600_000) }), [], false, now);
    expect(paused).toMatchObject({ paused: true, going: false, progress: 0 });
    expect(paused.rowStatus.key).toBe("held");
    expect(paused.statusLine).toBe(`En pausa. Sortirà en prémer «Envia ara», o ${dueTimeText(now + 3_600_000, now)}.`);

    const stalePause = cardValues(batch({ pausedUntil: iso(-1) }), [], false, now);
    expect(stalePause.paused).toBe(false);

    const arriving = cardValues(null, ["/Client B/x.pdf"], false, now);
    expect(arriving).toMatchObject({ client: "Client B", going: false, progress: 0, statusLine: "Preparant l’enviament…" });

    const noFiles = cardValues({ ...batch(), files: undefined as unknown as [] }, [], false, now);
    expect(noFiles.client).toBe("");
  });

  // What a card draws for a time; its next change must be exactly where this changes.
  const drawing = (b: WaitingBatch, at: number) => {
    const v = cardValues(b, [], false, at);
    return [v.statusLine, v.fill, v.going, v.paused, v.rowStatus.key].join("|");
  };
  const late = local("2026-12-16T23:59:30");
  it.each<[string, Partial<WaitingBatch>, number, number | null]>([
    ["seconds shown: the next second", { dueAt: iso(245_000), startedAt: iso(-6 * 60_000) }, now + 400, now + 1_000],
    ["the last second: due", { dueAt: iso(999), startedAt: iso(-100 * 3_600_000) }, now, now + 999],
    ["two hours away: the next fill step", { dueAt: iso(2 * 3_600_000), startedAt: iso(-1) }, now, now + 36_000],
    ["an hour and 10 s away, long batch: the hour starts counting", { dueAt: iso(3_610_000), startedAt: iso(-100 * 3_600_000) }, now, now + 10_001],
    ["hours away near midnight: the day changes", { dueAt: new Date(late + 3 * 3_600_000).toISOString(), startedAt: iso(-100 * 3_600_000) }, late, local("2026-12-17T00:00:00")],
    ["not started yet: its first fill step", { dueAt: iso(3 * 3_600_000), startedAt: iso(3_600_000) }, now, now + 3_636_000],
    ["paused: the pause ends", { pausedUntil: iso(30 * 60_000), dueAt: iso(5 * 60_000) }, now, now + 30 * 60_000],
    ["going: never", { dueAt: iso(-1) }, now, null],
  ])("next change of a card: %s", (_name, over, at, expected) => {
    const b = batch(over);
    const next = nextCardChange(b, false, at);
    expect(next).toBe(expected);
    if (next === null) {
      expect(drawing(b, at + 86_400_000)).toBe(drawing(b, at));
      return;
    }
    // Nothing changes before it, and something does at it.
    for (const between of [at + 1, Math.floor((at + next) / 2), next - 1]) expect(drawing(b, between)).toBe(drawing(b, at));
    expect(drawing(b, next)).not.toBe(drawing(b, at));
  });

  it("a card without a batch, or whose send now runs, has nothing to count", () => {
    expect(nextCardChange(null, false, now)).toBeNull();
    expect(nextCardChange(batch(), true, now)).toBeNull();
  });

  it("waiting key follows the files of all batches", () => {
    expect(waitingKey([batch(), batch({ files: [{ fileId: "f2", path: "/B/b" }, { fileId: "f3", path: "/B/c" }] })])).toBe("f1,f2,f3");
    expect(waitingKey([{ ...batch(), files: null as unknown as [] }])).toBe("");
  });

  it.each<[string | null, string | null, string | null]>([
    ["sent", null, "Avís enviat."],
    ["failed", null, "No s’ha pogut enviar ara. Es tornarà a provar sol d’aquí a uns minuts."],
    ["nothing", null, "Ja no hi havia res pendent d’enviar."],
    ["notSent", "all_invalid_emails", "No s’ha enviat: cap adreça de correu del client és vàlida."],
    ["notSent", "send_failed", "No s’ha pogut enviar el correu. Torna-ho a provar amb «Avisa el client»."],
    ["notSent", "weird", "No s’ha enviat el correu."],
    ["notSent", null, "No s’ha enviat el correu."],
    ["notSent", "constructor", "No s’ha enviat el correu."],
    ["notSent", "__proto__", "No s’ha enviat el correu."],
    ["queued", null, null],
    [null, null, null],
  ])("send now %s / %s", (result, reason, expected) => {
    expect(sendNowOutcomeText({ result, reason })).toBe(expected);
  });
});

describe("notify texts", () => {
  it.each<[string, unknown, string]>([
    ["no recipients", new ApiError(422, "x", "NO_RECIPIENTS"), "Aquest client no té cap persona amb un correu vàlid."],
    ["in progress", new ApiError(409, "x", "NOTIFY_IN_PROGRESS"), "Ja s’està enviant un avís a aquest client. Torna-ho a provar d’aquí a un moment."],
    ["not eligible", new ApiError(422, "x", "FILE_NOT_ELIGIBLE"), "Aquest fitxer ja s’ha avisat o està a punt de fer-ho."],
    ["another code", new ApiError(500, "x", "BOOM"), "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
    ["code constructor", new ApiError(500, "x", "constructor"), "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
    ["no code", new ApiError(500, "x"), "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
    ["not an ApiError", "no network", "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
  ])("%s", (_name, failure, expected) => {
    expect(notifyErrorText(failure)).toBe(expected);
  });
  it("counts people", () => {
    expect(notifySentText(1)).toBe("Avís enviat a 1 persona.");
    expect(notifySentText(2)).toBe("Avís enviat a 2 persones.");
    expect(notifySentText(0)).toBe("Avís enviat a 0 persones.");
  });
});

describe("activity rows", () => {
  const NOW = local("2026-12-16T12:00:00");
  let n = 0;
  const event = (over: Partial<FileEvent> = {}): FileEvent => ({
    identifier: `e${++n}`,
    action: "added",
    filePath: `/Client A/f${n}.pdf`,
    fileName: `f${n}.pdf`,
    fileId: `id${n}`,
    createdAt: new Date(NOW - 60_000).toISOString(),
    ...over,
  });
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    clearSendingMarks();
  });
  afterEach(() => vi.useRealTimers());

  it("asks for each added path once, in first-appearance order, at most 500", () => {
    const same = event({ filePath: "/Client A/x.pdf" });
    const events = [
      event({ action: "modified" }),
      same,
      event({ filePath: "Client A\\x.pdf" }),
      event({ filePath: "/Client A/Cafe\u0301.pdf" }),
      event({ filePath: "/Client A/Caf\u00e9.pdf" }),
      event({ action: "deleted" }),
    ];
    expect(statusRequestPaths(events)).toEqual(["/Client A/x.pdf", "/Client A/Cafe\u0301.pdf"]);
    const many = Array.from({ length: 600 }, (_, i) => event({ filePath: `/C/${i}.pdf` }));
    const paths = statusRequestPaths(many);
    expect(paths).toHaveLength(500);
    expect(paths[0]).toBe("/C/0.pdf");
    expect(paths[499]).toBe("/C/499.pdf");
  });

  it("a file in a shown batch stands in its card, not in the list", () => {
    const inBatch = event({ fileId: "b1" });
    const modified = event({ fileId: "b1", action: "modified" });
    const other = event();
    const batches: WaitingBatch[] = [{ workspaceId: "Client A", dueAt: "", startedAt: "", files: [{ fileId: "b1", path: "/Client A/b.pdf" }] }];
    expect(activityRows([inBatch, modified, other], batches, NOW).map((r) => r.event)).toEqual([modified, other]);
    expect(activityRows([inBatch, other], [], NOW)).toHaveLength(2);
  });

  it("groups runs of one day; a day that comes back starts a new group", () => {
    const day = (text: string) => event({ createdAt: new Date(local(text)).toISOString() });
    const rows = activityRows(
      [day("2026-12-16T00:05:00"), day("2026-12-15T23:55:00"), day("2026-12-15T08:00:00"), day("2026-12-16T09:00:00")],
      [],
      NOW,
    );
    expect(groupByDay(rows).map((g) => [g.day, g.rows.length])).toEqual([
      ["Avui", 1],
      ["Ahir", 2],
      ["Avui", 1],
    ]);
  });

  it("facts come from the path status, else from the event", () => {
    const e = event({ workspaceId: "W", notifications: [{ statuses: [{ key: "sent", timestamp: "t" }] }] });
    expect(rowFacts(e, undefined)).toEqual({
      action: "added",
      workspaceId: "W",
      notification: null,
      addedAt: e.createdAt,
      recipients: e.notifications,
    });
    const status: PathStatus = { fileId: "x", workspaceId: null, addedAt: "2026-12-16T10:00:00.000Z" };
    expect(rowFacts(e, status)).toMatchObject({ workspaceId: null, addedAt: "2026-12-16T10:00:00.000Z", recipients: e.notifications });
    expect(rowFacts(event({ action: "modified" }), undefined).addedAt).toBeNull();
  });

  it("a marked added file shows sending; a marked modified event does not", () => {
    const added = event({ workspaceId: "W" });
    const statuses = toStatusMap(new Map([[added.filePath, { fileId: added.fileId, workspaceId: "W", notification: { state: "notified" } }]]));
    const status = statuses.get(added.filePath);
    expect(rowStatus(added, status, true, NOW).key).toBe("sent");
    markSending([added.fileId]);
    expect(rowStatus(added, status, true, Date.now()).key).toBe("sending");
    expect(rowStatus({ ...added, action: "modified" }, undefined, true, Date.now()).key).toBe("modified");
  });

  it("fresh while a file is marked or has mail under three minutes old", () => {
    const added = event();
    const mailAt = (ms: number) =>
      toStatusMap(new Map([[added.filePath, { fileId: added.fileId, emails: [{ statuses: [{ key: "sent", timestamp: new Date(ms).toISOString() }] }] }]]));
    expect(isFresh([added], mailAt(NOW - 120_000), NOW)).toBe(true);
    expect(isFresh([added], mailAt(NOW - 180_000), NOW)).toBe(false);
    expect(isFresh([{ ...added, action: "modified" }], mailAt(NOW), NOW)).toBe(false);
    markSending([added.fileId]);
    expect(isFresh([added], new Map(), NOW)).toBe(true);
  });

  it("second line: folders from the client down, then who", () => {
    expect(activitySecondary(event({ filePath: "/Client A/2024/a.pdf", actorName: "Anna" }))).toBe("Client A › 2024 · Anna");
    expect(activitySecondary(event({ filePath: "/a.pdf", actorName: null }))).toBe("Sistema");
  });
});
