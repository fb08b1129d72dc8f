/*
 * The Activity view, its waiting-batch cards and the notification dialog in
 * Chromium: the built page, the fake host, the web API's local stand-in and a
 * clock that the test moves. Screenshots of every state go to test-results/.
 */
import assert from "node:assert/strict";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { stoppedClockContext, storedPair, watchPage } from "./page-watch.mjs";

const T = Date.parse("2026-12-16T10:00:00.000Z");
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const SIZES = [
  [1080, 700],
  [760, 480],
];
const CONTEXT = { locale: "ca-ES", timezoneId: "Europe/Madrid", viewport: { width: SIZES[0][0], height: SIZES[0][1] } };

export async function activityChecks({ chromiumArgs, origin, fakeHostScript, setupStorage, svc, hostFetch, check, results, waitMs }) {
  // A browser of its own, so that local days are Madrid's whatever the machine's zone is.
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
  const context = await browser.newContext(CONTEXT);
  await context.exposeFunction("__korvanelHttpFetch", hostFetch);
  try {
    await runChecks();
  } finally {
    await context.close();
    await browser.close();
  }

  async function close({ page, problems }) {
    if (page.context() === context) await page.close();
    else await page.context().close();
    assert.deepEqual(problems, [], "no errors and no outside requests");
  }

  async function runChecks() {
  /**
   * The signed-in main window on Activity, its web API the stand-in. Its clock runs from T, or,
   * with `stoppedAt`, stands at that time until the check moves it (the page then in a context
   * of its own).
   */
  async function openActivity({ size = SIZES[0], scheme = "light", before = null, stoppedAt = null } = {}) {
    const stopped = stoppedAt === null ? null : await stoppedClockContext(browser, CONTEXT, stoppedAt, hostFetch);
    const page = await (stopped ?? context).newPage();
    const problems = watchPage(page, origin);
    const pair = storedPair(svc);
    if (!stopped) await page.clock.install({ time: T });
    await page.setViewportSize({ width: size[0], height: size[1] });
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.addInitScript({
      content: `${fakeHostScript}
        var __host = installKorvanelFixture(window, ${JSON.stringify({ storage: setupStorage })});
        __host.answer("tokens_load", function () { return ${JSON.stringify(pair)}; });
        __host.answer("st_folder_status", function () { return { exists: true, path: "/home/anna/Documents/EMPRESES", label: "EMPRESES", paused: false }; });
        __host.answer("list_folder", function () { return [
          { name: "Assessoria Bàrbara Puig", path: "/Assessoria Bàrbara Puig", isDir: true, size: 0, modifiedMs: ${T}, incoming: false, local: { kind: "synced" } },
          { name: "Forn de pa Can Martí", path: "/Forn de pa Can Martí", isDir: true, size: 0, modifiedMs: ${T}, incoming: false, local: { kind: "synced" } }
        ]; });
        __host.answer("sync_overview", function () { return { state: "upToDate", toDownload: 0, toUpload: 0, problems: 0, currentFile: null, folderPath: "/home/anna/Documents/EMPRESES", folderId: "korvanel-empreses", checkedAt: ${T} }; });
        __host.answer("window_visible", function () { return true; });
        // When the page asked for each list of events, on its own clock.
        window.__eventLoads = [];
        __host.answer("shell:http_fetch", function (a) {
          if (a.url.indexOf("/file-events") >= 0) window.__eventLoads.push(Date.now());
          return window.__korvanelHttpFetch(a);
        });
        ${before ?? ""}`,
    });
    svc.clearRequests();
    await page.goto(origin + "/");
    await page.waitForSelector('[data-app-state="main"]', { timeout: waitMs });
    return { page, problems };
  }

  const shot = (page, name, scheme, [w, h]) => page.screenshot({ path: join(results, `${name}-${scheme}-${w}x${h}.png`) });
  const rows = (page) => page.$$eval('[role="listbox"] [role="option"]', (all) => all.map((r) => r.getAttribute("aria-label")));
  const eventLoads = () => svc.requestsTo("GET /file-events");
  const hostCalls = (page, command) =>
    page.evaluate((c) => window.__fakeHost.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const waitFor = async (what, condition, ms = waitMs) => {
    const start = Date.now();
    while (!(await condition())) {
      if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };

  /** A week of events for two clients, with every kind of delivery state, and one waiting batch. */
  function seedWeek() {
    const at = (ms) => svc.clock.iso(T + ms);
    const bp = "Assessoria Bàrbara Puig";
    svc.addFile(`/${bp}/2026/Factures/factura-0142.pdf`, { actorName: "Anna Serra", addedAt: T - 5 * MINUTE, emails: [] });
    svc.addMailStatus(`/${bp}/2026/Factures/factura-0142.pdf`, "gerencia@puig.test", "delivered", T - 4 * MINUTE);
    svc.addFile(`/${bp}/2026/nomines-desembre.xlsx`, { actorName: "Anna Serra", addedAt: T - 20 * MINUTE, notification: { state: "not_notified", reason: "send_failed" } });
    svc.addFile(`/Forn de pa Can Martí/contracte-lloguer.docx`, { actorName: "Marc Vila", addedAt: T - 40 * MINUTE, notification: { state: "notified" } });
    svc.addFileEvent({ action: "modified", filePath: `/${bp}/2026/pressupost.ods`, createdAt: at(-26 * HOUR), actorName: "Marc Vila" });
    svc.addFile(`/llegiu-me.txt`, { addedAt: T - 27 * HOUR });
    svc.addFileEvent({ action: "deleted", filePath: `/Forn de pa Can Martí/esborrany.pdf`, createdAt: at(-3 * 24 * HOUR), actorName: null });
    svc.addWaitingBatch({
      workspaceId: "Forn de pa Can Martí",
      startedAt: T - 6 * MINUTE,
      dueAt: T + 4 * MINUTE + 5_000,
      files: [
        { path: "/Forn de pa Can Martí/2026/albarans/albara-0917.pdf", addedBy: "Marc Vila", addedAt: T - 6 * MINUTE },
        { path: "/Forn de pa Can Martí/2026/fotos/aparador.jpg", addedBy: "Marc Vila", addedAt: T - 2 * MINUTE },
      ],
    });
  }

  const reset = async () => {
    await svc.reset();
    svc.clock.freeze(T);
  };

  for (const scheme of ["light", "dark"]) {
    for (const size of SIZES) {
      await check(`activity states, ${scheme} ${size.join("×")}`, async () => {
        await reset();
        svc.fault("GET /file-events", { hang: true, times: 1 });
        let tab = await openActivity({ size, scheme });
        await tab.page.waitForSelector("[data-activity-skeleton]", { timeout: waitMs });
        await shot(tab.page, "activity-loading", scheme, size);
        svc.release();
        await close(tab);

        await reset();
        tab = await openActivity({ size, scheme });
        await tab.page.waitForSelector("text=Encara no hi ha activitat", { timeout: waitMs });
        await shot(tab.page, "activity-empty", scheme, size);
        await close(tab);

        await reset();
        svc.fault("GET /file-events", { status: 500 });
        tab = await openActivity({ size, scheme });
        await tab.page.waitForSelector("text=No s’ha pogut carregar l’activitat.", { timeout: waitMs });
        await shot(tab.page, "activity-failed", scheme, size);
        await close(tab);

        // The batches come from the main screen's own list: their cards show whatever the events do.
        await reset();
        svc.fault("GET /file-events", { status: 500 });
        svc.addWaitingBatch({ workspaceId: "C", startedAt: T - MINUTE, dueAt: T + 10 * MINUTE, files: [{ path: "/C/factura-0142.pdf" }] });
        tab = await openActivity({ size, scheme });
        await tab.page.waitForSelector("text=No s’ha pogut carregar l’activitat.", { timeout: waitMs });
        await tab.page.waitForSelector('[data-waiting-card] button:has-text("Pausa")', { timeout: waitMs });
        await shot(tab.page, "activity-failed-with-card", scheme, size);
        await close(tab);

        await reset();
        seedWeek();
        tab = await openActivity({ size, scheme, stoppedAt: T });
        const { page } = tab;
        await page.waitForSelector('[role="option"][aria-label="factura-0142.pdf, Notificat"]', { timeout: waitMs });
        const headings = await page.$$eval('[role="listbox"] h2', (all) => all.map((h) => h.textContent));
        const older = await page.evaluate((t) => {
          const text = new Intl.DateTimeFormat("ca", { weekday: "long", day: "numeric", month: "long" }).format(new Date(t));
          return text[0].toUpperCase() + text.slice(1);
        }, T - 3 * 24 * HOUR);
        assert.deepEqual(headings, ["Avui", "Ahir", older]);
        assert.deepEqual(await rows(page), [
          "albara-0917.pdf, S’enviarà aviat",
          "aparador.jpg, S’enviarà aviat",
          "factura-0142.pdf, Notificat",
          "nomines-desembre.xlsx, Error en l’avís",
          "contracte-lloguer.docx, Enviat",
          "pressupost.ods, Modificat",
          "llegiu-me.txt, Sense client",
          "esborrany.pdf, Eliminat",
        ]);
        // The countdown is read on the page's clock, stopped at a known moment: the batch is due at T + 4:05.
        await page.clock.pauseAt(T + 30_000);
        await page.clock.runFor(1_000);
        const left = Math.ceil((4 * MINUTE + 5_000 - 30_000 - 1_000) / 1_000);
        assert.equal(await page.textContent("[data-waiting-card] p"), `S’enviarà d’aquí a ${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`);
        await page.mouse.move(0, 0);
        await shot(page, "activity-list", scheme, size);
        await page.clock.resume();
        await page.hover('[role="option"][aria-label="nomines-desembre.xlsx, Error en l’avís"]');
        await shot(page, "activity-row-hover", scheme, size);

        // The notification dialog: loading, ready, and the outcome in the message line.
        svc.fault("POST /files/notify/preview", { hang: true, times: 1 });
        await page.click('button:has-text("Avisa el client")');
        await page.waitForSelector("text=Comprovant a qui s’enviarà…", { timeout: waitMs });
        await shot(page, "notify-loading", scheme, size);
        svc.release();
        await page.waitForSelector('[role="dialog"] li', { timeout: waitMs });
        await shot(page, "notify-ready", scheme, size);
        svc.fault("POST /files/notify", { hang: true, times: 1 });
        await page.click('button:has-text("Envia l’avís")');
        await waitFor("the send to hang", async () => svc.hanging("POST /files/notify") === 1);
        await shot(page, "notify-sending", scheme, size);
        svc.release();
        await page.waitForSelector('[role="alert"]:has-text("Avís enviat a 2 persones.")', { timeout: waitMs });
        await page.waitForSelector('[role="option"][aria-label="nomines-desembre.xlsx, Enviat"]', { timeout: waitMs });
        await shot(page, "activity-notified", scheme, size);
        assert.equal(svc.requestsTo("POST /files/notify").length, 1);
        await close(tab);

        await reset();
        seedWeek();
        svc.setRecipients("Forn de pa Can Martí", []);
        tab = await openActivity({ size, scheme });
        await tab.page.click('[role="option"][aria-label="contracte-lloguer.docx, Enviat"]');
        svc.setPathStatus("/Forn de pa Can Martí/contracte-lloguer.docx", { notification: { state: "not_notified" } });
        await tab.page.evaluate(() => window.__fakeHost.emit("sync:changed", null));
        await tab.page.clock.runFor(800);
        await tab.page.waitForSelector('[role="option"][aria-label="contracte-lloguer.docx, Sense avís"] button:has-text("Avisa el client")', { timeout: waitMs });
        await tab.page.click('[role="option"][aria-label="contracte-lloguer.docx, Sense avís"] button:has-text("Avisa el client")');
        await tab.page.waitForSelector('[role="dialog"] [role="alert"]', { timeout: waitMs });
        await shot(tab.page, "notify-no-recipients", scheme, size);
        await close(tab);
      });
    }
  }

  await check("pulsing marks step together, stand still while the window is hidden, and under reduced motion", async () => {
    await reset();
    seedWeek();
    const tab = await openActivity({ stoppedAt: T });
    const { page } = tab;
    await page.waitForSelector('[role="option"][aria-label="aparador.jpg, S’enviarà aviat"]', { timeout: waitMs });
    await page.emulateMedia({ reducedMotion: "no-preference" });
    // The step fades the mark's paint (its icon's fill, and the disc behind it), not its opacity.
    const marksOf = (shown) => shown.$$eval(".status-pulse", (all) => all.map((e) => getComputedStyle(e).fillOpacity));
    const opacities = () => marksOf(page);
    await page.clock.pauseAt(T + 30_000);
    const seen = new Set();
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(1_000);
      const now = await opacities();
      assert.equal(now.length, 2);
      assert.equal(now[0], now[1], "in step");
      seen.add(now[0]);
    }
    assert.deepEqual([...seen].sort(), ["0.35", "1"]);
    // What a step redraws: each mark's area reaches the next row's, so that the marks of a
    // column make one strip for the web view to redraw, not one small area per row (past ten
    // areas WebKitGTK redraws everything between them); a tick's new text lays out the list
    // alone (contained), not the screen around it, and redraws no more than the text's width.
    const drawn = await page.evaluate(() => ({
      list: getComputedStyle(document.querySelector('[role="listbox"]')).contain,
      countdown: (() => {
        const line = document.querySelector("[data-waiting-card] p");
        const text = document.createRange();
        text.selectNodeContents(line);
        return { box: line.getBoundingClientRect().width, text: text.getBoundingClientRect().width };
      })(),
      marks: [...document.querySelectorAll(".status-pulse:not(svg)")].map((mark) => {
        const offsets = [...getComputedStyle(mark).boxShadow.matchAll(/(-?[\d.]+)px (-?[\d.]+)px/g)].map((m) => Number(m[2]));
        return { reach: mark.getBoundingClientRect().height + Math.max(0, ...offsets) - Math.min(0, ...offsets), row: mark.closest('[role="option"]').getBoundingClientRect().height };
      }),
    }));
    assert.match(drawn.list, /strict|size.*layout|layout.*size/);
    assert.ok(drawn.countdown.box <= drawn.countdown.text + 1, `the countdown's line ${drawn.countdown.box} px is as wide as its text (${drawn.countdown.text} px)`);
    assert.equal(drawn.marks.length, 2);
    for (const { reach, row } of drawn.marks) assert.ok(reach >= row, `a mark's area ${reach} px reaches the next row's (${row} px)`);
    // The faded step as drawn, in both schemes (each page opened in its scheme: the stopped
    // clock would hold a scheme change's colour transitions half-way), to be judged beside
    // the full step of the other shots.
    const fadedShot = async (shown, scheme) => {
      for (let i = 0; i < 2 && (await marksOf(shown))[0] !== "0.35"; i++) await shown.clock.runFor(1_000);
      assert.deepEqual(await marksOf(shown), ["0.35", "0.35"]);
      await shot(shown, "activity-pulse-faded", scheme, SIZES[0]);
    };
    await fadedShot(page, "light");
    const dark = await openActivity({ scheme: "dark", stoppedAt: T });
    await dark.page.waitForSelector('[role="option"][aria-label="aparador.jpg, S’enviarà aviat"]', { timeout: waitMs });
    await dark.page.emulateMedia({ colorScheme: "dark", reducedMotion: "no-preference" });
    await dark.page.clock.pauseAt(T + 30_000);
    await fadedShot(dark.page, "dark");
    await close(dark);
    await page.evaluate(() => window.__fakeHost.emit("window:visibility", false));
    await page.clock.runFor(1_000);
    const still = await opacities();
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(1_000);
      assert.deepEqual(await opacities(), still, "no step while hidden");
    }
    await page.evaluate(() => window.__fakeHost.emit("window:visibility", true));
    await page.emulateMedia({ reducedMotion: "reduce" });
    // The renderer takes the emulated preference in on a frame of its own, which a loaded
    // machine can hold back past the next read: the marks are read once the page sees it.
    await page.waitForFunction(() => matchMedia("(prefers-reduced-motion: reduce)").matches, null, { timeout: waitMs, polling: 50 });
    // The stylesheet's media rules can follow a frame after the query does: the marks are read
    // once their styles took the preference in (a page that kept fading them never gets there).
    await page.waitForFunction(
      () => [...document.querySelectorAll(".status-pulse")].every((e) => getComputedStyle(e).fillOpacity === "1"),
      null,
      { timeout: waitMs, polling: 50 },
    );
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(1_000);
      assert.deepEqual(await opacities(), ["1", "1"], "full opacity under reduced motion");
    }
    await close(tab);
  });

  await check("grouping by local day: 00:05 today and 23:55 yesterday part", async () => {
    await reset();
    // Madrid is UTC+1: 23:05 UTC of the day before is 00:05 local.
    svc.addFileEvent({ action: "modified", filePath: "/C/a.pdf", createdAt: "2026-12-15T23:05:00.000Z" });
    svc.addFileEvent({ action: "modified", filePath: "/C/b.pdf", createdAt: "2026-12-15T22:55:00.000Z" });
    const tab = await openActivity();
    await tab.page.waitForSelector('[role="option"]', { timeout: waitMs });
    const local = await tab.page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    assert.equal(local, "Europe/Madrid", "the runner pins the browser's time zone");
    assert.deepEqual(await tab.page.$$eval('[role="listbox"] h2', (all) => all.map((h) => h.textContent)), ["Avui", "Ahir"]);
    await close(tab);
  });

  await check("paging asks for limit=200, and the status request stops at 500 paths", async () => {
    await reset();
    for (let i = 0; i < 600; i++) svc.addFileEvent({ action: "added", filePath: `/C/${i}.pdf`, createdAt: svc.clock.iso(T - i * 1_000) });
    const tab = await openActivity();
    const { page } = tab;
    for (let pages = 2; pages <= 6; pages++) {
      await page.click("text=Carrega’n més");
      await waitFor(`limit=${pages * 100}`, async () => eventLoads().some((r) => r.query.limit === String(pages * 100)));
      await page.waitForFunction((n) => document.querySelectorAll('[role="option"]').length === n, pages * 100, { timeout: waitMs, polling: 50 });
    }
    assert.deepEqual(eventLoads().slice(0, 2).map((r) => r.query.limit), ["100", "200"]);
    await waitFor("the last status request", async () => svc.requestsTo("POST /sync/status").some((r) => r.json.paths.length === 500));
    const last = svc.requestsTo("POST /sync/status").at(-1).json.paths;
    assert.equal(last.length, 500);
    assert.equal(last[0], "/C/0.pdf");
    assert.equal(last[499], "/C/499.pdf");
    assert.equal(await page.$("text=Carrega’n més"), null);
    await close(tab);
  });

  await check("polls every 3 s while mail is fresh, every 30 s after, and not at all while hidden", async () => {
    await reset();
    svc.addFile("/C/a.pdf", { emails: [] });
    // Mail three minutes old is no longer fresh: this mail stops being fresh at T + 61.5 s.
    svc.addMailStatus("/C/a.pdf", "x@c.test", "sent", T - 2 * MINUTE + 1_500);
    // The clock stands from the start, half a second past T, so that the polls fall between the
    // page clock's whole seconds. It moves only when the check moves it: every load has a known
    // time on the page's clock, however long the answers take.
    const tab = await openActivity({ stoppedAt: T + 500 });
    const { page } = tab;
    const loads = async () => (await page.evaluate(() => window.__eventLoads)).map((at) => at - T);
    await page.waitForSelector('[role="option"]', { timeout: waitMs });
    // The first load; its statuses show fresh mail, and the fast poll starts with a load at once.
    await waitFor("the fast poll's first load", async () => (await loads()).length >= 2);
    for (let i = 0; i < 20; i++) await page.clock.runFor(3_000);
    const fast = [500, 500, ...Array.from({ length: 20 }, (_, i) => 3_500 + 3_000 * i)];
    assert.deepEqual(await loads(), fast);
    // Past T + 61.5 s the next drawing finds the mail stale and the poll starts over at 30 s,
    // with a load at once: at the latest on the answer of the poll at T + 63.5 s, where the clock
    // then stands, or earlier on any other answer drawn after T + 61.5 s.
    await page.clock.runFor(3_000);
    await waitFor("the slow poll's first load", async () => {
      const after = (await loads()).slice(fast.length);
      return after.length === 2 || (after.length === 1 && after[0] < 63_500);
    });
    const seen = await loads();
    const switched = seen.at(-1);
    assert.ok(switched >= 61_500 && switched <= 63_500, `the poll slowed down at T + ${switched} ms`);
    await page.clock.runFor(switched + 29_999 - 63_500);
    assert.deepEqual((await loads()).slice(seen.length), [], "no load within 30 s");
    await page.clock.runFor(1);
    await page.clock.runFor(30_000);
    assert.deepEqual((await loads()).slice(seen.length), [switched + 30_000, switched + 60_000]);

    // Hidden, the view neither polls nor reloads on engine changes. Its subscription to them
    // ends with the same drawing that stops the poll.
    await page.evaluate(() => window.__fakeHost.emit("window:visibility", false));
    await waitFor("the view to take in that the window is hidden", () => page.evaluate(() => window.__fakeHost.listenerCount("sync:changed") === 0));
    await page.evaluate(() => window.__fakeHost.emit("sync:changed", null));
    const hidden = (await loads()).length;
    await page.clock.runFor(120_000);
    assert.equal((await loads()).length, hidden, "silent while hidden");
    // Shown again, it loads at once.
    await page.evaluate(() => window.__fakeHost.emit("window:visibility", true));
    await waitFor("the load on showing", async () => (await loads()).length > hidden);
    assert.deepEqual((await loads()).slice(hidden), [switched + 180_000]);
    await close(tab);
  });

  await check("a slow answer never replaces a newer one", async () => {
    await reset();
    svc.addFileEvent({ action: "modified", filePath: "/C/new.pdf" });
    const stale = { items: [{ identifier: "old", action: "modified", filePath: "/C/old.pdf", fileName: "old.pdf", fileId: "o", createdAt: svc.clock.iso(T) }], pagination: { nextPage: null } };
    svc.fault("GET /file-events", { status: 200, json: stale, hang: true, times: 1 });
    const tab = await openActivity();
    const { page } = tab;
    await waitFor("the first load to hang", async () => svc.hanging("GET /file-events") === 1);
    await page.evaluate(() => window.__fakeHost.emit("sync:changed", null));
    await page.clock.runFor(800);
    await page.waitForSelector('[role="option"][aria-label="new.pdf, Modificat"]', { timeout: waitMs });
    svc.release();
    await waitFor("the slow answer", async () => eventLoads().every((r) => r.status === 200));
    await page.waitForTimeout(100);
    assert.deepEqual(await rows(page), ["new.pdf, Modificat"]);
    await close(tab);
  });

  await check("keyboard: ArrowDown twice then Ctrl+R reveals the second row; click, ArrowDown, Enter opens one file", async () => {
    await reset();
    for (const name of ["c", "b", "a"]) svc.addFileEvent({ action: "modified", filePath: `/C/${name}.pdf` });
    const tab = await openActivity();
    const { page } = tab;
    await page.waitForSelector('[role="option"]', { timeout: waitMs });
    await page.focus('[role="listbox"]');
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Control+r");
    await waitFor("the reveal", async () => (await hostCalls(page, "reveal_synced_file")).length > 0).catch(() => {});
    assert.deepEqual(await hostCalls(page, "reveal_synced_file"), [{ path: "/C/b.pdf" }]);
    assert.equal(await page.evaluate(() => document.querySelector('[data-app-state="main"]') !== null), true, "no reload");

    await page.click('[role="option"][aria-label="a.pdf, Modificat"]');
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await waitFor("the open", async () => (await hostCalls(page, "open_synced_file")).length > 0).catch(() => {});
    assert.deepEqual(await hostCalls(page, "open_synced_file"), [{ path: "/C/a.pdf" }]);
    await close(tab);
  });

  await check("a due batch turns to «S’està enviant…» within one second; «Envia ara» empties it", async () => {
    await reset();
    svc.addWaitingBatch({ workspaceId: "C", startedAt: T - MINUTE, dueAt: T + 16_000, files: [{ path: "/C/a.pdf" }] });
    // The service sends a due batch by itself when its clock is looked at: hold its clock back.
    const tab = await openActivity({ stoppedAt: T });
    const { page } = tab;
    await page.waitForSelector("[data-waiting-card]", { timeout: waitMs });
    await page.clock.pauseAt(T + 15_000);
    await page.clock.runFor(999);
    assert.match(await page.textContent("[data-waiting-card] p"), /^S’enviarà d’aquí a 0:0[12]$/);
    // The due time passes; the card's next tick, at most a second later, shows it going.
    await page.clock.runFor(1_001);
    await page.waitForSelector('[data-waiting-card] p:has-text("S’està enviant…")', { timeout: 1_000 });
    assert.equal(await page.$eval('[data-waiting-card] button:has-text("Enviant…")', (b) => b.disabled), true);
    await shot(page, "activity-batch-going", "light", SIZES[0]);
    await close(tab);

    await reset();
    svc.addWaitingBatch({ workspaceId: "C", startedAt: T - MINUTE, dueAt: T + 10 * MINUTE, files: [{ path: "/C/a.pdf" }, { path: "/C/b.pdf" }] });
    const second = await openActivity();
    await second.page.click('[data-waiting-card] button:has-text("Envia ara")');
    await second.page.waitForSelector("text=El client rebrà ara el correu amb els 2 fitxers nous, sense esperar.", { timeout: waitMs });
    await shot(second.page, "activity-send-now-confirm", "light", SIZES[0]);
    await second.page.click('[role="dialog"] button:has-text("Envia ara")');
    await second.page.waitForSelector('[role="alert"]:has-text("Avís enviat.")', { timeout: waitMs });
    await second.page.waitForFunction(() => !document.querySelector("[data-waiting-card]"), null, { timeout: waitMs, polling: 50 });
    assert.equal(svc.requestsTo("POST /files/notify/pending").length, 1);
    await close(second);
  });
}
}
