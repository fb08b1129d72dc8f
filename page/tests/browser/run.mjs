/*
 * Runs the built page in Debian's Chromium against a fake host and checks what a
 * person would see: each start-up state, the theme in light and dark, keyboard
 * focus and reduced motion. Serves dist/ (and the test-only gallery) from a
 * loopback port with the host's content-security policy, and fails on any
 * request that leaves that origin.
 *
 * Needs `npm run build` first. Screenshots go to test-results/.
 */
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { deviceIdFromSeed, startService } from "../../../tests/service/service.mjs";
import { activityChecks } from "./activity.mjs";
import { folderChecks } from "./folders.mjs";
import { settingsChecks } from "./settings.mjs";
import { watchPage } from "./page-watch.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const DIST = join(ROOT, "dist");
const RESULTS = join(ROOT, "test-results");
const GALLERY = join(RESULTS, "gallery-dist");
const FIXTURES = join(ROOT, "tests/fixtures");
const FAKE_HOST = readFileSync(join(ROOT, "tests/support/fake-host.js"), "utf8");

// The policy the native host sends with the page; the page's own meta policy applies on top of it.
const HOST_CSP =
  "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";
const META_CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const WAIT_MS = 10_000 * Number(process.env.TEST_TIMEOUT_FACTOR ?? 1);
// The address the shipped page is built with; the runner routes it to the web API's local stand-in.
const BUILT_API_BASE_URL = process.env.KORVANEL_API_BASE_URL ?? "https://api.korvanel.com/api/v2";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

