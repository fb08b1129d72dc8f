import { afterEach, describe, expect, it, vi } from "vitest";
import {
  SETUP_KEY,
  VIEW_KEY,
  forgetSetup,
  readSetup,
  readView,
  saveSetup,
  saveView,
  type SetupRecord,
} from "../../src/bridge/storage";

afterEach(() => window.localStorage.clear());

const record = {
  folderId: "korvanel-empreses",
  folderLabel: "EMPRESES",
  serverDeviceId: "SERVER",
  path: "/home/anna/Documents/EMPRESES",
  deviceName: "portàtil",
};

describe("setup record", () => {
  it.each([
    ["missing", null, null],
    ["empty text", "", null],
    ["not JSON", "{folderId:", null],
    ["the text null", "null", null],
    ["false", "false", null],
    ["0", "0", null],
    ["a list", "[]", null],
    ["a number where a text belongs", JSON.stringify({ ...record, folderId: 5 }), null],
    ["a key missing", JSON.stringify({ ...record, deviceName: undefined }), null],
    ["an empty folder id", JSON.stringify({ ...record, folderId: "" }), null],
    ["a good record", JSON.stringify(record), record],
    ["a record with an extra key", JSON.stringify({ ...record, extra: [1] }), { ...record, extra: [1] }],
  ])("%s", (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(SETUP_KEY, stored);
    expect(readSetup()).toEqual(expected);
  });

  it("keeps key order and extra keys through a rewrite of one key", () => {
    window.localStorage.setItem(SETUP_KEY, JSON.stringify({ ...record, addedLater: "x" }));
    const current = readSetup()!;
    saveSetup({ ...current, deviceName: "nou" });
    expect(window.localStorage.getItem(SETUP_KEY)).toBe(
      '{"folderId":"korvanel-empreses","folderLabel":"EMPRESES","serverDeviceId":"SERVER","path":"/home/anna/Documents/EMPRESES","deviceName":"nou","addedLater":"x"}',
    );
  });

  it("passes a storage failure of a save to the caller, and forgets", () => {
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => saveSetup(record as SetupRecord)).toThrow("full");
    spy.mockRestore();
    saveSetup(record as SetupRecord);
    forgetSetup();
    expect(window.localStorage.getItem(SETUP_KEY)).toBeNull();
  });

  it("reads nothing when storage itself refuses", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(readSetup()).toBeNull();
    expect(readView()).toBeNull();
  });
});

describe("view", () => {
  it.each([
    ["missing", null, null],
    ["not JSON", "recents", null],
    ["null", "null", null],
    ["recents", '{"kind":"recents"}', { kind: "recents" }],
    ["settings with an extra key", '{"kind":"settings","x":1}', { kind: "settings", x: 1 }],
    ["a folder", '{"kind":"folder","path":"/Bosch SL"}', { kind: "folder", path: "/Bosch SL" }],
    ["a folder without path", '{"kind":"folder"}', null],
    ["a folder whose path is a number", '{"kind":"folder","path":3}', null],
    ["an unknown kind", '{"kind":"browser"}', null],
    ["a kind inherited from the prototype", '{"__proto__":{"kind":"recents"}}', null],
    ["a list", '[{"kind":"recents"}]', null],
  ])("%s", (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(VIEW_KEY, stored);
    expect(readView()).toEqual(expected);
  });

  it("stores a view and ignores a storage failure", () => {
    saveView({ kind: "folder", path: "/Ferrer" });
    expect(window.localStorage.getItem(VIEW_KEY)).toBe('{"kind":"folder","path":"/Ferrer"}');
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => saveView({ kind: "recents" })).not.toThrow();
    expect(window.localStorage.getItem(VIEW_KEY)).toBe('{"kind":"folder","path":"/Ferrer"}');
  });
});
