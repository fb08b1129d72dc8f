import { act, render, renderHook, screen } from "@testing-library/react";
import { fireEvent } from "@testing-library/dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  useActivityHeartbeat,
  useListLoad,
  useOverview,
  usePolling,
  useSyncChangedReload,
  useWindowVisible,
} from "../../src/bridge/hooks";
import { SessionExpiredError } from "../../src/api/session";
import { ScreenBoundary } from "../../src/ui/ScreenBoundary";
import { texts } from "../../src/ui/texts";
import records from "../fixtures/host-records.json";
import { flush, installHost, removeHost, type FakeHost } from "./helpers";

let fake: FakeHost;
beforeEach(() => {
  vi.useFakeTimers();
  fake = installHost();
});
afterEach(() => {
  vi.useRealTimers();
  removeHost();
});

const advance = async (ms: number) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};

describe("useSyncChangedReload", () => {
  it("loads 800 ms and 4,000 ms after the last of a burst", async () => {
    const load = vi.fn();
    renderHook(() => useSyncChangedReload(load));
    await act(flush);
    const start = Date.now();
    const at: number[] = [];
    load.mockImplementation(() => at.push(Date.now() - start));
    for (let i = 0; i < 3; i++) {
      act(() => fake.emit("sync:changed", null));
      if (i < 2) await advance(300);
    }
    await advance(10_000);
    // The third event came at 600 ms.
    expect(at).toEqual([1_400, 4_600]);
  });

  it("keeps a pending reload and its listener across re-renders, and runs the newest load", async () => {
    const calls: string[] = [];
    const { rerender } = renderHook(({ tag }) => useSyncChangedReload(() => calls.push(tag)), {
      initialProps: { tag: "a" },
    });
    await act(flush);
    act(() => fake.emit("sync:changed", null));
    await advance(500);
    rerender({ tag: "b" });
    await advance(10_000);
    expect(calls).toEqual(["b", "b"]);
    expect(fake.listenerCount("sync:changed")).toBe(1);
  });

  it("cancels pending reloads when the window is hidden, and stops listening", async () => {
    const load = vi.fn();
    const { rerender } = renderHook(({ enabled }) => useSyncChangedReload(load, enabled), {
      initialProps: { enabled: true },
    });
    await act(flush);
    act(() => fake.emit("sync:changed", null));
    await advance(500);
    rerender({ enabled: false });
    await advance(10_000);
    expect(load).not.toHaveBeenCalled();
    expect(fake.listenerCount("sync:changed")).toBe(0);
    act(() => fake.emit("sync:changed", null));
    await advance(10_000);
    expect(load).not.toHaveBeenCalled();
  });

  it("removes a subscription that was ended before the host confirmed it", async () => {
    const { unmount } = renderHook(() => useSyncChangedReload(vi.fn()));
    unmount();
    await act(flush);
    expect(fake.listenerCount("sync:changed")).toBe(0);
  });
});

describe("usePolling", () => {
  it("loads at once, then every interval; a new interval loads at once again", async () => {
    const load = vi.fn();
    const { rerender } = renderHook(({ ms }) => usePolling(load, ms, true), { initialProps: { ms: 20_000 } });
    expect(load).toHaveBeenCalledTimes(1);
    await advance(20_000);
    expect(load).toHaveBeenCalledTimes(2);
    await advance(5_000);
    rerender({ ms: 2_000 });
    expect(load).toHaveBeenCalledTimes(3);
    await advance(6_000);
    expect(load).toHaveBeenCalledTimes(6);
  });

  it("keeps polling on schedule when a re-render hands it a new load function", async () => {
    const calls: string[] = [];
    const { rerender } = renderHook(({ tag }) => usePolling(() => calls.push(tag), 10_000, true), {
      initialProps: { tag: "a" },
    });
    for (const tag of ["b", "c", "d"]) rerender({ tag });
    expect(calls).toEqual(["a"]);
    await advance(10_000);
    // The tick runs the newest function, without an extra load on the way.
    expect(calls).toEqual(["a", "d"]);
  });

  it("does nothing while disabled and stops when disabled", async () => {
    const load = vi.fn();
    const { rerender, unmount } = renderHook(({ on }) => usePolling(load, 1_000, on), { initialProps: { on: false } });
    await advance(5_000);
    expect(load).not.toHaveBeenCalled();
    rerender({ on: true });
    await advance(2_000);
    expect(load).toHaveBeenCalledTimes(3);
    rerender({ on: false });
    await advance(5_000);
    expect(load).toHaveBeenCalledTimes(3);
    unmount();
  });
});

