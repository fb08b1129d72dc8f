import { act } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fixture, installHost, removeHost, runPage } from "./helpers";

// What the entry script does before the first screen: everything here stands between the
// script arriving and the window showing.

afterEach(() => {
  removeHost();
  document.body.innerHTML = "";
  vi.resetModules();
});

describe("start of the page", () => {
  // Each test starts a page of its own, and no part of it may outlive the test: the app the entry
  // script mounts is unmounted afterwards, and its timers run on the test's clock, moved only by
  // the test. A page left running would read the split-out screens 200 ms after its first screen,
  // during whichever test then runs, and on a busy machine that is one of the checks below.
  const roots: Root[] = [];
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    vi.doMock("react-dom/client", async (original: () => Promise<typeof import("react-dom/client")>) => {
      const client = await original();
      return {
        ...client,
        createRoot: (...args: Parameters<typeof client.createRoot>) => {
          const root = client.createRoot(...args);
          roots.push(root);
          return root;
        },
      };
    });
  });
  afterEach(() => {
    act(() => {
      for (const root of roots.splice(0)) root.unmount();
    });
    vi.doUnmock("react-dom/client");
    vi.useRealTimers();
  });

  // Without a stored session the sign-in screen is the first thing drawn; an answer that could
  // not be read keeps the empty "loading" screen until App has logged why.
  it.each([
    ["startup-no-session", ["login"]],
    ["startup-session-check-fails", ["loading", "login"]],
  ])(
    "%s: the session question goes out before anything is drawn, once; the screens drawn are %j",
    async (name, drawnStates) => {
      const f = await fixture(name);
      const fake = installHost(f);
      const drawnWhenAsked: boolean[] = [];
      const answer = (f.host as Record<string, { ok: boolean; value?: unknown; error?: string }>).tokens_load;
      fake.answer("tokens_load", () => {
        drawnWhenAsked.push(document.querySelector("[data-app-state]") !== null);
        return answer.ok ? answer.value : Promise.reject(answer.error);
      });
      document.body.innerHTML = '<div id="root"></div>';
      const drawn: string[] = [];
      const watcher = new MutationObserver(() => {
        const state = document.querySelector("[data-app-state]")?.getAttribute("data-app-state");
        if (state && drawn.at(-1) !== state) drawn.push(state);
      });
      watcher.observe(document.body, { subtree: true, childList: true, attributes: true });
      vi.resetModules();
      await act(async () => {
        await import("../../src/main");
      });
      await runPage(15);
      watcher.disconnect();
      expect(drawnWhenAsked).toEqual([false]);
      expect(drawn).toEqual(drawnStates);
      expect(document.querySelector("[data-app-state]")?.getAttribute("data-app-state")).toBe(f.expect!.state);
      expect(fake.calls).toEqual(f.expect!.calls);
    },
  );

  it.each([
    ["startup-main", true],
    ["startup-session-no-setup", false],
  ])("%s: the main screen's script is read while the session question is out: %s", async (name, read) => {
    const fake = installHost(await fixture(name));
    fake.answer("tokens_load", () => new Promise(() => undefined));
    let mainScreenRead = false;
    vi.doMock("../../src/main/MainScreen", async (original: () => Promise<object>) => {
      mainScreenRead = true;
      return original();
    });
    try {
      document.body.innerHTML = '<div id="root"></div>';
      vi.resetModules();
      await act(async () => {
        await import("../../src/main");
      });
      // However long the question stays out, nothing else is asked, and the main screen's
      // script is read up front only for a computer that was set up.
      await runPage(60_000);
      expect(fake.commands()).toEqual(["tokens_load"]);
      expect(mainScreenRead).toBe(read);
    } finally {
      vi.doUnmock("../../src/main/MainScreen");
    }
  });
});
