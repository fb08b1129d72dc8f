import type { WaitingBatch } from "../api/client";

/** Poll intervals of the waiting notification batches. */
export const WAITING_ARRIVING_MS = 1_500;
export const WAITING_DUE_MS = 2_000;
export const WAITING_IDLE_MS = 20_000;
/** A poll this soon after another load of the list is left out; shorter than every interval. */
export const WAITING_REPEAT_MS = 1_000;
/** A batch due within this time (or overdue) is watched closely. */
export const WAITING_DUE_SOON_MS = 15_000;

/**
 * How often to ask for the waiting batches: fast while files are arriving, close
 * while some batch that is not paused is about to leave, and slowly otherwise.
 */
export function waitingInterval(waiting: readonly WaitingBatch[], arrivals: number, now: number): number {
  if (arrivals > 0) return WAITING_ARRIVING_MS;
  const dueSoon = watchedDues(waiting).some((due) => due - now < WAITING_DUE_SOON_MS);
  return dueSoon ? WAITING_DUE_MS : WAITING_IDLE_MS;
}

/**
 * The moment the interval next changes by the clock alone: when the first batch
 * that is not paused comes within the close watch. Null when no such moment is
 * ahead (nothing waits, or the interval is already short).
 */
export function nextIntervalChange(waiting: readonly WaitingBatch[], arrivals: number, now: number): number | null {
  if (waitingInterval(waiting, arrivals, now) !== WAITING_IDLE_MS) return null;
  const dues = watchedDues(waiting);
  // The first millisecond at which due − now is below the watch.
  return dues.length === 0 ? null : Math.min(...dues) - WAITING_DUE_SOON_MS + 1;
}

/** The due times of the batches that are not paused (a paused batch never speeds the poll up). */
function watchedDues(waiting: readonly WaitingBatch[]): number[] {
  return waiting.flatMap((batch) => {
    if (batch.pausedUntil) return [];
    const due = Date.parse(batch.dueAt);
    return Number.isFinite(due) ? [due] : [];
  });
}