function serve() {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let base = DIST;
    let path = decodeURIComponent(url.pathname);
    if (path === "/gallery" || path.startsWith("/gallery/")) {
      base = GALLERY;
      path = path.slice("/gallery".length) || "/";
    }
    if (path === "/") path = "/index.html";
    // Chromium asks for a favicon on its own; the page has none and must not be blamed for the miss.
    if (path === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(base, path));
    if (!file.startsWith(base + sep) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = HOST_CSP;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

const fixture = (name) => JSON.parse(readFileSync(join(FIXTURES, `${name}.json`), "utf8"));

const results = { passed: 0, failed: 0 };
// BROWSER_CHECKS narrows a run to the checks whose names match it (a regular expression), while working on one screen.
const ONLY = process.env.BROWSER_CHECKS ? new RegExp(process.env.BROWSER_CHECKS) : null;
async function check(name, body) {
  if (ONLY && !ONLY.test(name)) return;
  try {
    await body();
    results.passed++;
    console.log(`  ✓ ${name}`);
  } catch (error) {
    results.failed++;
    console.log(`  ✗ ${name}\n${String(error?.stack ?? error).replace(/^/gm, "      ")}`);
  }
}

/**
 * The entry script is all that stands between index.html and the first screen: React and the
 * sign-in screen fit in this much; the screens a run reaches later come from scripts of their own.
 */
const ENTRY_SCRIPT_BUDGET = 280_000;

function assertBundleShape() {
  const files = readdirSync(join(DIST, "assets"));
  const html = readFileSync(join(DIST, "index.html"), "utf8");
  const scripts = [...html.matchAll(/<script[^>]*\bsrc="\/assets\/([^"]+\.js)"/g)].map((m) => m[1]);
  const sheets = [...html.matchAll(/<link[^>]*rel="stylesheet"[^>]*href="\/assets\/([^"]+\.css)"/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1, `index.html loads one script: ${scripts}`);
  assert.equal(sheets.length, 1, `index.html loads one stylesheet: ${sheets}`);
  assert.deepEqual(files.filter((f) => f.endsWith(".css")), sheets, `one stylesheet in dist/assets: ${files}`);
  assert.deepEqual(files.filter((f) => !/\.(js|css)$/.test(f)), [], `only scripts and the stylesheet in dist/assets: ${files}`);
  assert.ok(html.includes(`content="${META_CSP}"`), "index.html carries the page's own policy");
  assert.ok(!/<script(?![^>]*\bsrc=)[^>]*>/.test(html), "index.html has no inline script");
  const entry = readFileSync(join(DIST, "assets", scripts[0]), "utf8");
  assert.ok(entry.length <= ENTRY_SCRIPT_BUDGET, `entry script ${entry.length} bytes, at most ${ENTRY_SCRIPT_BUDGET}`);
  for (const screen of ["MainScreen", "SetupWizard"]) {
    const chunk = files.find((f) => f.startsWith(`${screen}-`) && f.endsWith(".js"));
    assert.ok(chunk, `${screen} is read from a script of its own: ${files}`);
    assert.ok(entry.includes(`assets/${chunk}`), `the entry script reads ${chunk}`);
  }
  for (const script of files.filter((f) => f.endsWith(".js"))) {
    const text = readFileSync(join(DIST, "assets", script), "utf8");
    assert.ok(!text.includes("data-gallery"), `the gallery is not in ${script}`);
    // The build escapes every character beyond ASCII (see vite.config.ts).
    const wide = text.match(/[\u0080-\uffff]/)?.[0];
    assert.ok(!wide, `${script} is plain ASCII (found ${JSON.stringify(wide)})`);
  }
}

async function main() {
  if (!existsSync(join(DIST, "index.html"))) {
    console.error("dist/index.html is missing: run `npm run build` first");
    process.exit(1);
  }
  mkdirSync(RESULTS, { recursive: true });
  await build({ configFile: join(ROOT, "vite.gallery.config.ts"), logLevel: "warn" });

  const server = await serve();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), "korvanel-page-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1080, height: 700 },
    locale: "ca-ES",
  });

  /** A new tab with the fake host installed, watching for errors and for requests that leave the origin. */
  async function open(path, fx = {}, extraHost = null) {
    const page = await context.newPage();
    const problems = watchPage(page, origin);
    await page.addInitScript({
      content: `${FAKE_HOST}\n;var __host = installKorvanelFixture(window, ${JSON.stringify(fx)});${extraHost ? extraHost("__host") : ""}
        window.__cspViolations = [];
        document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(e.violatedDirective + " " + e.blockedURI));`,
    });
    await page.goto(origin + path);
    return { page, problems };
  }

  async function close({ page, problems }) {
    const violations = await page.evaluate(() => window.__cspViolations);
    await page.close();
    assert.deepEqual(violations, [], "no content-security violations");
    assert.deepEqual(problems, [], "no errors and no outside requests");
  }

  const calls = (page) => page.evaluate(() => window.__fakeHost.calls);

  console.log("page in Chromium");
  await check("the shipped bundle is one page, a small entry script, one stylesheet, plain ASCII scripts without the gallery", assertBundleShape);

  const startupNames = readdirSync(FIXTURES)
    .filter((f) => f.startsWith("startup-"))
    .map((f) => f.replace(/\.json$/, ""));
  for (const name of startupNames) {
    await check(`boots into the fixture's state: ${name}`, async () => {
      const fx = fixture(name);
      const tab = await open("/", fx);
      const { page } = tab;
      await page.waitForSelector(`[data-app-state="${fx.expect.state}"]`, { timeout: WAIT_MS });
      // The screen's own commands may still be on their way when it shows: wait for as many as
      // expected (on a page that sends fewer, the comparison below tells which are missing), then
      // give late extra ones (a second ui_ready, a log line) the chance to show up before comparing.
      await page
        .waitForFunction((n) => window.__fakeHost.calls.length >= n, fx.expect.calls.length, { timeout: WAIT_MS, polling: 20 })
        .catch(() => {});
      await page.waitForTimeout(300);
      assert.deepEqual(await calls(page), fx.expect.calls);
      for (const [key, value] of Object.entries(fx.expect.storage ?? {})) {
        assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), value, `storage ${key}`);
      }
      const doc = await page.evaluate(() => ({
        os: document.documentElement.dataset.os,
        effects: document.documentElement.dataset.effects,
        lang: document.documentElement.lang,
        title: document.title,
      }));
      assert.deepEqual(doc, { os: "linux", effects: "off", lang: "ca", title: "Korvanel Sync" });
      if (fx.expect.state !== "loading") {
        await page.screenshot({ path: join(RESULTS, `boot-${fx.expect.state}.png`) });
      }
      await close(tab);
    });
  }

  await check("the body's font stack on each system", async () => {
    const tab = await open("/", fixture("startup-no-session"));
    const { page } = tab;
    await page.waitForSelector('[data-app-state="login"]', { timeout: WAIT_MS });
    const stacks = await page.evaluate(() =>
      ["linux", "macos", "windows"].map((os) => {
        document.documentElement.dataset.os = os;
        return [os, getComputedStyle(document.body).fontFamily];
      }),
    );
    const full = '-apple-system, BlinkMacSystemFont, "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif';
    assert.deepEqual(Object.fromEntries(stacks), {
      linux: "system-ui, sans-serif",
      macos: full,
      windows: full,
    });
    await close(tab);
  });

  await check("forwards uncaught errors and unhandled rejections to ui_log", async () => {
    const tab = await open("/", fixture("startup-no-session"));
    const { page } = tab;
    await page.waitForSelector('[data-app-state="login"]', { timeout: WAIT_MS });
    await page.evaluate(() => {
      window.__fakeHost.calls.length = 0;
      setTimeout(() => {
        throw new Error("boom");
      }, 0);
      void Promise.reject("save tokens: locked");
    });
    // Each is forwarded as it happens, whenever that is on a busy machine: wait for both.
    await page
      .waitForFunction(() => window.__fakeHost.calls.filter((c) => c.command === "ui_log").length >= 2, null, { timeout: WAIT_MS, polling: 20 })
      .catch(() => {});
    const logs = (await calls(page)).filter((c) => c.command === "ui_log").map((c) => c.args);
    assert.equal(logs.length, 2, JSON.stringify(logs));
    const [first, second] = [logs.find((l) => l.message.includes("boom")), logs.find((l) => l.message.startsWith("unhandled"))];
    assert.equal(first.level, "error");
    assert.match(first.message, /^Uncaught Error: boom @ .*:\d+$/);
    assert.deepEqual(second, { level: "error", message: "unhandled: save tokens: locked" });
    // Both were expected: they are the test's own.
    tab.problems.length = 0;
    await close(tab);
  });

  await check("the page schedules its work without a MessageChannel", async () => {
    // WebKit carries each message of a MessageChannel through its network process and back,
    // waking three processes for each render that React's scheduler runs that way.
    const tab = await open("/", fixture("startup-main"), () => `
      window.__portMessages = 0;
      const post = MessagePort.prototype.postMessage;
      MessagePort.prototype.postMessage = function (...args) {
        window.__portMessages++;
        return post.apply(this, args);
      };`);
    await tab.page.waitForSelector('[data-app-state="main"]', { timeout: WAIT_MS });
    assert.equal(await tab.page.evaluate(() => window.__portMessages), 0);
    await close(tab);
  });

  await check("a host that answers everything with the wrong shape does not break the page", async () => {
    const fx = fixture("startup-main");
    const weird = { ok: true, value: { unexpected: [1, 2, 3] } };
    const tab = await open("/", {
      ...fx,
      host: { ...fx.host, st_ensure_running: weird, st_folder_status: { ok: true, value: "idle" }, ui_ready: { ok: false, error: "nope" }, sync_overview: weird, window_visible: weird },
    });
    await tab.page.waitForSelector('[data-app-state="main"]', { timeout: WAIT_MS });
    await tab.page.waitForTimeout(200);
    await close(tab);
  });

  console.log("controls gallery");
  for (const scheme of ["light", "dark"]) {
    for (const [width, height] of [[1080, 700], [760, 480]]) {
      await check(`screenshot ${scheme} ${width}×${height}`, async () => {
        const tab = await open("/gallery/");
        await tab.page.setViewportSize({ width, height });
        await tab.page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
        await tab.page.waitForSelector("[data-gallery]");
        await tab.page.screenshot({ path: join(RESULTS, `gallery-${scheme}-${width}x${height}.png`) });
        if (width === 1080) {
          // The lower part of the gallery (empty state) lies below the fold: take it too.
          await tab.page.evaluate(() => document.querySelector("[data-gallery]").scrollTo(0, 1e6));
          await tab.page.screenshot({ path: join(RESULTS, `gallery-${scheme}-${width}x${height}-end.png`) });
          await tab.page.click('[data-testid="open-dialog"]');
          await tab.page.waitForSelector('[role="dialog"]');
          await tab.page.screenshot({ path: join(RESULTS, `dialog-${scheme}-${width}x${height}.png`) });
        }
        await close(tab);
      });
    }
  }

  /** The computed colour that a token resolves to, read through a probe element. */
  const tokenColour = (page, token) =>
    page.evaluate((t) => {
      const probe = document.createElement("span");
      probe.style.color = `var(${t})`;
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    }, token);

  await check("keyboard focus shows the 2 px ring on buttons and the accent border on text inputs", async () => {
    const tab = await open("/gallery/");
    const { page } = tab;
    await page.waitForSelector("[data-gallery]");
    await page.keyboard.press("Tab");
    // Buttons ease their colours, the outline's included; read the ring once the easing is over.
    await page.waitForFunction(() => document.activeElement.getAnimations().length === 0, null, { timeout: WAIT_MS, polling: 20 });
    const ring = await page.evaluate(() => {
      const el = document.activeElement;
      const s = getComputedStyle(el);
      return { testid: el.dataset.testid, style: s.outlineStyle, width: s.outlineWidth, offset: s.outlineOffset, colour: s.outlineColor };
    });
    assert.deepEqual(
      { ...ring, colour: undefined },
      { testid: "primary-sm", style: "solid", width: "2px", offset: "2px", colour: undefined },
    );
    assert.equal(ring.colour, await tokenColour(page, "--color-focus"));
    await page.screenshot({ path: join(RESULTS, "focus-ring.png"), clip: { x: 0, y: 0, width: 420, height: 90 } });

    await page.focus('[data-testid="input"]');
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const input = await page.evaluate(() => {
      const el = document.activeElement;
      const s = getComputedStyle(el);
      return { testid: el.dataset.testid, outline: s.outlineStyle, border: s.borderTopColor };
    });
    assert.equal(input.testid, "input");
    assert.equal(input.outline, "none");
    assert.equal(input.border, await tokenColour(page, "--color-accent"));

    // A pointer click on a button shows no ring.
    await page.click('[data-testid="secondary-md"]');
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
    await close(tab);
  });

  await check("reduced motion stops the spinner", async () => {
    const tab = await open("/gallery/");
    const { page } = tab;
    await page.waitForSelector("[data-gallery]");
    // The spinner is a CSS animation; the pulse is stepped by the page's clock and is checked
    // under reduced motion on the Activity view.
    const motion = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.querySelector("svg.animate-spin"));
        return { duration: parseFloat(s.animationDuration), count: s.animationIterationCount };
      });
    await page.emulateMedia({ reducedMotion: "no-preference" });
    assert.deepEqual(await motion(), { duration: 1, count: "infinite" });
    await page.emulateMedia({ reducedMotion: "reduce" });
    const { duration, count } = await motion();
    assert.ok(duration <= 0.00001 + 1e-9, `duration ${duration}`);
    assert.equal(count, "1");
    await close(tab);
  });

  await check("the dark palette follows the system live, brand colour unchanged", async () => {
    const tab = await open("/gallery/");
    const { page } = tab;
    await page.waitForSelector("[data-gallery]");
    const read = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        return ["--color-surface", "--color-brand", "--color-tone-danger-fg", "--shadow-overlay"].map((t) => s.getPropertyValue(t).trim());
      });
    await page.emulateMedia({ colorScheme: "light" });
    const light = await read();
    const bodyLight = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bodyLight, await tokenColour(page, "--color-surface"), "effects off: the body paints the surface");
    await page.emulateMedia({ colorScheme: "dark" });
    const dark = await read();
    assert.notEqual(dark[0], light[0]);
    assert.equal(dark[1], light[1]);
    assert.notEqual(dark[2], light[2]);
    assert.match(dark[3], /16px 40px/);
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), bodyLight);
    await close(tab);
  });

  await check("a dialog closes on Escape and gives the focus back", async () => {
    const tab = await open("/gallery/");
    const { page } = tab;
    await page.waitForSelector("[data-gallery]");
    await page.focus('[data-testid="open-dialog"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector('[role="dialog"]');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel·la");
    await page.keyboard.press("Escape");
    await page.waitForSelector('[role="dialog"]', { state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), "open-dialog");
    await close(tab);
  });

  await check("a dialog draws the overlay shadow of the palette in use", async () => {
    const tab = await open("/gallery/?dialog=1");
    const { page } = tab;
    await page.waitForSelector('[role="dialog"]');
    const drawn = () => page.evaluate(() => getComputedStyle(document.querySelector('[role="dialog"] > div + div')).boxShadow);
    await page.emulateMedia({ colorScheme: "light" });
    const light = await drawn();
    await page.emulateMedia({ colorScheme: "dark" });
    const dark = await drawn();
    assert.match(light, /12px 32px/, light);
    assert.match(dark, /16px 40px/, dark);
    await close(tab);
  });


  const shot = (page, name, scheme, [width, height]) => page.screenshot({ path: join(RESULTS, `${name}-${scheme}-${width}x${height}.png`) });

  console.log("main window");
  const SHELL_NOW = Date.parse("2026-12-16T10:00:00Z");
  const CLIENTS = [
    ["Assessoria Bàrbara Puig", "synced"],
    ["Àlex Ferrer", "conflict"],
    ["Ferreteria Sòria", "downloading"],
    ["Construccions Vidal i Fills, SL", "synced"],
    ["Client C10", "synced"],
    ["client c2", "error"],
    ["Forn de pa Can Martí", "uploading"],
    ["Gestoria Ribes", "synced"],
    ["Hotel Mar Blava", "synced"],
    ["Institut Pla", "synced"],
    ["Jardineria Soler", "synced"],
  ].map(([name, kind]) => ({ name, path: `/${name}`, isDir: true, size: 0, modifiedMs: SHELL_NOW, incoming: false, local: { kind } }));
  const overviewOf = (state, more = {}) => ({
    state, toDownload: 0, toUpload: 0, problems: 0, currentFile: null,
    folderPath: "/home/anna/Documents/EMPRESES", folderId: "korvanel-empreses", checkedAt: SHELL_NOW - 3 * 60_000, ...more,
  });
  const FOOTER_STATES = {
    none: null,
    notSetUp: overviewOf("notSetUp"),
    paused: overviewOf("paused"),
    connecting: overviewOf("connecting"),
    offline: overviewOf("offline"),
    problems1: overviewOf("problems", { problems: 1 }),
    problemsMany: overviewOf("problems", { problems: 1200 }),
    syncing: overviewOf("syncing", { toDownload: 1000, toUpload: 200, currentFile: "Assessoria Bàrbara Puig/2026/Factures de proveïdors/factura-0142-rectificativa.pdf" }),
    upToDate: overviewOf("upToDate"),
  };

  /** The main window over the start-up fixture, with client folders, a fixed clock and the given overview. */
  async function openMain(overview, { view = null, visible = true, extraHost = null } = {}) {
    const fx = fixture("startup-main");
    const storage = { ...fx.storage, ...(view ? { "korvanel-sync.view": JSON.stringify(view) } : {}) };
    const tab = await open("/", { ...fx, storage }, (host) => `
      Date.now = function () { return ${SHELL_NOW}; };
      ${host}.answer("list_folder", function () { return ${JSON.stringify([...CLIENTS, { ...CLIENTS[0], name: "llegiu-me.txt", path: "/llegiu-me.txt", isDir: false }])}; });
      ${host}.answer("sync_overview", function () { return ${JSON.stringify(overview)}; });
      ${host}.answer("window_visible", function () { return ${visible}; });${extraHost ? extraHost(host) : ""}`);
    await tab.page.waitForSelector('[data-app-state="main"] nav [data-client-list] li', { timeout: WAIT_MS });
    return tab;
  }

  for (const scheme of ["light", "dark"]) {
    for (const size of [[1080, 700], [760, 480]]) {
      await check(`main window with each footer state, ${scheme} ${size.join("×")}`, async () => {
        for (const [name, overview] of Object.entries(FOOTER_STATES)) {
          const tab = await openMain(overview, { view: { kind: "folder", path: "/Ferreteria Sòria/2026" } });
          const { page } = tab;
          await page.setViewportSize({ width: size[0], height: size[1] });
          await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
          await page.waitForSelector(`[data-sync-state="${overview?.state ?? "none"}"]`, { timeout: WAIT_MS });
          await shot(page, `main-${name}`, scheme, size);
          // Nothing in the sidebar spills over its column or the window's bottom edge.
          const layout = await page.evaluate(() => {
            const nav = document.querySelector("nav").getBoundingClientRect();
            const footer = document.querySelector("[data-sync-state]").getBoundingClientRect();
            return { width: nav.width, footerBottom: footer.bottom, footerRight: footer.right, height: innerHeight };
          });
          assert.equal(layout.width, 232);
          assert.ok(layout.footerBottom <= layout.height && layout.footerRight <= 232, JSON.stringify(layout));
          await close(tab);
        }
      });
    }
  }

  await check("main window with the update banner and a message, both palettes", async () => {
    for (const scheme of ["light", "dark"]) {
      const tab = await openMain(FOOTER_STATES.upToDate, { view: { kind: "settings" } });
      const { page } = tab;
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await page.evaluate(() => window.__fakeHost.emit("update:ready", null));
      await page.waitForSelector("[data-update-banner]", { timeout: WAIT_MS });
      await page.click('nav button:has-text("Activitat")');
      assert.ok(await page.$("[data-update-banner]"), "the banner stays across views");
      // Linux keeps its own title bar: the sidebar's top strip is the thin one, and it drags the window.
      const strip = await page.$eval("nav > div", (el) => ({ height: el.getBoundingClientRect().height, drag: el.dataset.dragRegion }));
      assert.deepEqual(strip, { height: 12, drag: "true" });
      await page.fill('input[type="search"]', "  MARTI ");
      const shown = await page.$$eval("nav [data-client-list] li", (items) => items.map((li) => li.textContent));
      assert.deepEqual(shown, ["Forn de pa Can Martí"]);
      await page.screenshot({ path: join(RESULTS, `main-banner-${scheme}-1080x700.png`) });
      await close(tab);
    }
  });

  await check("the brand row and the views' headers move the window from their words and pictures, never from their buttons", async () => {
    const tab = await openMain(FOOTER_STATES.upToDate, { view: { kind: "recents" } });
    const { page } = tab;
    const drags = async (selector) => {
      await page.evaluate(() => (window.__fakeHost.calls.length = 0));
      const box = await (await page.waitForSelector(selector, { timeout: WAIT_MS })).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      await page.waitForTimeout(50);
      return (await calls(page)).some((c) => c.command === "shell:start_dragging");
    };
    const cases = [
      ["the logo", "nav > div:nth-child(2) svg", true],
      ["the name", 'nav > div:nth-child(2) span:has-text("Korvanel Sync")', true],
      ["Activity's title", "main header h1", true],
      ["Activity's subtitle", "main header p", true],
      ["Activity's open-folder button", 'main header button:has-text("Obre la carpeta")', false],
      ["a sidebar entry", 'nav button:has-text("Activitat")', false],
    ];
    const seen = [];
    for (const [what, selector] of cases) seen.push([what, await drags(selector)]);
    await page.click('nav button:has-text("Configuració")');
    seen.push(["Settings' title", await drags("main header h1")]);
    await page.click(`nav button:has-text("${CLIENTS[0].name}")`);
    seen.push(["the shown folder's name", await drags('main header [aria-current="page"]')]);
    seen.push(["the root's breadcrumb", await drags("main header nav button")]);
    assert.deepEqual(seen, [...cases.map(([what, , expected]) => [what, expected]), ["Settings' title", true], ["the shown folder's name", true], ["the root's breadcrumb", false]]);
    await close(tab);
  });

  await check("the footer's pause control: a failure goes to the log and the control comes back", async () => {
    const tab = await openMain(FOOTER_STATES.upToDate);
    const { page } = tab;
    await page.evaluate(() => {
      window.__fakeHost.calls.length = 0;
      window.__fakeHost.answer("sync_toggle_pause", () => new Promise((_, reject) => setTimeout(() => reject("Syncthing not managed"), 300)));
    });
    await page.click('button[aria-label="Posa en pausa"]');
    assert.equal(await page.$eval('button[aria-label="Posa en pausa"]', (b) => b.disabled), true);
    await page.waitForFunction(() => !document.querySelector('button[aria-label="Posa en pausa"]').disabled, null, { timeout: WAIT_MS });
    await page
      .waitForFunction(() => window.__fakeHost.calls.some((c) => c.command === "ui_log"), null, { timeout: WAIT_MS, polling: 20 })
      .catch(() => {});
    const logs = (await calls(page)).filter((c) => c.command === "ui_log").map((c) => c.args);
    assert.deepEqual(logs, [{ level: "error", message: "unhandled: Syncthing not managed" }]);
    assert.equal(await page.textContent('[role="status"]'), "Tot al diaComprovat fa 3 min");
    // The rejection was the test's own.
    tab.problems.length = 0;
    await close(tab);
  });

  await settingsChecks({ check, openMain, close, overviewOf, results: RESULTS, waitMs: WAIT_MS });

  console.log("sign-in and setup");
  const svc = await startService({ engine: false });
  const MY_ID = deviceIdFromSeed("anna-portatil");

  /** The host's HTTP fetch for the tab, carried out here in Node against the local stand-in. */
  async function hostFetch(args) {
    const url = args.url.startsWith(BUILT_API_BASE_URL) ? svc.apiBaseUrl + args.url.slice(BUILT_API_BASE_URL.length) : null;
    if (!url) throw `error sending request for url (${args.url}): could not resolve host`;
    const answer = await fetch(url, { method: args.method, headers: args.headers, body: args.body ?? undefined });
    return { status: answer.status, statusText: answer.statusText, url: args.url, headers: [...answer.headers], body: await answer.text() };
  }

  /**
   * A tab whose fake host keeps the token pair as the keychain does, carries
   * HTTP fetches to the stand-in and offers the wizard a Documents folder and
   * a host name; the fixture's own answers cover the engine commands.
   */
  async function openFlow(fx = {}) {
    return open("/", fx, (host) => `
      var keychain = null;
      ${host}.answer("tokens_load", function () { return keychain; });
      ${host}.answer("tokens_save", function (a) { keychain = a.json; return null; });
      ${host}.answer("tokens_clear", function () { keychain = null; return null; });
      ${host}.answer("shell:http_fetch", function (a) { return window.__korvanelHttpFetch(a); });
      ${host}.answer("shell:documents_dir", function () { return "/home/anna/Documents"; });
      ${host}.answer("shell:path_join", function (a) { return a.parts.join("/"); });
      ${host}.answer("shell:hostname", function () { return "portatil-anna"; });
      ${host}.answer("st_my_id", function () { return ${JSON.stringify(MY_ID)}; });`);
  }

  await context.exposeFunction("__korvanelHttpFetch", hostFetch);
  const stepIs = (page, step) => page.waitForSelector(`[data-setup-step="${step}"]`, { timeout: WAIT_MS });
  const alertText = (page) => page.textContent('[role="alert"]', { timeout: WAIT_MS });
  const ENGINE_LATE = "Syncthing did not become ready in time";

  for (const scheme of ["light", "dark"]) {
    for (const size of [[1080, 700], [760, 480]]) {
      await check(`sign-in and setup, ${scheme} ${size.join("×")}`, async () => {
        await svc.reset();
        const tab = await openFlow({
          host: { st_ensure_running: [{ ok: false, error: ENGINE_LATE }, { ok: true, value: null, delayMs: 1200 }] },
        });
        const { page } = tab;
        await page.setViewportSize({ width: size[0], height: size[1] });
        await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
        await page.waitForSelector('[data-app-state="login"]', { timeout: WAIT_MS });
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("type")), "email", "the e-mail field has the focus");
        await shot(page, "signin", scheme, size);

        // The web view's own validation holds an invalid address back: nothing is sent.
        await page.fill('input[type="email"]', "anna.example.test");
        await page.fill('input[type="password"]', "x");
        await page.click('button[type="submit"]');
        assert.equal(await page.evaluate(() => document.querySelector('input[type="email"]').validity.typeMismatch), true);
        assert.equal(svc.requests.length, 0, "an invalid form sends nothing");

        await page.fill('input[type="email"]', svc.accounts.active.email);
        await page.fill('input[type="password"]', "wrong password");
        await page.click('button[type="submit"]');
        assert.equal(await alertText(page), "Correu o contrasenya incorrectes.");
        await page.mouse.move(0, 0);
        await shot(page, "signin-error", scheme, size);

        await page.fill('input[type="password"]', svc.accounts.active.password);
        await page.press('input[type="password"]', "Enter");
        await stepIs(page, "welcome");
        await shot(page, "setup-welcome", scheme, size);

        await page.click("text=Comença");
        await stepIs(page, "pick");
        await page.waitForSelector(`[data-folder-button]:has-text("/home/anna/Documents/EMPRESES")`, { timeout: WAIT_MS });
        assert.equal(await page.inputValue('input[name="deviceName"]'), "portatil-anna");
        await shot(page, "setup-pick", scheme, size);

        await page.click("text=Següent");
        assert.equal(await alertText(page), ENGINE_LATE);
        await page.mouse.move(0, 0);
        await shot(page, "setup-pick-error", scheme, size);

        await page.evaluate(() => (window.__fakeHost.calls.length = 0));
        svc.clearRequests();
        await page.click("text=Següent");
        await stepIs(page, "running");
        await shot(page, "setup-running", scheme, size);
        await stepIs(page, "done");
        await shot(page, "setup-done", scheme, size);

        const sent = (await calls(page))
          .map((c) => c.command)
          .filter((c) => !c.startsWith("tokens_"))
          .map((c) => (c === "shell:http_fetch" ? svc.requests.shift()?.route : c));
        assert.deepEqual(sent, [
          "set_ui_busy",
          "st_ensure_running",
          "st_my_id",
          "st_set_device_name",
          "GET /devices/server-identity",
          "st_add_server_device",
          "POST /devices/claim",
          "st_upsert_folder",
          "shell:autostart_enable",
          "set_ui_busy",
        ]);
        const record = JSON.parse(await page.evaluate(() => localStorage.getItem("korvanel-sync.setup")));
        assert.deepEqual(Object.keys(record), ["folderId", "folderLabel", "serverDeviceId", "path", "deviceName"]);

        await page.click("text=Obre Korvanel Sync");
        await page.waitForSelector('[data-app-state="main"]', { timeout: WAIT_MS });
        await close(tab);
      });
    }
  }

  await check("a long folder path is cut with an ellipsis, not wrapped or overflowing", async () => {
    await svc.reset();
    const tab = await openFlow();
    const { page } = tab;
    await page.setViewportSize({ width: 760, height: 480 });
    await page.evaluate(() => {
      window.__fakeHost.answer("shell:pick_folder", () => "/home/anna/Documents/Una carpeta amb un nom molt llarg/i encara una altra carpeta a dins/EMPRESES");
    });
    await page.fill('input[type="email"]', svc.accounts.active.email);
    await page.fill('input[type="password"]', svc.accounts.active.password);
    await page.click('button[type="submit"]');
    await stepIs(page, "welcome");
    await page.click("text=Comença");
    await stepIs(page, "pick");
    await page.click("[data-folder-button]");
    await page.waitForSelector(`[data-folder-button]:has-text("Una carpeta amb un nom molt llarg")`, { timeout: WAIT_MS });
    const box = await page.evaluate(() => {
      const button = document.querySelector("[data-folder-button]");
      const label = button.querySelector("span");
      return { buttonHeight: button.getBoundingClientRect().height, scroll: label.scrollWidth, client: label.clientWidth, overflow: getComputedStyle(label).textOverflow };
    });
    assert.equal(box.overflow, "ellipsis");
    assert.ok(box.scroll > box.client, "the path is longer than its place");
    assert.ok(box.buttonHeight < 50, `one line high: ${box.buttonHeight}`);
    await page.screenshot({ path: join(RESULTS, "setup-pick-long-path.png") });
    await close(tab);
  });

  // Activity, then the folder browser and the move dialog, each in browsers of their own.
  const viewChecks = {
    chromiumArgs: CHROMIUM_ARGS,
    origin,
    fakeHostScript: FAKE_HOST,
    setupStorage: fixture("startup-main").storage,
    svc,
    hostFetch,
    check,
    results: RESULTS,
    waitMs: WAIT_MS,
  };
  console.log("activity");
  await activityChecks(viewChecks);
  console.log("folder browser and move dialog");
  await folderChecks(viewChecks);

  await svc.stop();

  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exit(results.failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
