/*
 * Moving files to another folder of the synced tree: the host plans the moves
 * (free names included), the web API is told of the plan, and only then does
 * the host carry it out. Each step fails in its own way, and the message says
 * which: a host step shows the host's own text, the web API step the dialog's.
 */
import { recordMoves, SessionExpiredError } from "../api/client";
import { executeMoves, hostFailureText, planMoves } from "../bridge/host";
import { pluralText, texts } from "../ui/texts";

export type MoveOutcome =
  /** The plan was carried out, or there was nothing to move: close and reload. */
  | { done: true; message: string }
  /** A step failed: the dialog stays open; `message` is null when the session has expired. */
  | { done: false; message: string | null };

export function moveDoneText(count: number): string {
  return pluralText(count, texts.move.doneOne, texts.move.doneMany);
}

export async function moveFiles(paths: readonly string[], into: string): Promise<MoveOutcome> {
  let plan;
  try {
    plan = await planMoves(paths, into);
  } catch (failure) {
    return { done: false, message: hostFailureText(failure) };
  }
  if (plan.length === 0) return { done: true, message: texts.move.sameFolder };
  try {
    await recordMoves(plan);
  } catch (failure) {
    // Nothing has moved yet; whatever went wrong on the way to the web API, the files are where they were.
    return { done: false, message: failure instanceof SessionExpiredError ? null : texts.move.failed };
  }
  try {
    return { done: true, message: moveDoneText(await executeMoves(plan)) };
  } catch (failure) {
    return { done: false, message: hostFailureText(failure) };
  }
}
