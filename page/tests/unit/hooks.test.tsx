import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  useActivityHeartbeat,
  useOverview,
  usePolling,
  useSyncChangedReload,
  useWindowVisible,
} from "../../src/bridge/hooks";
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
    expect(result.current).toBeNull();
    const newer = { ...records.overview, state: "upToDate", toDownload: 0 };
    act(() => fake.emit("sync:overview", newer));
    await act(async () => {
      answer(records.overviewStarting);
      await flush();
    });
    expect(result.current).toEqual(newer);
  });

  it("takes the first answer, then events; ignores malformed payloads and failures", async () => {
    fake.answer("sync_overview", () => records.overviewStarting);
    const { result, unmount } = renderHook(() => useOverview());
    await act(flush);
    expect(result.current).toEqual(records.overviewStarting);
    act(() => fake.emit("sync:overview", { state: "nonsense" }));
    act(() => fake.emit("sync:overview", null));
    expect(result.current).toEqual(records.overviewStarting);
    act(() => fake.emit("sync:overview", records.overview));
    expect(result.current).toEqual(records.overview);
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
