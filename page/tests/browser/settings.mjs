/*
 * The settings view in Chromium, inside the main window: every section, the
 * device-name editor with a failure, the advanced options, each confirmation and
 * the update note, in both palettes at both window sizes. Screenshots go to
 * test-results/settings-*.png; the checks are what a screenshot cannot promise:
 * nothing spills sideways, long values are cut, not wrapped.
 */
import assert from "node:assert/strict";
import { join } from "node:path";

const LONG_PATH = "/home/anna/Documents/Gestoria Ribes i Associats/Còpia de seguretat/EMPRESES";

/** The host answers the settings view reads at first display and when the advanced options open. */
const settingsHost = (host) => `
  ${host}.answer("shell:app_version", function () { return "0.11.1"; });
  ${host}.answer("shell:autostart_is_enabled", function () { return true; });
  ${host}.answer("st_get_ignores", function () { return ["*.tmp", "~$*", "(?d).DS_Store"]; });
  ${host}.answer("update_now", function () { return new Promise(function (_, reject) { setTimeout(function () { reject("update feed: 503 Service Unavailable"); }, 50); }); });
  ${host}.answer("st_my_id", function () { return Promise.reject("syncthing unreachable: connection refused"); });
  ${host}.answer("shell:pick_folder", function () { return "/mnt/dades/EMPRESES"; });`;

export async function settingsChecks({ check, openMain, close, overviewOf, results: dir, waitMs }) {
  console.log("settings view");

  async function openSettings(overview, scheme, size) {
    const tab = await openMain(overview, { view: { kind: "settings" }, extraHost: settingsHost });
    const { page } = tab;
    await page.setViewportSize({ width: size[0], height: size[1] });
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.waitForSelector('[data-view="settings"] [data-row-value]', { timeout: waitMs });
    // The version arrives with the first answers; wait for it so every shot shows it.
    await page.waitForFunction(() => document.body.textContent.includes("0.11.1"), null, { timeout: waitMs });
    return tab;
  }

  const shot = (page, name, scheme, size) => page.screenshot({ path: join(dir, `settings-${name}-${scheme}-${size[0]}x${size[1]}.png`) });
  const scrollToEnd = (page) => page.evaluate(() => {
    const body = document.querySelector("[data-settings-body]");
    body.scrollTo(0, body.scrollHeight);
  });

  /** Nothing in the settings column is wider than the main area, and the area never scrolls sideways. */
  const assertNoSidewaysSpill = (page) =>
    page.evaluate(() => {
      const body = document.querySelector("[data-settings-body]");
      const main = document.querySelector("main").getBoundingClientRect();
      const wide = [...body.querySelectorAll("button, p, h2, textarea, input")].filter((el) => el.getBoundingClientRect().right > main.right + 0.5);
      return { scrolls: body.scrollWidth > body.clientWidth, wide: wide.map((el) => el.textContent || el.id) };
    }).then((found) => assert.deepEqual(found, { scrolls: false, wide: [] }));

  for (const scheme of ["light", "dark"]) {
    for (const size of [[1080, 700], [760, 480]]) {
      await check(`settings sections, editor, advanced options and confirmations, ${scheme} ${size.join("×")}`, async () => {
        const tab = await openSettings(overviewOf("upToDate", { folderPath: LONG_PATH }), scheme, size);
        const { page } = tab;
        await assertNoSidewaysSpill(page);
        // The long location is cut on one line with the whole path in its tooltip.
        const location = await page.$eval('[data-settings-row="Ubicació"] [data-row-value]', (el) => ({
          title: el.title,
          lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
          cut: el.scrollWidth > el.clientWidth,
        }));
        assert.equal(location.title, LONG_PATH);
        assert.equal(location.lines, 1);
        await shot(page, "top", scheme, size);

        // The update check fails: the general text under the version, not the host's.
        await page.click('button:has-text("Comprova si hi ha actualitzacions")');
        await page.waitForSelector("[data-row-note]", { timeout: waitMs });
        assert.equal(await page.textContent("[data-row-note]"), "No s'ha pogut completar l'operació. Torna-ho a provar.");

        // The name editor with a failed save.
        await page.click('[data-settings-row="Nom d’aquest ordinador"] button');
        await page.fill("#device-name", "Despatx de l’Anna");
        await page.keyboard.press("Enter");
        await page.waitForSelector('[data-device-name-editor] [role="alert"]', { timeout: waitMs });
        await assertNoSidewaysSpill(page);
        await shot(page, "editor-error", scheme, size);
        await page.keyboard.press("Escape");

        await page.click('button:has-text("Opcions avançades")');
        await page.waitForFunction(() => document.querySelector("#ignores")?.value === "*.tmp\n~$*\n(?d).DS_Store", null, { timeout: waitMs });
        await scrollToEnd(page);
        await assertNoSidewaysSpill(page);
        await shot(page, "advanced", scheme, size);

        for (const [name, open] of [
          ["logout", 'button:has-text("Tanca la sessió")'],
          ["reconfigure", 'button:has-text("Reconfigura")'],
          ["quit", 'button:has-text("Surt i atura la sincronització")'],
          ["location", '[data-advanced-options] [data-settings-row] button'],
        ]) {
          await page.click(open);
          await page.waitForSelector('[role="dialog"]', { timeout: waitMs });
          await shot(page, `confirm-${name}`, scheme, size);
          await page.keyboard.press("Escape");
          await page.waitForSelector('[role="dialog"]', { state: "detached", timeout: waitMs });
        }
        tab.problems.length = 0; // the failures above were the test's own
        await close(tab);
      });
    }
    await check(`settings while paused and without an overview, ${scheme}`, async () => {
      for (const [name, overview] of [["paused", overviewOf("paused")], ["no-overview", null]]) {
        const tab = await openSettings(overview, scheme, [1080, 700]);
        const { page } = tab;
        const sync = await page.$eval('[data-settings-row="Sincronització"] [role="switch"]', (el) => ({
          label: el.getAttribute("aria-label"),
          on: el.getAttribute("aria-checked"),
          disabled: el.disabled,
        }));
        assert.deepEqual(
          sync,
          name === "paused" ? { label: "Reprèn", on: "false", disabled: false } : { label: "Posa en pausa", on: "true", disabled: true },
        );
        await shot(page, name, scheme, [1080, 700]);
        await close(tab);
      }
    });
  }
}