describe("useActivityHeartbeat", () => {
  it("reports 300 key presses over five minutes five times", async () => {
    vi.setSystemTime(new Date("2026-03-02T09:00:00Z"));
    renderHook(() => useActivityHeartbeat());
    for (let second = 0; second < 300; second++) {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
      await advance(1_000);
    }
    expect(fake.commands().filter((c) => c === "ui_activity")).toHaveLength(5);
  });

  it("counts pointer presses, reports the first event at once, and stops on removal", async () => {
    const { unmount } = renderHook(() => useActivityHeartbeat());
    window.dispatchEvent(new Event("pointerdown"));
    expect(fake.commands()).toEqual(["ui_activity"]);
    unmount();
    await advance(61_000);
    window.dispatchEvent(new Event("pointerdown"));
    expect(fake.commands()).toEqual(["ui_activity"]);
  });
});

describe("useOverview", () => {
  it("keeps an event's payload over an older first answer", async () => {
    let answer!: (v: unknown) => void;
    fake.answer("sync_overview", () => new Promise((resolve) => (answer = resolve)));
    const { result } = renderHook(() => useOverview());
    await act(flush);
    expect(result.current.overview).toBeNull();
    const newer = { ...records.overview, state: "upToDate", toDownload: 0 };
    act(() => fake.emit("sync:overview", newer));
    await act(async () => {
      answer(records.overviewStarting);
      await flush();
    });
    expect(result.current.overview).toEqual(newer);
  });

  it("keeps its overview while only checkedAt changes, and hands the newer checkedAt on apart", async () => {
    fake.answer("sync_overview", () => records.overview);
    const { result } = renderHook(() => useOverview());
    await act(flush);
    const first = result.current.overview;
    const later = records.overview.checkedAt + 15_000;
    act(() => fake.emit("sync:overview", { ...records.overview, checkedAt: later }));
    expect(result.current.overview).toBe(first);
    expect(result.current.checkedAt.get()).toBe(later);
    for (const change of [{ toUpload: 0 }, { currentFile: "nomina.pdf" }, { state: "upToDate" }]) {
      act(() => fake.emit("sync:overview", { ...records.overview, ...change, checkedAt: later }));
      expect(result.current.overview).toEqual({ ...records.overview, ...change, checkedAt: later });
    }
  });

  it("takes the first answer, then events; ignores malformed payloads and failures", async () => {
    fake.answer("sync_overview", () => records.overviewStarting);
    const { result, unmount } = renderHook(() => useOverview());
    await act(flush);
    expect(result.current.overview).toEqual(records.overviewStarting);
    act(() => fake.emit("sync:overview", { state: "nonsense" }));
    act(() => fake.emit("sync:overview", null));
    expect(result.current.overview).toEqual(records.overviewStarting);
    act(() => fake.emit("sync:overview", records.overview));
    expect(result.current.overview).toEqual(records.overview);
    unmount();
    expect(fake.listenerCount("sync:overview")).toBe(0);
  });
});

describe("useWindowVisible", () => {
  it("stays visible when the host cannot tell, until the first event", async () => {
    fake.answer("window_visible", () => Promise.reject("window gone"));
    const { result } = renderHook(() => useWindowVisible());
    await act(flush);
    expect(result.current).toBe(true);
    act(() => fake.emit("window:visibility", false));
    expect(result.current).toBe(false);
    act(() => fake.emit("window:visibility", "hidden"));
    expect(result.current).toBe(false);
  });

  it("takes the host's answer", async () => {
    fake.answer("window_visible", () => false);
    const { result } = renderHook(() => useWindowVisible());
    await act(flush);
    expect(result.current).toBe(false);
  });
});

/** A fetch whose calls the test answers one by one, in any order. */
function controlledFetch<T>() {
  const pending: { resolve: (v: T) => void; reject: (e: unknown) => void }[] = [];
  const fetch = vi.fn(() => new Promise<T>((resolve, reject) => pending.push({ resolve, reject })));
  return { fetch, pending };
}

