/*
 * The folder browser and the move dialog in Chromium: the built page, the fake
 * host serving a folder tree from the page, the web API's local stand-in, and a
 * clock the test moves. Screenshots go to test-results/; first-render figures for
 * big folders are printed.
 */
import assert from "node:assert/strict";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { stoppedClockContext, storedPair, watchPage } from "./page-watch.mjs";

const T = Date.parse("2026-12-16T10:00:00.000Z");
const MINUTE = 60_000;
const SIZES = [
  [1080, 700],
  [760, 480],
];
const FORN = "Forn de pa Can Martí";
/** A host failure text long enough to need more than half the main area. */
const LONG_FAILURE =
  "No s'ha pogut obrir la carpeta sincronitzada: el gestor de fitxers no ha respost i la carpeta EMPRESES potser ja no és en aquest ordinador";
const BP = "Assessoria Bàrbara Puig";
const CONTEXT = { locale: "ca-ES", timezoneId: "Europe/Madrid", viewport: { width: 1080, height: 700 } };

const entry = (path, more = {}) => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  isDir: false,
  size: 48_213,
  modifiedMs: T - 26 * 60 * MINUTE,
  incoming: false,
  local: { kind: "synced" },
  ...more,
});
const dir = (path, kind = "synced") => entry(path, { isDir: true, size: 0, local: { kind } });

/** The tree the host lists: folders by server-form path. */
const TREE = {
  "": [dir(`/${BP}`), dir(`/${FORN}`, "uploading"), dir("/Hotel Mar Blava", "error")],
  "/": [dir(`/${BP}`), dir(`/${FORN}`, "uploading"), dir("/Hotel Mar Blava", "error")],
  [`/${FORN}`]: [
    dir(`/${FORN}/2025`),
    dir(`/${FORN}/2026`, "uploading"),
    dir(`/${FORN}/Nòmines`, "incoming"),
    entry(`/${FORN}/albarà-0917.pdf`, { size: 182_340 }),
    entry(`/${FORN}/contracte-lloguer.docx`, { size: 1_536 }),
    entry(`/${FORN}/factura-0142.pdf`, { size: 92_110 }),
    entry(`/${FORN}/foto aparador.sync-conflict-20261216-101010-ABCDEF.jpg`, { local: { kind: "conflict" }, size: 2_400_000 }),
    entry(`/${FORN}/inventari.xlsx`, { local: { kind: "error", reason: "permission" } }),
    entry(`/${FORN}/pressupost.ods`, { incoming: true, size: 0, modifiedMs: 0, local: { kind: "downloading" } }),
  ],
  [`/${FORN}/2025`]: [],
  [`/${FORN}/2026`]: [entry(`/${FORN}/2026/a.pdf`)],
  [`/${BP}`]: [dir(`/${BP}/2026`)],
  [`/${BP}/2026`]: [],
  "/Hotel Mar Blava": [],
};
TREE[`/${FORN}`][2] = { ...dir(`/${FORN}/Nòmines`), incoming: true, local: { kind: "queued" } };

