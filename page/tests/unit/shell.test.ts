import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { dragRegion, installDragRegion } from "../../src/host/dragRegion";
import { UnexpectedAnswer } from "../../src/bridge/host";
import * as shell from "../../src/host/shell";
import { flush, installHost, removeHost, type FakeHost } from "./helpers";

let fake: FakeHost;
beforeEach(() => {
  fake = installHost();
});
afterEach(() => removeHost());

describe("shell services", () => {
  const request: shell.HttpRequest = {
    method: "POST",
    url: "https://api.example.cat/api/v2/sync/status",
    headers: [["Content-Type", "application/json"]],
    body: '{"paths":[]}',
  };

  it.each([
    ["http_fetch", () => shell.httpFetch(request), "shell:http_fetch", { ...request }],
    ["documents_dir", () => shell.documentsDir(), "shell:documents_dir", {}],
    ["path_join", () => shell.pathJoin("/home/anna/Documents", "EMPRESES"), "shell:path_join", { parts: ["/home/anna/Documents", "EMPRESES"] }],
    ["hostname", () => shell.hostname(), "shell:hostname", {}],
    ["os_version", () => shell.osVersion(), "shell:os_version", {}],
    ["pick_folder", () => shell.pickFolder(null), "shell:pick_folder", { defaultPath: null }],
    ["autostart_is_enabled", () => shell.autostartIsEnabled(), "shell:autostart_is_enabled", {}],
    ["autostart_enable", () => shell.autostartEnable(), "shell:autostart_enable", {}],
    ["autostart_disable", () => shell.autostartDisable(), "shell:autostart_disable", {}],
    ["app_version", () => shell.appVersion(), "shell:app_version", {}],
    ["exit", () => shell.exitApp(), "shell:exit", { code: 0 }],
    ["start_dragging", () => shell.startDragging(), "shell:start_dragging", {}],
    ["toggle_maximize", () => shell.toggleMaximize(), "shell:toggle_maximize", {}],
  ])("%s sends exactly its keys", async (_name, call, command, args) => {
    await call().catch(() => undefined);
    expect(fake.calls).toEqual([{ command, args }]);
  });

  it("reads an HTTP answer, filling what a sloppy answer leaves out", async () => {
    fake.answer("shell:http_fetch", () => ({ status: 204, headers: [["x", "1"], ["bad"], 3] }));
    await expect(shell.httpFetch(request)).resolves.toEqual({
      status: 204,
      statusText: "",
      url: request.url,
      headers: [["x", "1"]],
      body: "",
    });
    fake.answer("shell:http_fetch", () => "200 OK");
    await expect(shell.httpFetch(request)).rejects.toEqual(new UnexpectedAnswer("shell:http_fetch"));
    fake.answer("shell:http_fetch", () => Promise.reject("url not allowed on the configured scope: http://10.0.0.1/"));
    await expect(shell.httpFetch(request)).rejects.toBe("url not allowed on the configured scope: http://10.0.0.1/");
  });

  it("tells a cancelled picker and a missing host name from answers of the wrong shape", async () => {
    fake.answer("shell:pick_folder", () => null);
    await expect(shell.pickFolder("/home")).resolves.toBeNull();
    fake.answer("shell:hostname", () => ({ name: "x" }));
    await expect(shell.hostname()).rejects.toEqual(new UnexpectedAnswer("shell:hostname"));
    fake.answer("shell:autostart_is_enabled", () => "true");
    await expect(shell.autostartIsEnabled()).rejects.toEqual(new UnexpectedAnswer("shell:autostart_is_enabled"));
  });

  it("delivers dropped paths, leaving out anything that is not a path", async () => {
    const drops: string[][] = [];
    const stop = await shell.listenFileDrops((paths) => drops.push(paths));
    fake.emit(shell.FILE_DROP_EVENT, { paths: ["/home/anna/a.pdf", 3, ""] });
    fake.emit(shell.FILE_DROP_EVENT, null);
    fake.emit(shell.FILE_DROP_EVENT, { paths: "/x" });
    stop();
    expect(drops).toEqual([["/home/anna/a.pdf"], [], []]);
  });
});

describe("drag region", () => {
  let uninstall: () => void;
  afterEach(() => {
    uninstall();
    document.body.innerHTML = "";
  });

  function strip() {
    document.body.innerHTML = `<div id="strip"><h1 id="title"><span id="word">Activitat</span></h1><svg id="logo"></svg><button id="button"><svg id="icon"></svg></button><a id="link" href="#x">x</a><input id="input"><div id="actions" data-drag-region="false"><span id="gap"></span></div></div><div id="plain"></div>`;
    const element = document.getElementById("strip")!;
    for (const [name, value] of Object.entries(dragRegion)) element.setAttribute(name, value);
    return element;
  }

  const press = (target: Element, detail: number, button = 0) =>
    target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, detail, button }));

  it.each([
    ["the strip itself", "strip", true],
    ["a heading in it", "title", true],
    ["text inside that heading", "word", true],
    ["a picture in it", "logo", true],
    ["a button in it", "button", false],
    ["an icon inside that button", "icon", false],
    ["a link in it", "link", false],
    ["an input in it", "input", false],
    ["a part marked as not dragging", "gap", false],
    ["anything outside", "plain", false],
  ])("a press on %s drags: %s", async (_what, id, drags) => {
    uninstall = installDragRegion("linux");
    strip();
    press(document.getElementById(id)!, 1);
    await flush();
    expect(fake.commands()).toEqual(drags ? ["shell:start_dragging"] : []);
  });

  it("maximises on a double press, and ignores other buttons", async () => {
    uninstall = installDragRegion("linux");
    strip();
    press(document.getElementById("title")!, 1, 2);
    await flush();
    expect(fake.commands()).toEqual([]);
    press(document.getElementById("title")!, 2);
    await flush();
    expect(fake.commands()).toEqual(["shell:toggle_maximize"]);
  });

  it("on macOS toggles on the release of an unmoved second click", async () => {
    uninstall = installDragRegion("macos");
    const element = strip();
    press(element, 2);
    expect(fake.commands()).toEqual([]);
    element.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, detail: 2 }));
    await flush();
    expect(fake.commands()).toEqual(["shell:toggle_maximize"]);
  });

  it("survives a host that refuses the window services", async () => {
    fake.answer("shell:start_dragging", () => Promise.reject("Command start_dragging not allowed by ACL"));
    uninstall = installDragRegion("linux");
    press(strip(), 1);
    await flush();
    expect(fake.commands()).toEqual(["shell:start_dragging"]);
  });
});
