import type { WaitingBatch } from "../api/client";

/** Poll intervals of the waiting notification batches. */
export const WAITING_ARRIVING_MS = 1_500;
export const WAITING_DUE_MS = 2_000;
export const WAITING_IDLE_MS = 20_000;
/** A batch due within this time (or overdue) is watched closely. */
export const WAITING_DUE_SOON_MS = 15_000;

/**
 * How often to ask for the waiting batches: fast while files are arriving, close
 * while some batch that is not paused is about to leave, and slowly otherwise.
 */
export function waitingInterval(waiting: readonly WaitingBatch[], arrivals: number, now: number): number {
  if (arrivals > 0) return WAITING_ARRIVING_MS;
  const dueSoon = waiting.some((batch) => {
    if (batch.pausedUntil) return false;
    const due = Date.parse(batch.dueAt);
    return Number.isFinite(due) && due - now < WAITING_DUE_SOON_MS;
  });
  return dueSoon ? WAITING_DUE_MS : WAITING_IDLE_MS;
}
