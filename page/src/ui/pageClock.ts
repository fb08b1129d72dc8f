/**
 * The page's one clock for what it draws from the time of day: the waiting
 * cards' countdowns and fills, the footer's check time. Each user tells when its
 * drawing next changes; a single timer wakes at the earliest of those times, so
 * a drawing that changes once a minute costs one wake-up a minute, and nothing
 * at all runs while the window is hidden. The page sits in a tray for days:
 * every timer that fires without changing a pixel is a wake-up of the machine
 * for nothing.
 *
 * Every change lands on a whole second of the clock (TICK_MS): a countdown, the
 * pulse of the in-progress marks and a fill that steps all change in the same
 * moment, so the web view draws one frame a second for all of them instead of
 * one for each. In WebKitGTK without a GPU each such frame costs milliseconds of
 * painting and copying across its processes, whatever its size.
 */
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";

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

/** The grid that every change of a drawing is put on. */
export const TICK_MS = 1_000;

/**
 * How far the system clock may read behind the latest time drawn from before it
 * counts as set back. A smaller step leaves the drawings at most that far ahead
 * of the clock, their next changes that much late.
 */
const SET_BACK_MS = 250;

/** The first whole tick at or after `at`. */
const onTick = (at: number | null): number | null => (at === null ? null : Math.ceil(at / TICK_MS) * TICK_MS);

const watchers = new Set<Watcher>();
let shown = true;
let timer: number | undefined;
/** The latest time read while something is drawn from the time: no drawing shows a later one. */
let seen = -Infinity;
/**
 * The system clock was set back (a time server stepped it, a machine started with
 * another system's time): drawings show a time still to come, and their next
 * changes lie as far ahead. The next firing draws them all again from the current
 * time, instead of every drawing standing still for as long as the step.
 */
let setBack = false;

/** The current time, noting whether the system clock was set back since the last reading. */
function read(): number {
  const now = Date.now();
  if (now < seen - SET_BACK_MS) setBack = true;
  seen = setBack ? now : Math.max(seen, now);
  return now;
}

function arm(): void {
  window.clearTimeout(timer);
  timer = undefined;
  if (!shown) return;
  if (watchers.size === 0) {
    // Nothing drawn from the time of day: a later step back concerns no drawing made so far.
    seen = -Infinity;
    setBack = false;
    return;
  }
  const now = read();
  let earliest = setBack ? now : Infinity;
  for (const watcher of watchers) if (watcher.at !== null && watcher.at < earliest) earliest = watcher.at;
  if (earliest === Infinity) return;
  timer = window.setTimeout(fire, Math.min(LONGEST_WAIT_MS, Math.max(0, earliest - now)));
}

function fire(): void {
  timer = undefined;
  // A timer's delay runs on a clock that nobody sets, so after a step back it fires with the
  // system clock well behind the drawings' time.
  const now = read();
  const all = setBack;
  setBack = false;
  // Drawn in this task, all of them: left to React's scheduler, a redraw could come a frame
  // after the pulse's step.
  flushSync(() => {
    for (const watcher of [...watchers]) {
      if (!all && (watcher.at === null || watcher.at > now)) continue;
      watcher.at = onTick(watcher.next(now));
      watcher.wake(now);
    }
  });
  arm();
}

/**
 * A drawing made for another reason (new props) notices a step back of the
 * system clock at once, so that it is not drawn against a time still to come
 * until the next firing.
 */
function noticeSetBack(): void {
  if (!shown || setBack || watchers.size === 0) return;
  read();
  if (setBack) arm();
}

/**
 * Whether the window is shown. While hidden the clock stops and the page's
 * animations are paused (the stylesheet keys them to the root's `data-window`);
 * when shown again every drawing is brought up to the current time at once.
 */
export function setWindowShown(next: boolean): void {
  if (next === shown) return;
  shown = next;
  if (next) document.documentElement.removeAttribute("data-window");
  else document.documentElement.setAttribute("data-window", "hidden");
  if (next) {
    // Every drawing is made again from the current time: a step of the clock while hidden is
    // followed here.
    seen = -Infinity;
    setBack = false;
    const now = read();
    for (const watcher of [...watchers]) {
      watcher.at = onTick(watcher.next(now));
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
    noticeSetBack();
    const at = onTick(next(now));
    if (current.at !== at) {
      current.at = at;
      arm();
    }
  });

  useEffect(() => {
    const own: Watcher = { next: (time) => latest.current(time), wake: setNow, at: onTick(latest.current(drawn.current)) };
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
 * The pulse of the in-progress marks, stepped on the page's clock for all of them
 * at once: at each step the root's `data-pulse` changes and the stylesheet gives
 * the step its opacity. Every mark is in the same phase whenever it appeared. The
 * steps fall on the clock's ticks, together with the countdowns, and nothing runs
 * while no mark pulses or the window is hidden. (A CSS animation, even a stepped
 * one, kept the web view drawing every frame for as long as a mark was on screen.)
 */
export const PULSE_STEPS = 2;
export const PULSE_PERIOD_MS = PULSE_STEPS * TICK_MS;

const pulseStep = (now: number): string => String(Math.floor(now / TICK_MS) % PULSE_STEPS);

const pulse: Watcher = {
  next: every(TICK_MS),
  wake: (now) => document.documentElement.setAttribute("data-pulse", pulseStep(now)),
  at: null,
};
let pulsing = 0;

/** Keeps the shared pulse going while the calling component is on screen. */
export function usePulse(): void {
  useEffect(() => {
    pulsing++;
    if (pulsing === 1) {
      const now = read();
      pulse.wake(now);
      pulse.at = pulse.next(now);
      watchers.add(pulse);
      arm();
    }
    return () => {
      pulsing--;
      if (pulsing > 0) return;
      watchers.delete(pulse);
      document.documentElement.removeAttribute("data-pulse");
      arm();
    };
  }, []);
}
