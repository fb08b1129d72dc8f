import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cardValues } from "../../src/activity/waiting";
import { WaitingBatchCard } from "../../src/activity/WaitingBatchCard";
import type { WaitingBatch } from "../../src/api/client";
import type { Overview } from "../../src/bridge/records";
import { StatusFooter } from "../../src/main/StatusFooter";
import { syncDisplay } from "../../src/main/syncDisplay";
import { PULSE_STEPS, setWindowShown, TICK_MS } from "../../src/ui/pageClock";
import { texts } from "../../src/ui/texts";
import records from "../fixtures/host-records.json";
import { T0 } from "./api-helpers";
import { installHost } from "./helpers";

// The system clock may be stepped while the page runs (a time server correcting it, a
// machine that boots with another system's time). Timers keep their relative delays
// across such a step, as vi.setSystemTime leaves them.

const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
const toNextSecond = () => advance((TICK_MS - (Date.now() % TICK_MS)) % TICK_MS);
const upToDate = (checkedAt: number): Overview => ({ ...(records.overview as Overview), state: "upToDate", toDownload: 0, toUpload: 0, currentFile: null, checkedAt });
const footerText = () => screen.getByRole("status").textContent;

beforeEach(() => {
  vi.useFakeTimers();
  installHost();
});
afterEach(() => {
  act(() => setWindowShown(true));
  vi.useRealTimers();
});

describe("the page clock across a step of the system clock", () => {
  const batch: WaitingBatch = {
    workspaceId: "Client A",
    startedAt: new Date(T0 - 55_000).toISOString(),
    dueAt: new Date(T0 + 245_000).toISOString(),
    files: [{ fileId: "f1", path: "/Client A/a.pdf", addedAt: new Date(T0).toISOString() }],
  };
  const checkedAt = T0 - 90_000;

  const footer = () => <StatusFooter overview={upToDate(checkedAt)} />;

  const cases = [
    { name: "set back a minute", step: -60_000 },
    // Joins on its own, so that no drawing already shown is made again meanwhile.
    { name: "set back off the whole second, and another drawing joins before the next tick", step: -60_400, join: true },
    { name: "set back while the window is hidden", step: -60_000, hidden: true },
    { name: "set forward an hour", step: 3_600_000 },
  ];

  it.each(cases)("$name: every drawing follows within a tick, then ticks on as before", ({ step, join = false, hidden = false }) => {
    vi.setSystemTime(T0 + 300);
    const view = render(
      <>
        <WaitingBatchCard batch={batch} onSendNow={vi.fn()} onPause={vi.fn()} onExclude={vi.fn()} onDelete={vi.fn()} onMessage={vi.fn()} timeOf={() => "10:00"} />
        {footer()}
      </>,
    );
    advance(40_000);
    expect(footerText()).toContain("Comprovat fa 2 min");

    if (hidden) act(() => setWindowShown(false));
    vi.setSystemTime(Date.now() + step);
    if (hidden) act(() => setWindowShown(true));
    const joined = join ? render(footer()) : null;
    expect(screen.getAllByRole("status")).toHaveLength(join ? 2 : 1);
    advance(TICK_MS);
    toNextSecond();

    const now = Date.now();
    const card = cardValues(batch, [], false, now);
    expect(screen.getByText(card.statusLine)).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe(String(Math.round(card.progress * 100)));
    for (const status of screen.getAllByRole("status")) expect(status.textContent).toContain(syncDisplay(upToDate(checkedAt), now).hint);
    expect(document.documentElement.getAttribute("data-pulse")).toBe(String(Math.floor(now / TICK_MS) % PULSE_STEPS));

    // No catching up in a hurry: one timer, at most a wake-up a second, on the whole second.
    const fired: number[] = [];
    while (Date.now() < now + 10_000) {
      expect(vi.getTimerCount()).toBe(1);
      act(() => void vi.advanceTimersToNextTimer());
      fired.push(Date.now());
    }
    expect(fired.length).toBeLessThanOrEqual(10);
    expect(fired.filter((time) => time % TICK_MS !== 0)).toEqual([]);
    joined?.unmount();
    view.unmount();
  });

  it.each([
    { name: "on its own next tick", then: () => advance(30_000) },
    {
      name: "at once when a new overview arrives",
      then: (view: ReturnType<typeof render>) => {
        view.rerender(<StatusFooter overview={upToDate(Date.now())} />);
        advance(0);
      },
    },
  ])("the footer alone, after the clock is set back two minutes, follows $name", ({ then }) => {
    vi.setSystemTime(T0 + 300);
    const view = render(<StatusFooter overview={upToDate(T0 + 300)} />);
    advance(90_000);
    expect(footerText()).toContain("Comprovat fa 1 min");
    vi.setSystemTime(Date.now() - 120_000);
    then(view);
    expect(footerText()).toContain(texts.sync.checkedNow);
  });
});