export async function folderChecks({ chromiumArgs, origin, fakeHostScript, setupStorage, svc, hostFetch, check, results, waitMs }) {
  let browser, context;
  // A browser of its own, so that local days are Madrid's; the figures get a fresh one.
  async function launch() {
    if (browser) await browser.close();
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
    context = await browser.newContext(CONTEXT);
    await context.exposeFunction("__korvanelHttpFetch", hostFetch);
  }
  await launch();
  try {
    await runChecks();
  } finally {
    await browser.close();
  }

  async function runChecks() {
    /**
     * The main window on a folder view, the host listing `tree`. With `clock` true the time is the
     * test's, running from T; with "stopped" it stands at T until the check moves it, the page
     * in a context of its own.
     */
    async function openFolder(path, { tree = TREE, size = SIZES[0], scheme = "light", clock = true, before = "" } = {}) {
      const page = await (clock === "stopped" ? await stoppedClockContext(browser, CONTEXT, T, hostFetch) : context).newPage();
      const problems = watchPage(page, origin);
      page.on("crash", () => console.log("      page crashed"));
      const pair = storedPair(svc);
      if (clock === true) await page.clock.install({ time: T });
      await page.setViewportSize({ width: size[0], height: size[1] });
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      const storage = { ...setupStorage, "korvanel-sync.view": JSON.stringify({ kind: "folder", path }) };
      await page.addInitScript({
        content: `${fakeHostScript}
          var __host = installKorvanelFixture(window, ${JSON.stringify({ storage })});
          window.__tree = ${JSON.stringify(tree)};
          window.__held = {};
          window.__hold = {};
          window.__import = { ok: true, value: [] };
          __host.answer("tokens_load", function () { return ${JSON.stringify(pair)}; });
          __host.answer("st_folder_status", function () { return { state: "idle", completion: 100, needBytes: 0, globalBytes: 1, paused: false }; });
          window.__listedAt = [];
          __host.answer("list_folder", function (a) {
            window.__listedAt.push({ path: a.path, at: Date.now() });
            var listing = window.__tree[a.path];
            if (window.__hold[a.path]) return new Promise(function (resolve) { window.__held[a.path] = function () { resolve(listing); }; });
            return listing ? listing : Promise.reject("No s'ha pogut llegir la carpeta");
          });
          __host.answer("import_files", function () { var r = window.__import; return r.ok ? r.value : Promise.reject(r.error); });
          __host.answer("sync_overview", function () { return { state: "upToDate", toDownload: 0, toUpload: 0, problems: 0, currentFile: null, folderPath: "/home/anna/Documents/EMPRESES", folderId: "korvanel-empreses", checkedAt: ${T} }; });
          __host.answer("window_visible", function () { return true; });
          __host.answer("shell:http_fetch", function (a) { return window.__korvanelHttpFetch(a); });
          ${before}`,
      });
      svc.clearRequests();
      await page.goto(origin + "/");
      await page.waitForSelector("[data-folder-browser]", { timeout: waitMs });
      return { page, problems };
    }
    async function close({ page, problems }) {
      if (page.context() === context) await page.close();
      else await page.context().close();
      assert.deepEqual(problems, [], "no errors and no outside requests");
    }

    const shot = (page, name, scheme, [w, h]) => page.screenshot({ path: join(results, `${name}-${scheme}-${w}x${h}.png`) });
    const rowLabels = (page) =>
      page.$$eval('[data-folder-browser] [role="listbox"] [role="option"]', (all) => all.map((r) => r.getAttribute("aria-label")));
    /** When the page asked for each listing of `path`, on its own clock. */
    const listedAt = (page, path) => page.evaluate((p) => window.__listedAt.filter((l) => l.path === p).map((l) => l.at), path);
    /** How many status requests the stand-in has had for the files of `folder`. */
    const statusAsks = (folder) => svc.requestsTo("POST /sync/status").filter((r) => r.json.paths.every((p) => p.startsWith(`${folder}/`))).length;
    const waitFor = async (what, condition, ms = waitMs) => {
      const start = Date.now();
      while (!(await condition())) {
        if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    const toast = (page) => page.$eval('main [role="alert"]', (el) => el.textContent).catch(() => null);

    // The stand-in judges due times by its own clock: it stands at the page's time.
    async function fresh() {
      await svc.reset();
      svc.clock.freeze(T);
    }

    function seedForn() {
      svc.addFile(`/${FORN}/factura-0142.pdf`, { actorName: "Anna Serra", addedAt: T - 40 * MINUTE, notification: { state: "notified" } });
      svc.addFile(`/${FORN}/contracte-lloguer.docx`, { actorName: "Marc Vila", addedAt: T - 3 * 60 * MINUTE, notification: { state: "not_notified" } });
      svc.addFile(`/${FORN}/albarà-0917.pdf`, { actorName: "Marc Vila", addedAt: T - 50 * MINUTE, emails: [] });
      svc.addMailStatus(`/${FORN}/albarà-0917.pdf`, "forn@martí.test", "delivered", T - 45 * MINUTE);
    }

    for (const scheme of ["light", "dark"]) {
      for (const size of SIZES) {
        await check(`folder browser screens, ${scheme} ${size.join("×")}`, async () => {
          await fresh();
          seedForn();
          const tab = await openFolder(`/${FORN}`, { size, scheme });
          const { page } = tab;
          await waitFor("the statuses", async () => (await rowLabels(page)).includes("factura-0142.pdf, Enviat"));
          assert.deepEqual(await rowLabels(page), [
            "2025",
            "2026, Pujant…",
            "Nòmines, En espera",
            "albarà-0917.pdf, Notificat",
            "contracte-lloguer.docx, Sense avís",
            "factura-0142.pdf, Enviat",
            "foto aparador.sync-conflict-20261216-101010-ABCDEF.jpg, Hi ha dues versions",
            "inventari.xlsx, No s’ha pogut sincronitzar",
            "pressupost.ods, Baixant…",
          ]);
          await shot(page, "browser-list", scheme, size);

          // Two files and a folder selected: the bar counts the files.
          await page.click('[role="option"][aria-label="2025"]');
          await page.click('[role="option"][aria-label^="factura-0142.pdf"]', { modifiers: ["Control"] });
          await page.click('[role="option"][aria-label^="albarà-0917.pdf"]', { modifiers: ["Control"] });
          assert.equal(await page.textContent('[role="toolbar"] span'), "2 fitxers seleccionats");
          await shot(page, "browser-selection", scheme, size);

          // The rubber band, held halfway.
          await page.keyboard.press("Escape");
          const list = await page.$('[data-folder-browser] [role="listbox"]');
          const box = await list.boundingBox();
          await page.mouse.move(box.x + box.width - 40, box.y + box.height - 20);
          await page.mouse.down();
          await page.mouse.move(box.x + box.width * 0.45, box.y + 150, { steps: 4 });
          await page.waitForSelector("[data-marquee]");
          await shot(page, "browser-band", scheme, size);
          await page.mouse.up();

          // The drop notice.
          await page.evaluate(() => window.__fakeHost.emit("shell:drag-enter", { paths: ["/home/anna/Baixades/factura.pdf"] }));
          await page.waitForSelector("[data-drop-notice]");
          await shot(page, "browser-drop", scheme, size);
          await page.evaluate(() => window.__fakeHost.emit("shell:drag-leave", null));
          await page.waitForSelector("[data-drop-notice]", { state: "detached" });

          // The move dialog, walked to another client's folder.
          await page.click('[role="option"][aria-label^="factura-0142.pdf"]');
          await page.click('[role="toolbar"] button:has-text("Mou a…")');
          await page.waitForSelector('[role="dialog"]');
          await page.waitForSelector('[role="dialog"] [role="option"]');
          await shot(page, "move-dialog-start", scheme, size);
          await page.click('[role="dialog"] nav button:has-text("EMPRESES")');
          await page.click(`[role="dialog"] [role="option"]:has-text("${BP}")`);
          await page.waitForSelector('[role="dialog"] p:has-text("Passaran a ser de")');
          await shot(page, "move-dialog", scheme, size);
          await page.keyboard.press("Escape");
          await close(tab);
        });

        await check(`the waiting card with arriving files, ${scheme} ${size.join("×")}`, async () => {
          await fresh();
          seedForn();
          svc.addWaitingBatch({
            workspaceId: FORN,
            startedAt: T - 6 * MINUTE,
            dueAt: T + 4 * MINUTE + 5_000,
            files: [{ path: `/${FORN}/2026/albarans/albara-0917.pdf`, addedBy: "Marc Vila", addedAt: T - 6 * MINUTE }],
          });
          const tree = { ...TREE, [`/${FORN}`]: [...TREE[`/${FORN}`], entry(`/${FORN}/nou-pressupost.pdf`, { local: { kind: "uploading" } })] };
          const tab = await openFolder(`/${FORN}`, { size, scheme, tree });
          await tab.page.waitForSelector('[data-waiting-card] [role="option"][aria-label="nou-pressupost.pdf, Pujant…"]', { timeout: waitMs });
          await tab.page.waitForSelector('[data-waiting-card] [role="option"][aria-label^="albara-0917.pdf"]', { timeout: waitMs });
          await shot(tab.page, "browser-card", scheme, size);
          await close(tab);
        });

        await check(`the message line: 80 % of the main area, above the selection bar, ${scheme} ${size.join("×")}`, async () => {
          await fresh();
          seedForn();
          const tab = await openFolder(`/${FORN}`, {
            size,
            scheme,
            before: `__host.answer("open_sync_folder", function () { return Promise.reject(${JSON.stringify(LONG_FAILURE)}); });
              __host.answer("open_synced_file", function () { return Promise.reject("Aquest element ja no és en aquest ordinador"); });`,
          });
          const { page } = tab;
          await waitFor("the statuses", async () => (await rowLabels(page)).includes("factura-0142.pdf, Enviat"));
          const geometry = () =>
            page.evaluate(() => {
              const box = (el) => (el ? el.getBoundingClientRect().toJSON() : null);
              const main = box(document.querySelector("main"));
              const toast = box(document.querySelector('main [role="alert"]'));
              const bar = box(document.querySelector("[data-selection-bar]"));
              const topAt = (b, selector) => !!document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2)?.closest(selector);
              return { main, toast, bar, toastOnTop: topAt(toast, '[role="alert"]'), barOnTop: bar ? topAt(bar, "[data-selection-bar]") : null };
            });

          // A long message fills 80 % of the main area, centred, 16 px above its bottom.
          await page.click('header button:has-text("Obre la carpeta")');
          await page.waitForSelector('main [role="alert"]', { timeout: waitMs });
          await page.mouse.move(0, 0);
          let g = await geometry();
          assert.ok(Math.abs(g.toast.width - 0.8 * g.main.width) <= 1, `80 % wide: ${g.toast.width} of ${g.main.width}`);
          assert.ok(Math.abs(g.toast.x + g.toast.width / 2 - (g.main.x + g.main.width / 2)) <= 1, "centred");
          assert.ok(Math.abs(g.main.bottom - g.toast.bottom - 16) <= 1, `16 px above the bottom: ${g.main.bottom - g.toast.bottom}`);
          assert.equal(g.toastOnTop, true);
          await shot(page, "toast-long", scheme, size);

          // With files selected, a failed open's message stands above the bar, both readable.
          await page.click('[role="option"][aria-label^="factura-0142.pdf"]');
          await page.keyboard.press("Enter");
          await page.waitForSelector('main [role="alert"]:has-text("Aquest element")', { timeout: waitMs });
          await page.mouse.move(0, 0);
          g = await geometry();
          assert.ok(g.bar, "the selection bar shows");
          assert.ok(g.toast.bottom <= g.bar.top - 4, `the message clears the bar: ${JSON.stringify(g)}`);
          assert.deepEqual([g.toastOnTop, g.barOnTop], [true, true]);
          await shot(page, "toast-over-selection", scheme, size);
          await close(tab);
        });
      }
    }

    await check("rubber band: nothing under 5 px, then a rectangle from the press to the pointer that selects what it overlaps", async () => {
      await fresh();
      const tab = await openFolder(`/${FORN}`);
      const { page } = tab;
      await page.waitForSelector('[role="option"][aria-label^="pressupost.ods"]');
      const list = await page.$('[data-folder-browser] [role="listbox"]');
      const box = await list.boundingBox();
      const start = { x: box.x + 600, y: box.y + box.height - 30 };
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      await page.mouse.move(start.x, start.y - 4);
      assert.equal(await page.$("[data-marquee]"), null, "4 px draws nothing");
      await page.mouse.move(start.x - 3, start.y - 4);
      const small = await page.$eval("[data-marquee]", (el) => el.getBoundingClientRect().toJSON());
      assert.deepEqual([small.x, small.y, small.width, small.height], [start.x - 3, start.y - 4, 3, 4]);
      // Up over the rows, ending inside the fourth row (albarà) from the top.
      const target = await page.$eval('[role="option"][aria-label^="albarà-0917.pdf"]', (el) => el.getBoundingClientRect().toJSON());
      await page.mouse.move(start.x - 200, target.y + target.height - 1, { steps: 5 });
      // The band is drawn on the next frame after the move.
      await page.waitForFunction(
        ([x, y]) => {
          const r = document.querySelector("[data-marquee]")?.getBoundingClientRect();
          return r && Math.round(r.x) === Math.round(x) && Math.round(r.y) === Math.round(y);
        },
        [start.x - 200, target.y + target.height - 1],
        { timeout: waitMs },
      );
      const band = await page.$eval("[data-marquee]", (el) => el.getBoundingClientRect().toJSON());
      assert.equal(Math.round(band.x + band.width), Math.round(start.x));
      assert.equal(Math.round(band.y + band.height), Math.round(start.y));
      const selected = await page.$$eval('[role="option"][aria-selected="true"]', (all) => all.map((r) => r.getAttribute("aria-label")));
      // Incoming rows take no selection; the rows below albarà up to the press are taken.
      assert.deepEqual(selected, [
        "albarà-0917.pdf, Al dia",
        "contracte-lloguer.docx, Al dia",
        "factura-0142.pdf, Al dia",
        "foto aparador.sync-conflict-20261216-101010-ABCDEF.jpg, Hi ha dues versions",
        "inventari.xlsx, No s’ha pogut sincronitzar",
      ]);
      await page.mouse.up();
      assert.equal(await page.$("[data-marquee]"), null);
      assert.equal(await page.textContent('[role="toolbar"] span'), "5 fitxers seleccionats");
      // The click of that release did not collapse the selection to one row.
      assert.equal((await page.$$('[role="option"][aria-selected="true"]')).length, 5);
      await close(tab);
    });

    await check("a folder of 501 files: the first 500 go in the status request", async () => {
      await fresh();
      const files = Array.from({ length: 501 }, (_, i) => entry(`/${BP}/f${String(i).padStart(3, "0")}.pdf`));
      svc.addFile(`/${BP}/f000.pdf`, { addedAt: T - MINUTE, notification: { state: "notified" } });
      const tab = await openFolder(`/${BP}`, { tree: { ...TREE, [`/${BP}`]: files } });
      await waitFor("the status request", async () => svc.requestsTo("POST /sync/status").length > 0);
      const paths = svc.requestsTo("POST /sync/status")[0].json.paths;
      assert.equal(paths.length, 500);
      assert.deepEqual([paths[0], paths[499]], [`/${BP}/f000.pdf`, `/${BP}/f499.pdf`]);
      await tab.page.waitForSelector('[role="option"][aria-label="f000.pdf, Enviat"]', { timeout: waitMs });
      assert.equal(await tab.page.textContent("[data-entry-count]"), "501 elements");
      await close(tab);
    });

    await check("a file arriving moves to the card and back; the poll runs every 1,500 ms meanwhile, then 30,000 ms", async () => {
      await fresh();
      const folder = `/${FORN}/2025`;
      const tab = await openFolder(folder, { tree: { ...TREE, [folder]: [entry(`${folder}/vell.pdf`)] }, clock: "stopped" });
      const { page } = tab;
      // The clock moves only as far as the next load due, and stands there until that load and
      // what its answer starts have been seen: each load then has a known time on the page's
      // clock however long the answers take, and no status request of an earlier load reaches
      // the stand-in after the check has changed what it says.
      const settled = (n) =>
        waitFor(`${n} listings, each with its status request`, async () => (await listedAt(page, folder)).length >= n && statusAsks(folder) >= n);
      // When each load started, from T.
      const loads = async () => (await listedAt(page, folder)).map((at) => at - T);
      await page.waitForSelector('[role="option"][aria-label="vell.pdf, Al dia"]');
      await settled(1);
      await page.evaluate((f) => {
        window.__tree[f] = [window.__tree[f][0], { ...window.__tree[f][0], name: "nou.pdf", path: f + "/nou.pdf" }];
        window.__fakeHost.emit("sync:changed", null);
      }, folder);
      // The change's first reload finds the file; the fast poll starts with a load of its own.
      await page.clock.runFor(800);
      await page.waitForSelector('[data-waiting-card] [role="option"][aria-label="nou.pdf, S’enviarà aviat"]', { timeout: waitMs });
      await settled(3);
      assert.deepEqual(await rowLabels(page), ["nou.pdf, S’enviarà aviat", "vell.pdf, Al dia"]);
      assert.equal(await page.$('[role="listbox"] > [data-rows] [aria-label^="nou.pdf"]'), null, "not in the list as well");
      await page.clock.runFor(1_500);
      await settled(4);
      await page.clock.runFor(1_500);
      await settled(5);
      // The change's second reload, 4 s after it.
      await page.clock.runFor(200);
      await settled(6);
      assert.deepEqual(await loads(), [0, 800, 800, 2_300, 3_800, 4_000]);
      // The web API now says the client was told: the next poll brings the file back into the
      // list, and the poll slows down, starting again with a load at once.
      svc.addFile(`${folder}/nou.pdf`, { addedAt: T - MINUTE, notification: { state: "notified" } });
      await page.clock.runFor(1_300);
      await page.waitForSelector("[data-waiting-card]", { state: "detached", timeout: waitMs });
      await settled(8);
      assert.deepEqual(await rowLabels(page), ["vell.pdf, Al dia", "nou.pdf, Enviat"]);
      await page.clock.runFor(29_999);
      assert.deepEqual(await loads(), [0, 800, 800, 2_300, 3_800, 4_000, 5_300, 5_300], "no load within 30 s");
      await page.clock.runFor(1);
      await settled(9);
      assert.deepEqual(await loads(), [0, 800, 800, 2_300, 3_800, 4_000, 5_300, 5_300, 35_300]);
      await close(tab);
    });

    await check("drops: one file, nothing copied, a failure; a drop never leaves the page, in any view", async () => {
      await fresh();
      const tab = await openFolder(`/${FORN}/2025`);
      const { page } = tab;
      await page.waitForSelector("text=Aquesta carpeta és buida");
      const outcomes = [
        [{ ok: true, value: ["factura.pdf"] }, "1 fitxer copiat a «2025»."],
        [{ ok: true, value: [] }, "0 fitxers copiats a «2025»."],
        [{ ok: false, error: "No s'ha pogut copiar factura.pdf: No space left on device" }, "No s'ha pogut copiar factura.pdf: No space left on device"],
      ];
      for (const [answer, message] of outcomes) {
        await page.evaluate((a) => {
          window.__import = a;
          window.__fakeHost.emit("shell:file-drop", { paths: ["/home/anna/Baixades/factura.pdf"] });
        }, answer);
        await waitFor(`the message «${message}»`, async () => (await toast(page)) === message);
      }
      const imports = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.command === "import_files").map((c) => c.args));
      assert.equal(imports.length, 3);
      assert.deepEqual(imports[0], { into: `/${FORN}/2025`, sources: ["/home/anna/Baixades/factura.pdf"] });
      // A drop that reaches the page itself is refused wherever it lands, Activity and Settings included.
      for (const view of ["Activitat", "Configuració", null]) {
        if (view) await page.click(`nav button:has-text("${view}")`);
        const refused = await page.evaluate(() => {
          const data = new DataTransfer();
          data.setData("text/uri-list", "https://example.test/");
          const over = new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data });
          const drop = new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data });
          document.body.dispatchEvent(over);
          document.body.dispatchEvent(drop);
          return over.defaultPrevented && drop.defaultPrevented;
        });
        assert.equal(refused, true, `refused in ${view ?? "the folder"}`);
      }
      assert.equal(new URL(page.url()).origin, origin);
      await close(tab);
    });

    await check("leaving a folder while its listing is still on its way shows the new folder only", async () => {
      await fresh();
      const tab = await openFolder(`/${FORN}/2026`, { before: `window.__hold[${JSON.stringify(`/${FORN}/2026`)}] = true;` });
      const { page } = tab;
      await page.waitForFunction((p) => !!window.__held[p], `/${FORN}/2026`);
      await page.click(`[data-folder-browser] header button:has-text("${FORN}")`);
      await page.waitForSelector('[role="option"][aria-label="factura-0142.pdf, Al dia"]');
      await page.evaluate((p) => window.__held[p](), `/${FORN}/2026`);
      await page.waitForTimeout(200);
      const labels = await rowLabels(page);
      assert.equal(labels.length, 9);
      assert.ok(!labels.includes("a.pdf, Al dia"), JSON.stringify(labels));
      await close(tab);
    });

    // First render of big folders: from the host's answer to the rows on screen, and the
    // longest task meanwhile. Printed, not judged, apart from the rows being there.
    await launch();
    for (const count of [1_000, 10_000, 50_000]) {
      await check(`first render of ${count.toLocaleString("en")} files`, async () => {
        // Real time on both sides here: the figures are wall-clock ones.
        await svc.reset();
        svc.clock.resume();
        svc.clock.set(Date.now());
        const path = `/${BP}/Gran`;
        const tab = await openFolder(path, {
          clock: false,
          before: `
            window.__hold[${JSON.stringify(path)}] = true;
            window.__tree[${JSON.stringify(path)}] = Array.from({ length: ${count} }, function (_, i) {
              return { name: "Factura " + i + ".pdf", path: ${JSON.stringify(path)} + "/Factura " + i + ".pdf", isDir: false, size: 1000 + i, modifiedMs: ${T} - i * 1000, incoming: false, local: { kind: "synced" } };
            });`,
        });
        const { page } = tab;
        await page.waitForFunction((p) => !!window.__held[p], path);
        const figures = await page.evaluate(
          (p) =>
            new Promise((resolve) => {
              let longest = 0;
              const observer = new PerformanceObserver((list) => {
                for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
              });
              observer.observe({ type: "longtask" });
              const start = performance.now();
              window.__held[p]();
              const look = () => {
                if (document.querySelector("[data-entry-count]") && document.querySelector('[data-rows] [role="option"]')) {
                  requestAnimationFrame(() =>
                    setTimeout(() => {
                      observer.disconnect();
                      resolve({ ms: performance.now() - start, longest, drawn: document.querySelectorAll('[data-rows] [role="option"]').length });
                    }, 0),
                  );
                } else requestAnimationFrame(look);
              };
              look();
            }),
          path,
        );
        console.log(`      ${count} files: rows on screen after ${figures.ms.toFixed(0)} ms, longest task ${figures.longest.toFixed(0)} ms, ${figures.drawn} rows drawn in full`);
        // Scrolling to the end draws the last rows in full.
        await page.$eval('[data-folder-browser] [role="listbox"]', (el) => el.scrollTo(0, el.scrollHeight));
        await page.waitForSelector(`[role="option"][aria-label="Factura ${count - 1}.pdf, Al dia"]`, { timeout: waitMs });
        await close(tab);
      });
    }
  }
}