describe("useListLoad", () => {
  type Step = ["answer" | "fail", number, unknown];
  const cases: { name: string; loads: number; steps: Step[]; value: unknown; outcomes: string[] }[] = [
    {
      name: "a later-started load wins over an earlier answer that arrives after it",
      loads: 2,
      steps: [["answer", 1, "new"], ["answer", 0, "old"]],
      value: "new",
      outcomes: ["superseded", "applied"],
    },
    {
      name: "answers in start order are each applied",
      loads: 2,
      steps: [["answer", 0, "old"], ["answer", 1, "new"]],
      value: "new",
      outcomes: ["applied", "applied"],
    },
    {
      name: "a failure keeps the last good value",
      loads: 2,
      steps: [["answer", 0, "good"], ["fail", 1, "disk gone"]],
      value: "good",
      outcomes: ["applied", "failed"],
    },
    {
      name: "an earlier answer still lands when the later load failed",
      loads: 2,
      steps: [["fail", 1, "disk gone"], ["answer", 0, "old"]],
      value: "old",
      outcomes: ["applied", "failed"],
    },
  ];

  it.each(cases)("$name", async ({ loads, steps, value, outcomes }) => {
    const { fetch, pending } = controlledFetch<unknown>();
    const { result } = renderHook(() => useListLoad(fetch));
    const runs: Promise<string>[] = [];
    act(() => {
      for (let i = 0; i < loads; i++) runs.push(result.current.reload());
    });
    expect(result.current.loading).toBe(true);
    for (const [kind, index, payload] of steps) {
      await act(async () => {
        if (kind === "answer") pending[index].resolve(payload);
        else pending[index].reject(payload);
        await flush();
      });
    }
    expect(await Promise.all(runs)).toEqual(outcomes);
    expect(result.current.value).toEqual(value);
    expect(result.current.loading).toBe(false);
  });

  it("reports a failure until the next good answer", async () => {
    const { fetch, pending } = controlledFetch<string>();
    const { result } = renderHook(() => useListLoad(fetch));
    await act(async () => {
      const run = result.current.reload();
      pending[0].reject("no answer");
      await run;
    });
    expect(result.current).toMatchObject({ value: undefined, failure: "no answer" });
    await act(async () => {
      const run = result.current.reload();
      pending[1].resolve("list");
      await run;
    });
    expect(result.current).toMatchObject({ value: "list", failure: null });
  });

  it("hands an expired session to sign-in and keeps the value", async () => {
    const onSessionExpired = vi.fn();
    const { fetch, pending } = controlledFetch<string>();
    const { result } = renderHook(() => useListLoad(fetch, { onSessionExpired }));
    await act(async () => {
      const first = result.current.reload();
      pending[0].resolve("list");
      await first;
      const second = result.current.reload();
      pending[1].reject(new SessionExpiredError());
      expect(await second).toBe("expired");
    });
    expect(onSessionExpired).toHaveBeenCalledTimes(1);
    expect(result.current.value).toBe("list");
  });

  it("keeps a replaced value over answers of loads that were already running", async () => {
    const { fetch, pending } = controlledFetch<string>();
    const { result } = renderHook(() => useListLoad(fetch));
    let run!: Promise<string>;
    act(() => {
      run = result.current.reload();
    });
    act(() => result.current.replace("edited"));
    await act(async () => {
      pending[0].resolve("stale");
      expect(await run).toBe("superseded");
    });
    expect(result.current.value).toBe("edited");
  });

  it("reads the newest fetch at each load and never loads on its own", async () => {
    const { result, rerender } = renderHook(({ tag }) => useListLoad(() => Promise.resolve(tag)), {
      initialProps: { tag: "a" },
    });
    rerender({ tag: "b" });
    await act(flush);
    expect(result.current.value).toBeUndefined();
    await act(async () => {
      await result.current.reload();
    });
    expect(result.current.value).toBe("b");
  });

  it("applies nothing and asks nothing once unmounted", async () => {
    const onSessionExpired = vi.fn();
    const { fetch, pending } = controlledFetch<string>();
    const { result, unmount } = renderHook(() => useListLoad(fetch, { onSessionExpired }));
    let run!: Promise<string>;
    act(() => {
      run = result.current.reload();
    });
    unmount();
    pending[0].reject(new SessionExpiredError());
    await run;
    expect(onSessionExpired).not.toHaveBeenCalled();
  });
});

describe("ScreenBoundary", () => {
  function Fragile({ broken }: { broken: { current: boolean } }) {
    if (broken.current) throw new Error("list shape changed");
    return <p>fine</p>;
  }

  it("logs a render error through the host and offers a way back that draws the screen again", async () => {
    const broken = { current: true };
    const onBack = vi.fn();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <ScreenBoundary screen="MainScreen" onBack={onBack}>
        <Fragile broken={broken} />
      </ScreenBoundary>,
    );
    await act(flush);
    quiet.mockRestore();
    expect(screen.getByRole("alert").textContent).toContain(texts.common.error);
    const logged = fake.calls.find((c) => c.command === "ui_log");
    expect(logged?.args).toMatchObject({ level: "error" });
    expect(String(logged?.args.message)).toContain("MainScreen failed to render: Error: list shape changed");
    broken.current = false;
    fireEvent.click(screen.getByRole("button", { name: texts.common.retry }));
    expect(screen.getByText("fine")).toBeTruthy();
    expect(onBack).toHaveBeenCalledTimes(1);
  });
});
