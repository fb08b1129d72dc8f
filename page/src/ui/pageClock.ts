/**
 * The page's one clock for what it draws from the time of day: the waiting
 * cards' countdowns and fills, the footer's check time. Each user tells when its
 * drawing next changes; a single timer wakes at the earliest of those times, so
 * a drawing that changes once a minute costs one wake-up a minute, and nothing
 * at all runs while the window is hidden. The page sits in a tray for days:
 * every timer that fires without changing a pixel is a wake-up of the machine
 * for nothing.
 */
import { useEffect, useLayoutEffect, useRef, useState } from "react";

/** When the drawing made at `now` next changes (milliseconds since 1970), or null: not by time alone. */
export type NextChange = (now: number) => number | null;

interface Watcher {
  next: NextChange;
  wake: (now: number) => void;
  /** The time of the next change of what is on screen, or null. */
  at: number | null;
}

/**
 * The longest single wait. Browsers run a longer timeout at once, and a wait
 * measured on a clock that the system may set back is better checked now and then.
 */
export const LONGEST_WAIT_MS = 3_600_000;

const watchers = new Set<Watcher>();
let shown = true;
let timer: number | undefined;

function arm(): void {
  window.clearTimeout(timer);
  timer = undefined;
  if (!shown) return;
  let earliest = Infinity;
  for (const watcher of watchers) if (watcher.at !== null && watcher.at < earliest) earliest = watcher.at;
  if (earliest === Infinity) return;
  timer = window.setTimeout(fire, Math.min(LONGEST_WAIT_MS, Math.max(0, earliest - Date.now())));
}

function fire(): void {
  timer = undefined;
  const now = Date.now();
  for (const watcher of [...watchers]) {
    if (watcher.at === null || watcher.at > now) continue;
    watcher.at = watcher.next(now);
    watcher.wake(now);
  }
  arm();
}

/**
 * Whether the window is shown. While hidden the clock stops and the page's
 * animations are paused (the stylesheet keys them to the root's `data-window`);
 * when shown again every drawing is brought up to the current time at once.
 */
export function setWindowShown(next: boolean): void {
  if (next === shown) return;
  shown = next;
  stepPulse();
  if (next) document.documentElement.removeAttribute("data-window");
  else document.documentElement.setAttribute("data-window", "hidden");
  if (next) {
    const now = Date.now();
    for (const watcher of [...watchers]) {
      watcher.at = watcher.next(now);
      watcher.wake(now);
    }
  }
  arm();
}

/**
 * The current time for a drawing that depends on it. `next` tells, for the time
 * a drawing was made at, when that drawing would change; the component redraws
 * then, and not before. A redraw for any other reason (new props) that finds the
 * drawing's time out of date is brought up to the current time straight after.
 */
export function useClock(next: NextChange): number {
  const [now, setNow] = useState(() => Date.now());
  const latest = useRef(next);
  const drawn = useRef(now);
  const watcher = useRef<Watcher | null>(null);

  // After every drawing: when its time has already moved on (new props long after the last
  // wake-up), the timer fires at once and the drawing catches up.
  useLayoutEffect(() => {
    latest.current = next;
    drawn.current = now;
    const current = watcher.current;
    if (!current) return;
    const at = next(now);
    if (current.at !== at) {
      current.at = at;
      arm();
    }
  });

  useEffect(() => {
    const own: Watcher = { next: (time) => latest.current(time), wake: setNow, at: latest.current(drawn.current) };
    watcher.current = own;
    watchers.add(own);
    arm();
    return () => {
      watchers.delete(own);
      watcher.current = null;
      arm();
    };
  }, []);

  return now;
}

/** A step of `period` ms: the drawing changes at the next whole multiple of it. */
export const every = (period: number): NextChange => (now) => (Math.floor(now / period) + 1) * period;

/**
 * The pulse of the in-progress marks, stepped here for all of them at once: one
 * timer writes the step to the root's `data-pulse`, and the stylesheet gives each
 * step its opacity. Every mark is in the same phase whenever it appeared, and the
 * page wakes PULSE_STEPS times a period while some mark pulses and the window is
 * shown, and never otherwise. (A CSS animation, even a stepped one, kept the web
 * view drawing every frame for as long as a mark was on screen.)
 */
export const PULSE_PERIOD_MS = 1_600;
export const PULSE_STEPS = 4;
const PULSE_STEP_MS = PULSE_PERIOD_MS / PULSE_STEPS;

let pulsing = 0;
let pulseTimer: number | undefined;

function stepPulse(): void {
  window.clearTimeout(pulseTimer);
  pulseTimer = undefined;
  if (pulsing === 0) document.documentElement.removeAttribute("data-pulse");
  if (pulsing === 0 || !shown) return;
  const now = Date.now();
  document.documentElement.setAttribute("data-pulse", String(Math.floor(now / PULSE_STEP_MS) % PULSE_STEPS));
  pulseTimer = window.setTimeout(stepPulse, PULSE_STEP_MS - (now % PULSE_STEP_MS));
}

/** Keeps the shared pulse going while the calling component is on screen. */
export function usePulse(): void {
  useEffect(() => {
    pulsing++;
    if (pulsing === 1) stepPulse();
    return () => {
      pulsing--;
      if (pulsing === 0) stepPulse();
    };
  }, []);
}
