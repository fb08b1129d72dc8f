/**
 * Waiting batches: what a card shows at a given moment, how often the main
 * screen asks for the list, and the texts of the outcomes of send now.
 */
import type { SendNowAnswer, WaitingBatch, WaitingFile } from "../api/client";
import { isRecord } from "../bridge/records";
import { clientOfPath, fileStatus, type FileStatus } from "../status";
import { fillText, notSentText, texts } from "../ui/texts";
import { countdownText, dueTimeText } from "./format";

const HOUR_MS = 3_600_000;

/** A batch's files; an answer without the list counts as none, and items that are not records are left out. */
export function batchFiles(batch: WaitingBatch | null | undefined): WaitingFile[] {
  return batch && Array.isArray(batch.files) ? batch.files.filter(isRecord) : [];
}

const timeOf = (text: string | null | undefined): number => (typeof text === "string" && text !== "" ? Date.parse(text) : NaN);

/** Every file id of every batch, in order. */
export function waitingFileIds(waiting: readonly WaitingBatch[]): string[] {
  return waiting.flatMap((batch) => batchFiles(batch).map((file) => file.fileId));
}

/** Changes whenever the files of the batches change. */
export const waitingKey = (waiting: readonly WaitingBatch[]): string => waitingFileIds(waiting).join(",");

export interface CardValues {
  client: string;
  paused: boolean;
  going: boolean;
  /** 0 to 1: how far the batch is on its way to its due time. */
  progress: number;
  /** The drawn share of the send-now fill: `progress` in whole steps of FILL_STEPS. */
  fill: number;
  rowStatus: FileStatus;
  statusLine: string;
}

/** What a waiting card shows at `now`. */
export function cardValues(
  batch: WaitingBatch | null | undefined,
  arrivingPaths: readonly string[],
  sending: boolean,
  now: number,
): CardValues {
  const firstPath = batch ? batchFiles(batch)[0]?.path : arrivingPaths[0];
  const client = (typeof firstPath === "string" && clientOfPath(firstPath)) || "";
  const due = timeOf(batch?.dueAt);
  const started = timeOf(batch?.startedAt);
  const pausedUntil = timeOf(batch?.pausedUntil);
  const paused = !!batch && pausedUntil > now;
  const going = !!batch && (sending || (!paused && now >= due));
  let progress = 0;
  if (batch && going) progress = 1;
  else if (batch && !paused) {
    const share = (now - started) / Math.max(1, due - started);
    progress = Number.isNaN(share) ? 0 : Math.min(1, Math.max(0, share));
  }
  const rowStatus = fileStatus(going ? "sending" : paused ? "held" : "scheduled");

  let statusLine: string;
  const countdown = countdownText(due, now);
  if (!batch) statusLine = texts.waiting.preparing;
  else if (paused) statusLine = fillText(texts.waiting.paused, { when: Number.isNaN(due) ? "" : dueTimeText(due, now) });
  else if (going || countdown === null) statusLine = texts.waiting.sendingNow;
  else statusLine = fillText(texts.waiting.leaves, { when: countdown });

  return { client, paused, going, progress, fill: Math.round(progress * FILL_STEPS) / FILL_STEPS, rowStatus, statusLine };
}

/**
 * The fill moves in steps of 1/FILL_STEPS of the button: a step is about one
 * pixel of the button at its usual width, so finer steps would only cost
 * redraws that change nothing visible (and the accessible value is a whole
 * percent anyway).
 */
export const FILL_STEPS = 100;

/** The next local midnight after `now`. */
function nextMidnight(now: number): number {
  const day = new Date(now);
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1).getTime();
}

/**
 * When what a card draws for `now` (its status line, its fill, going or paused)
 * next changes by the passing of time alone, or null when it never does. The
 * card redraws at that moment instead of on a fixed tick: every second while
 * the countdown shows seconds, else when the fill moves a step, the hour
 * starts to count down, the day changes or a pause ends.
 */
export function nextCardChange(batch: WaitingBatch | null | undefined, sending: boolean, now: number): number | null {
  if (!batch || sending) return null;
  const due = timeOf(batch.dueAt);
  const started = timeOf(batch.startedAt);
  const pausedUntil = timeOf(batch.pausedUntil);
  const times: number[] = [];
  if (pausedUntil > now) {
    // The paused line names the due time with its day; it changes at midnight and when the pause ends.
    times.push(pausedUntil);
    if (!Number.isNaN(due)) times.push(nextMidnight(now));
  } else if (now < due) {
    times.push(due);
    const left = due - now;
    if (left < HOUR_MS) times.push(due - (Math.ceil(left / 1_000) - 1) * 1_000);
    else times.push(due - HOUR_MS + 1, nextMidnight(now));
    if (!Number.isNaN(started)) {
      // The fill's step changes where the share crosses the next half step.
      const span = Math.max(1, due - started);
      const step = Math.round(Math.min(1, Math.max(0, (now - started) / span)) * FILL_STEPS);
      if (step < FILL_STEPS) times.push(Math.ceil(started + ((step + 0.5) / FILL_STEPS) * span));
    }
  }
  const later = times.filter((time) => time > now);
  return later.length === 0 ? null : Math.min(...later);
}

/** The toast after send now; null for a result the page does not know. */
export function sendNowOutcomeText(answer: SendNowAnswer): string | null {
  switch (answer.result) {
    case "sent":
      return texts.notify.sendNowSent;
    case "failed":
      return texts.notify.sendNowFailed;
    case "nothing":
      return texts.notify.sendNowNothing;
    case "notSent":
      return notSentText(answer.reason);
    default:
      return null;
  }
}
