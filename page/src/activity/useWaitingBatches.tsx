import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import {
  excludeFromWaitingBatch,
  listWaitingBatches,
  pauseWaitingBatch,
  SessionExpiredError,
  sendWaitingNow,
  type WaitingBatch,
} from "../api/client";
import { useListLoad, usePolling, useSyncChangedReload } from "../bridge/hooks";
import { drawTime, holdSending, markSending } from "../status";
import { ConfirmDialog, pluralText, texts } from "../ui";
import { nextIntervalChange, WAITING_REPEAT_MS, waitingInterval } from "../main/waiting";
import { batchFiles, sendNowOutcomeText, waitingFileIds } from "./waiting";

export interface WaitingBatchesOptions {
  /** The window is visible: polls and change reloads run only then. */
  visible: boolean;
  /** Arriving files that the folder browser last reported; they make the list poll fastest. */
  arrivals: number;
  onSessionExpired: () => void;
  showToast: (text: string) => void;
  /** Runs when a send now has ended: the main screen's one after-dialog slot. */
  afterSendNow?: () => void;
}

export interface WaitingBatches {
  /** The last list the web API gave, empty before the first. */
  waiting: WaitingBatch[];
  /** The workspace whose send now runs, or null. */
  sendingWorkspace: string | null;
  /** The batch whose send-now confirmation is open, or null. */
  sendNowBatch: WaitingBatch | null;
  sendingNow: boolean;
  /** A card's send now: opens the confirmation; false while a send runs, when nothing opens. */
  requestSendNow: (batch: WaitingBatch) => boolean;
  cancelSendNow: () => void;
  confirmSendNow: () => Promise<void>;
  pauseBatch: (batch: WaitingBatch) => Promise<void>;
  excludeFromBatch: (batch: WaitingBatch, fileId: string) => Promise<void>;
  reload: () => void;
}

const NO_BATCHES: WaitingBatch[] = [];

/**
 * The main screen's share of the waiting batches: the list, kept fresh while the
 * window is visible, and the three actions on a batch. Files that leave the list
 * are marked as being sent for a moment, so their rows do not flash back to an
 * older state before the web API reports the mail.
 */
export function useWaitingBatches({ visible, arrivals, onSessionExpired, showToast, afterSendNow }: WaitingBatchesOptions): WaitingBatches {
  // Files that left the list get their marks in the same update that puts the new list in place,
  // so their rows never show, for one drawing, the state they had before the batch.
  const lastIds = useRef<ReadonlySet<string>>(new Set());
  const load = useListLoad(listWaitingBatches, {
    onSessionExpired,
    onApplied: (items) => {
      const ids = new Set(waitingFileIds(items));
      markSending([...lastIds.current].filter((id) => !ids.has(id)));
      lastIds.current = ids;
    },
  });
  const waiting = load.value ?? NO_BATCHES;
  const reloadList = load.reload;
  const lastStart = useRef(Number.NEGATIVE_INFINITY);
  const reload = useCallback(() => {
    lastStart.current = Date.now();
    void reloadList();
  }, [reloadList]);
  // A poll that comes right after another load (a restart of the cycle at the moment of a slow
  // poll, or one caused by that load's own answer) would only ask for the same list again.
  const pollLoad = useCallback(() => {
    if (Date.now() - lastStart.current >= WAITING_REPEAT_MS) reload();
  }, [reload]);


  // The interval follows the clock too: a batch coming within the close watch between two slow
  // polls switches it at that moment, through one timer for that moment alone.
  const [, wake] = useReducer((n: number) => n + 1, 0);
  const now = drawTime();
  const changeAt = visible ? nextIntervalChange(waiting, arrivals, now) : null;
  useEffect(() => {
    if (changeAt === null) return;
    const timer = window.setTimeout(wake, Math.max(0, changeAt - Date.now()));
    return () => window.clearTimeout(timer);
  }, [changeAt]);
  usePolling(pollLoad, waitingInterval(waiting, arrivals, now), visible);
  useSyncChangedReload(reload, visible);

  const [sendNowBatch, setSendNowBatch] = useState<WaitingBatch | null>(null);
  const [sendingWorkspace, setSendingWorkspace] = useState<string | null>(null);
  const [sendingNow, setSendingNow] = useState(false);
  const running = useRef(false);

  const requestSendNow = useCallback((batch: WaitingBatch) => {
    if (running.current) return false;
    setSendNowBatch(batch);
    return true;
  }, []);

  const cancelSendNow = useCallback(() => {
    if (running.current) return;
    setSendNowBatch(null);
  }, []);

  const confirmSendNow = async () => {
    const batch = sendNowBatch;
    if (!batch || running.current) return;
    running.current = true;
    setSendingNow(true);
    setSendingWorkspace(batch.workspaceId);
    const release = holdSending(batchFiles(batch).map((file) => file.fileId));
    try {
      const text = sendNowOutcomeText(await sendWaitingNow(batch.workspaceId));
      if (text !== null) showToast(text);
    } catch (failure) {
      if (failure instanceof SessionExpiredError) onSessionExpired();
      else showToast(texts.notify.sendNowFailed);
    } finally {
      release();
      setSendingWorkspace(null);
      setSendingNow(false);
      setSendNowBatch(null);
      running.current = false;
      afterSendNow?.();
      reload();
    }
  };

  /** One call on a batch, its toast, then the list read again; an expired session ends it there. */
  const batchAction = async (call: () => Promise<void>, done: string | null, failed: string) => {
    try {
      await call();
      if (done !== null) showToast(done);
    } catch (failure) {
      if (failure instanceof SessionExpiredError) {
        onSessionExpired();
        return;
      }
      showToast(failed);
    }
    reload();
  };

  const pauseBatch = (batch: WaitingBatch) =>
    batchAction(() => pauseWaitingBatch(batch.workspaceId), null, texts.waiting.pauseFailed);

  const excludeFromBatch = (batch: WaitingBatch, fileId: string) =>
    batchAction(() => excludeFromWaitingBatch(batch.workspaceId, [fileId]), texts.waiting.excluded, texts.waiting.excludeFailed);

  return {
    waiting,
    sendingWorkspace,
    sendNowBatch,
    sendingNow,
    requestSendNow,
    cancelSendNow,
    confirmSendNow,
    pauseBatch,
    excludeFromBatch,
    reload,
  };
}

/** The send-now confirmation; the one confirmation of the page in the primary style. */
export function SendNowConfirm({ batches }: { batches: WaitingBatches }) {
  const batch = batches.sendNowBatch;
  const count = batchFiles(batch).length;
  return (
    <ConfirmDialog
      open={!!batch}
      onClose={batches.cancelSendNow}
      onConfirm={() => void batches.confirmSendNow()}
      title={texts.notify.sendNowTitle}
      description={pluralText(count, texts.notify.sendNowBodyOne, texts.notify.sendNowBodyMany)}
      confirmLabel={texts.file.sendNow}
      cancelLabel={texts.common.cancel}
      variant="primary"
      loading={batches.sendingNow}
    />
  );
}
