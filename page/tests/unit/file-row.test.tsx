import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FileRow, fileStatus, markSending, StatusBadge, useSendingMarks, isMarkedSending } from "../../src/status";
import { clearSendingMarks } from "../../src/status/marks";
import { setWindowShown } from "../../src/ui/pageClock";

const base = { id: "r1", name: "a.pdf", time: "10:00", selected: false, onOpen: () => undefined };

describe("FileRow", () => {
  it("names itself by name and status word, also for a status without badge", () => {
    render(<FileRow {...base} status={fileStatus("synced")} />);
    expect(screen.getByRole("option", { name: "a.pdf, Al dia" })).toBeTruthy();
    expect(screen.queryByRole("img")).toBeNull();
  });

  it("an inert, gone row opens nothing and offers no open, reveal or delete", () => {
    const onOpen = vi.fn();
    render(<FileRow {...base} status={fileStatus("deleted")} inert gone onOpen={onOpen} onReveal={vi.fn()} onDelete={vi.fn()} />);
    const row = screen.getByRole("option");
    fireEvent.doubleClick(row);
    fireEvent.keyDown(row, { key: "Enter" });
    expect(onOpen).not.toHaveBeenCalled();
    expect(screen.queryAllByRole("button")).toEqual([]);
    expect(screen.getByText("a.pdf").className).toContain("line-through");
  });

  it("a button acts alone; Enter on the row opens once and goes no further; a button's keys go on", () => {
    const onOpen = vi.fn();
    const onSelect = vi.fn();
    const onNotify = vi.fn();
    const outer = vi.fn();
    render(
      <div onKeyDown={outer} onClick={outer}>
        <FileRow {...base} status={fileStatus("notNotified", true)} onOpen={onOpen} onSelect={onSelect} onNotify={onNotify} onReveal={vi.fn()} />
      </div>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Avisa el client" }));
    fireEvent.doubleClick(screen.getByRole("button", { name: "Mostra a la carpeta" }));
    expect(onNotify).toHaveBeenCalledTimes(1);
    expect(onSelect).not.toHaveBeenCalled();
    expect(onOpen).not.toHaveBeenCalled();
    expect(outer).not.toHaveBeenCalled();
    const row = screen.getByRole("option");
    row.focus();
    fireEvent.keyDown(row, { key: "Enter" });
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
    // A button's keys travel on (to the page's activity watch, say); the lists leave them alone.
    fireEvent.keyDown(screen.getByRole("button", { name: "Mostra a la carpeta" }), { key: "Tab" });
    expect(outer).toHaveBeenCalledTimes(1);
  });
});

describe("StatusBadge", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("pulsing badges step together through one timer, only while one is shown and the window too", () => {
    const step = () => document.documentElement.getAttribute("data-pulse");
    vi.setSystemTime(10_000_100);
    const { rerender, unmount } = render(<StatusBadge status={fileStatus("uploading")} />);
    expect(step()).toBe(String(Math.floor(10_000_100 / 1_000) % 2));
    vi.advanceTimersByTime(50);
    rerender(
      <>
        <StatusBadge status={fileStatus("uploading")} />
        <StatusBadge status={fileStatus("scheduled")} />
        <StatusBadge status={fileStatus("sent")} />
      </>,
    );
    const [first, second, settled] = screen.getAllByRole("img");
    expect(first.getAttribute("aria-label")).toBe("Pujant…");
    expect([first.className.includes("status-pulse"), second.className.includes("status-pulse"), settled.className.includes("status-pulse")]).toEqual([true, true, false]);
    expect(settled.getAttribute("title")).toBe("Enviat");
    expect(vi.getTimerCount()).toBe(1);
    // A step a second, on the whole second of the time of day, two steps a period.
    const seen: (string | null)[] = [];
    for (let i = 0; i < 4; i++) {
      act(() => void vi.advanceTimersToNextTimer());
      expect(Date.now() % 1_000).toBe(0);
      seen.push(step());
    }
    expect(seen).toEqual(["1", "0", "1", "0"]);

    act(() => setWindowShown(false));
    expect(vi.getTimerCount()).toBe(0);
    act(() => setWindowShown(true));
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
    expect(step()).toBeNull();
  });
});

describe("useSendingMarks", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    clearSendingMarks();
  });
  afterEach(() => vi.useRealTimers());

  it("redraws when a mark is set and 50 ms after it ran out", () => {
    const draws: boolean[] = [];
    function Probe() {
      useSendingMarks();
      draws.push(isMarkedSending("f"));
      return null;
    }
    render(<Probe />);
    act(() => markSending(["f"]));
    expect(draws).toEqual([false, true]);
    act(() => vi.advanceTimersByTime(2_549));
    expect(draws).toEqual([false, true]);
    act(() => vi.advanceTimersByTime(1));
    expect(draws).toEqual([false, true, false]);
  });
});
