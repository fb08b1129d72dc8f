/**
 * Sending marks: for a short while after a file leaves a waiting batch (and for
 * the whole of a send now) its rows show "sending", whatever the web API says
 * yet. One store for the whole page; it outlives every view.
 */
import { useEffect, useReducer } from "react";

export const DEFAULT_MARK_MS = 2_500;
export const HOLD_MARK_MS = 24 * 60 * 60_000;
/** Subscribers hear again this long after a mark's duration, so views redraw just after it ran out. */
export const MARK_REDRAW_SLACK_MS = 50;

const marks = new Map<string, number>();
const subscribers = new Set<() => void>();

function notify(): void {
  for (const subscriber of [...subscribers]) subscriber();
}

/** Marks files as being sent for a while; a mark is extended, never shortened. */
export function markSending(fileIds: readonly string[], durationMs: number = DEFAULT_MARK_MS): void {
  if (fileIds.length > 0) setMarks(fileIds, durationMs);
}

/** Sets the marks and returns the timer that ends them (and redraws the views just after). */
function setMarks(fileIds: readonly string[], durationMs: number): number {
  const expiry = Date.now() + durationMs;
  for (const id of fileIds) marks.set(id, Math.max(marks.get(id) ?? 0, expiry));
  notify();
  return window.setTimeout(expire, durationMs + MARK_REDRAW_SLACK_MS);
}

/** Forgets the marks that have run out, so the store holds only live ones however long the page runs. */
function expire(): void {
  const now = Date.now();
  for (const [id, expiry] of marks) if (expiry <= now) marks.delete(id);
  notify();
}

/**
 * Marks files for as long as a send runs. The release removes exactly these
 * marks, whatever their expiry, and leaves the ordinary short mark; the long
 * mark's timer goes with it.
 */
export function holdSending(fileIds: readonly string[]): () => void {
  const held = [...fileIds];
  if (held.length === 0) return () => {};
  const timer = setMarks(held, HOLD_MARK_MS);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    window.clearTimeout(timer);
    for (const id of held) marks.delete(id);
    markSending(held);
  };
}

export function isMarkedSending(fileId: string | null | undefined, now: number = Date.now()): boolean {
  if (typeof fileId !== "string" || fileId === "") return false;
  const expiry = marks.get(fileId);
  return expiry !== undefined && expiry > now;
}

/** Redraws the calling component whenever marks are set, released or run out; returns a changing number. */
export function useSendingMarks(): number {
  const [version, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    subscribers.add(bump);
    return () => {
      subscribers.delete(bump);
    };
  }, []);
  return version;
}

/** How many marks the store holds, live or not yet swept. */
export function sendingMarkCount(): number {
  return marks.size;
}

/** Forgets every mark; for tests that must not see another test's marks. */
export function clearSendingMarks(): void {
  marks.clear();
}

/**
 * The moment a drawing judges the clock-bound rules at (the two-minute window,
 * mark expiry, recent mail). Lists read it once per drawing on purpose: every
 * redraw, whether from a poll or from the marks, is meant to judge them anew.
 */
export function drawTime(): number {
  return Date.now();
}
