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
  if (fileIds.length === 0) return;
  const expiry = Date.now() + durationMs;
  for (const id of fileIds) marks.set(id, Math.max(marks.get(id) ?? 0, expiry));
  notify();
  window.setTimeout(notify, durationMs + MARK_REDRAW_SLACK_MS);
}

/**
 * Marks files for as long as a send runs. The release removes exactly these
 * marks, whatever their expiry, and leaves the ordinary short mark.
 */
export function holdSending(fileIds: readonly string[]): () => void {
  const held = [...fileIds];
  markSending(held, HOLD_MARK_MS);
  return () => {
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
