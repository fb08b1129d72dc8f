import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MailRecord } from "../../src/api/client";
import {
  applySendingMark,
  clientOfPath,
  deriveFileStatus,
  fileKind,
  fileStatus,
  folderTrail,
  hasRecentMail,
  holdSending,
  isMarkedSending,
  markSending,
  rollUpRecipients,
  statusTable,
  toServerPath,
  type FileFacts,
  type FileStatus,
} from "../../src/status";
import { clearSendingMarks, sendingMarkCount } from "../../src/status/marks";

const NOW = Date.parse("2026-12-16T10:00:00.000Z");
const at = (offsetMs: number) => new Date(NOW + offsetMs).toISOString();
const mail = (...keys: (string | [string, string])[]): MailRecord => ({
  statuses: keys.map((k, i) => (Array.isArray(k) ? { key: k[0], timestamp: k[1] } : { key: k, timestamp: at(i * 1000) })),
});

describe("statusTable", () => {
  it("has the 21 keys, each with its text", () => {
    expect(Object.keys(statusTable)).toHaveLength(21);
    expect(statusTable.notNotified.word).toBe(statusTable.backlog.word);
    expect(statusTable.notNotified.tone).not.toBe(statusTable.backlog.tone);
    expect(statusTable.delivered).toEqual({ word: "Notificat", tone: "brand" });
  });
});

describe("rollUpRecipients", () => {
  it.each<[string, MailRecord[] | null | undefined, string]>([
    ["no list", undefined, "none"],
    ["null list", null, "none"],
    ["empty list", [], "none"],
    ["opened + delivered", [mail("sent", "opened"), mail("delivered")], "delivered"],
    ["delivered + enqueued", [mail("delivered"), mail("enqueued")], "sent"],
    ["sent + no status yet", [mail("sent"), mail()], "sending"],
    ["sent + statuses missing", [mail("sent"), {} as MailRecord], "sending"],
    ["an unknown key keeps it sending", [mail("bounced")], "sending"],
    ["any error wins", [mail("delivered"), mail("error")], "error"],
    ["error then sent counts as sent", [mail(["error", "2026-12-16T10:00:00.000Z"], ["sent", "2026-12-16T10:05:00.000Z"])], "sent"],
    ["order is by timestamp, not list order", [mail(["sent", "2026-12-16T10:05:00.000Z"], ["error", "2026-12-16T10:00:00.000Z"])], "sent"],
    ["equal timestamps: the later listed wins", [mail(["sent", "2026-12-16T10:00:00.000Z"], ["error", "2026-12-16T10:00:00.000Z"])], "error"],
  ])("%s → %s", (_name, recipients, expected) => {
    expect(rollUpRecipients(recipients)).toBe(expected);
  });
});

describe("deriveFileStatus", () => {
  const ws = "Client A";
  const added: FileFacts = { action: "added", workspaceId: ws };
  const sendFailed = { state: "not_notified", reason: "send_failed" };
  type Row = [string, string, FileFacts, boolean | null, FileStatus];
  const s = (key: FileStatus["key"], canNotify = false) => fileStatus(key, canNotify);
  it.each<Row>([
    ["error outranks everything", "error", { ...added, recipients: [mail("error")] }, true, s("syncError")],
    ["conflict outranks the web API", "conflict", { action: "deleted" }, true, s("conflict")],
    ["deleted", "unknown", { action: "deleted", workspaceId: ws }, true, s("deleted")],
    ["send_failed while uploading: notice error, notify allowed", "uploading", { ...added, notification: sendFailed }, true, s("noticeError", true)],
    ["send_failed with mail off: notify not allowed", "uploading", { ...added, notification: sendFailed }, false, s("noticeError")],
    ["send_failed with mail unknown: notify allowed", "synced", { ...added, notification: sendFailed }, null, s("noticeError", true)],
    ["mail error for a file of no client", "synced", { action: "added", recipients: [mail("error")] }, true, s("noticeError")],
    ["mail error on a modified event is not a notice error", "unknown", { action: "modified", recipients: [mail("error")] }, true, s("modified")],
    ["downloading", "downloading", added, true, s("downloading")],
    ["uploading hides no client", "uploading", { action: "added" }, true, s("uploading")],
    ["queued", "queued", added, true, s("queued")],
    ["waiting upload", "waitingUpload", added, true, s("waitingUpload")],
    ["ignored", "ignored", added, true, s("ignored")],
    ["modified", "unknown", { action: "modified", workspaceId: ws }, true, s("modified")],
    ["another action is synced", "unknown", { action: "renamed" }, true, s("synced")],
    ["added without workspace", "synced", { action: "added", workspaceId: null }, true, s("noClient")],
    ["added with empty workspace", "unknown", { action: "added", workspaceId: "" }, true, s("noClient")],
    ["delivered", "unknown", { ...added, recipients: [mail("opened")], notification: { state: "not_notified" } }, true, s("delivered")],
    ["sent by roll-up", "unknown", { ...added, recipients: [mail("enqueued")] }, true, s("sent")],
    ["sending by roll-up outranks pending", "unknown", { ...added, recipients: [mail()], notification: { state: "pending" } }, true, s("sending")],
    ["pending", "unknown", { ...added, notification: { state: "pending" } }, false, s("scheduled")],
    ["notified", "unknown", { ...added, notification: { state: "notified" } }, false, s("sent")],
    ["not notified, backlog, mail off", "unknown", { ...added, notification: { state: "not_notified", backlog: true } }, false, s("backlog")],
    ["not notified, mail off", "unknown", { ...added, notification: { state: "not_notified" } }, false, s("mailOff")],
    ["not notified, mail on", "unknown", { ...added, notification: { state: "not_notified" } }, true, s("notNotified", true)],
    ["not notified, mail unknown", "unknown", { ...added, notification: { state: "not_notified" } }, null, s("notNotified", true)],
    ["no notification, mail off", "unknown", added, false, s("mailOff")],
    ["no notification, mail on", "unknown", added, true, s("synced")],
    ["null notification, mail unknown", "unknown", { ...added, notification: null }, null, s("synced")],
    ["odd state, added a minute ago", "unknown", { ...added, notification: { state: "queued" }, addedAt: at(-60_000) }, true, s("scheduled")],
    ["odd state, added in the future", "unknown", { ...added, notification: { state: "" }, addedAt: at(60_000) }, true, s("scheduled")],
    ["odd state, added 2 minutes ago", "unknown", { ...added, notification: { state: "x" }, addedAt: at(-120_000) }, true, s("notNotified", true)],
    ["odd state, unreadable addedAt", "unknown", { ...added, notification: { state: "x" }, addedAt: "yesterday" }, true, s("notNotified", true)],
    ["odd state, no addedAt", "unknown", { ...added, notification: { state: "x" } }, true, s("notNotified", true)],
  ])("%s", (_name, kind, facts, mailOn, expected) => {
    expect(deriveFileStatus({ kind }, facts, mailOn, NOW)).toEqual(expected);
  });
});

describe("applySendingMark", () => {
  it.each([
    ["sent", true, "sending"],
    ["delivered", true, "sending"],
    ["scheduled", true, "sending"],
    ["sending", true, "sending"],
    ["notNotified", true, "notNotified"],
    ["noticeError", true, "noticeError"],
    ["uploading", true, "uploading"],
    ["delivered", false, "delivered"],
  ] as const)("%s marked=%s → %s", (key, marked, expected) => {
    const result = applySendingMark(fileStatus(key, key === "notNotified"), marked);
    expect(result.key).toBe(expected);
    if (expected === "sending") expect(result).toEqual({ key: "sending", tone: "info", canNotify: false });
  });
});

describe("hasRecentMail", () => {
  const withMail = (timestamp: string) => ({ fileId: "f", emails: [{ statuses: [{ key: "sent", timestamp }] }] });
  it.each<[string, ReturnType<typeof withMail> | { fileId: string; emails?: MailRecord[] | null } | undefined, boolean]>([
    ["179 s old", withMail(at(-179_000)), true],
    ["180 s old", withMail(at(-180_000)), false],
    ["in the future", withMail(at(60_000)), true],
    ["no emails", { fileId: "f" }, false],
    ["null emails", { fileId: "f", emails: null }, false],
    ["no status", undefined, false],
    ["an unreadable timestamp spoils it", { fileId: "f", emails: [{ statuses: [{ key: "sent", timestamp: at(-1000) }, { key: "x", timestamp: "soon" }] }] }, false],
  ])("%s → %s", (_name, status, expected) => {
    expect(hasRecentMail(status, NOW)).toBe(expected);
  });
});

describe("sending marks", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    clearSendingMarks();
  });
  afterEach(() => vi.useRealTimers());

  it("a mark lives for its duration", () => {
    markSending(["a"]);
    expect(isMarkedSending("a")).toBe(true);
    vi.advanceTimersByTime(2_499);
    expect(isMarkedSending("a")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(isMarkedSending("a")).toBe(false);
  });

  it("is never shortened, and release leaves a fresh short mark", () => {
    const release = holdSending(["a", "b"]);
    markSending(["a"]);
    vi.advanceTimersByTime(60 * 60_000);
    expect(isMarkedSending("a")).toBe(true);
    release();
    expect(isMarkedSending("a")).toBe(true);
    vi.advanceTimersByTime(2_500);
    expect(isMarkedSending("a")).toBe(false);
    expect(isMarkedSending("b")).toBe(false);
  });

  it("runs for days without keeping what has run out: expired marks go, a released send now leaves no timer", () => {
    // A file leaves a batch every ten minutes for eight days, and a send now runs every day.
    for (let minute = 0; minute < 8 * 24 * 60; minute += 10) {
      markSending([`file-${minute}`]);
      if (minute % (24 * 60) === 0) holdSending([`held-${minute}`])();
      vi.advanceTimersByTime(10 * 60_000);
    }
    expect(sendingMarkCount()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("empty and absent ids are never marked; an empty list marks nothing", () => {
    markSending([]);
    expect(isMarkedSending("")).toBe(false);
    expect(isMarkedSending(undefined)).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("path helpers", () => {
  it.each([
    ["\\Client\\2024\\a.pdf", "/Client/2024/a.pdf"],
    ["//Client/2024/a.pdf", "/Client/2024/a.pdf"],
    ["Client/a.pdf", "/Client/a.pdf"],
    ["", "/"],
    ["/Cafe\u0301/a.pdf", "/Caf\u00e9/a.pdf"],
  ])("toServerPath(%j) = %j", (path, expected) => {
    expect(toServerPath(path)).toBe(expected);
  });

  it("folderTrail and clientOfPath", () => {
    expect(folderTrail("/Client/2024/a.pdf")).toEqual(["Client", "2024"]);
    expect(folderTrail("/a.pdf")).toEqual([]);
    expect(clientOfPath("/a.pdf")).toBeUndefined();
    expect(clientOfPath("Client\\2024\\a.pdf")).toBe("Client");
  });

  it.each([
    ["Informe.PDF", "text"],
    ["foto.Jpeg", "picture"],
    ["arxiu.tar.gz", "archive"],
    ["nomina.numbers", "table"],
    ["LLEGEIX-ME", "blank"],
    ["arxiu.7zip", "blank"],
    ["pdf", "blank"],
  ])("%s gets the %s icon", (name, kind) => {
    expect(fileKind(name)).toBe(kind);
  });
});
