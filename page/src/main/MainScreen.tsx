import { useCallback, useEffect, useRef, useState } from "react";
import { getClientMailSetting, type WaitingBatch } from "../api/client";
import { useWaitingBatches } from "../activity/useWaitingBatches";
import { useHostEvent, useListLoad, useOverview, usePolling, useSyncChangedReload, useWindowVisible } from "../bridge/hooks";
import { deleteSyncedFiles, hostFailureText, listFolder } from "../bridge/host";
import { readView, saveView, type SetupRecord, type View } from "../bridge/storage";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { ScreenBoundary } from "../ui/ScreenBoundary";
import { setWindowShown } from "../ui/pageClock";
import { texts } from "../ui/texts";
import { moveFiles } from "../dialogs/moveFlow";
import { deleteDoneText, deleteTitle } from "./deleteFlow";
import {
  ActivityView,
  FolderBrowser,
  MoveDialog,
  NotifyDialog,
  SendNowConfirm,
  SettingsView,
  type FileViewProps,
  type NotifyTarget,
  type PathsTarget,
} from "./slots";
import { Sidebar } from "./Sidebar";
import { UpdateBanner } from "./UpdateBanner";
import { useToast } from "./useToast";

export interface MainScreenProps {
  config: SetupRecord;
  onConfigChange: (record: SetupRecord) => void;
  onLoggedOut: () => void;
  onSessionExpired: () => void;
  onReconfigure: () => void;
}

/** The client list's poll, and the wait before a failed load is tried again. */
export const CLIENTS_POLL_MS = 30_000;
export const CLIENTS_RETRY_MS = 2_000;
export const CLIENT_MAIL_POLL_MS = 60_000;

const nothing = () => {};

/**
 * The window once signed in and set up: the sidebar, one view, and what the
 * views share (client folders, the client-mail setting, waiting batches, the
 * message line, the update banner and the dialogs that act on files).
 */
export function MainScreen({ config, onConfigChange, onLoggedOut, onSessionExpired, onReconfigure }: MainScreenProps) {
  const [view, setView] = useState<View>(() => readView() ?? { kind: "recents" });
  const { overview, checkedAt } = useOverview();
  const visible = useWindowVisible();
  // Clocks and animations stop while the window is hidden, and catch up when it shows again.
  useEffect(() => setWindowShown(visible), [visible]);
  useEffect(() => () => setWindowShown(true), []);
  const [toast, showToast] = useToast();
  const [updateReady, setUpdateReady] = useState(false);
  const [arrivals, setArrivals] = useState(0);
  const [deleteTarget, setDeleteTarget] = useState<PathsTarget | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [moveTarget, setMoveTarget] = useState<PathsTarget | null>(null);
  const [moving, setMoving] = useState(false);
  const [notifyTarget, setNotifyTarget] = useState<NotifyTarget | null>(null);
  // The four file dialogs share one slot: the view that opened the latest one gets the call.
  const afterAction = useRef<() => void>(nothing);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const sessionOptions = { onSessionExpired };
  const clientMail = useListLoad(getClientMailSetting, sessionOptions);
  const clients = useListLoad(() => listFolder(""));

  // A failed client-list load is tried again after a short wait, whether the window is
  // shown or not; every load first cancels the pending retry, so at most one is pending.
  const clientsRetry = useRef<number | undefined>(undefined);
  const reloadClients = clients.reload;
  const loadClients = useCallback(
    async function load(): Promise<void> {
      window.clearTimeout(clientsRetry.current);
      clientsRetry.current = undefined;
      const outcome = await reloadClients();
      if (outcome !== "failed" || !mounted.current) return;
      window.clearTimeout(clientsRetry.current);
      clientsRetry.current = window.setTimeout(() => void load(), CLIENTS_RETRY_MS);
    },
    [reloadClients],
  );
  useEffect(() => () => window.clearTimeout(clientsRetry.current), []);

  usePolling(clientMail.reload, CLIENT_MAIL_POLL_MS, visible);
  usePolling(loadClients, CLIENTS_POLL_MS, visible);
  useSyncChangedReload(loadClients, visible);
  const batches = useWaitingBatches({
    visible,
    arrivals,
    onSessionExpired,
    showToast,
    afterSendNow: () => afterAction.current(),
  });
  useHostEvent("update:ready", () => setUpdateReady(true));

  const showView = useCallback((next: View) => {
    setView(next);
    saveView(next);
  }, []);
  const toFolder = useCallback((path: string) => showView({ kind: "folder", path }), [showView]);
  const toActivity = useCallback(() => showView({ kind: "recents" }), [showView]);

  const onDelete = useCallback((target: PathsTarget, after: () => void) => {
    afterAction.current = after;
    setDeleteTarget(target);
  }, []);
  const onMove = useCallback((target: PathsTarget, after: () => void) => {
    afterAction.current = after;
    setMoveTarget(target);
  }, []);
  const onNotify = useCallback((target: NotifyTarget, after: () => void) => {
    afterAction.current = after;
    setNotifyTarget(target);
  }, []);
  const requestSendNow = batches.requestSendNow;
  const onSendNow = useCallback(
    (batch: WaitingBatch, after: () => void) => {
      if (requestSendNow(batch)) afterAction.current = after;
    },
    [requestSendNow],
  );

  // The move flow: the dialog stays open on a failure, and closes with the view's reload otherwise.
  const runMove = async (into: string) => {
    if (!moveTarget || moving) return;
    setMoving(true);
    const outcome = await moveFiles(moveTarget.paths, into);
    if (!mounted.current) return;
    setMoving(false);
    if (outcome.message === null) onSessionExpired();
    else showToast(outcome.message);
    if (!outcome.done) return;
    setMoveTarget(null);
    afterAction.current();
  };

  const deleteFiles = async () => {
    if (!deleteTarget || deleting) return;
    setDeleting(true);
    let message: string;
    try {
      message = deleteDoneText(await deleteSyncedFiles(deleteTarget.paths));
    } catch (failure) {
      message = hostFailureText(failure);
    }
    if (!mounted.current) return;
    showToast(message);
    setDeleting(false);
    setDeleteTarget(null);
    afterAction.current();
  };

  const shared: FileViewProps = {
    visible,
    clientMailEnabled: clientMail.value,
    onSessionExpired,
    onNotify,
    waiting: batches.waiting,
    sendingWorkspace: batches.sendingWorkspace,
    onSendNow,
    onPause: batches.pauseBatch,
    onExclude: batches.excludeFromBatch,
    onDelete,
  };
  const movePaths = moveTarget?.paths ?? null;

  return (
    <div className="grid h-full grid-cols-[232px_minmax(0,1fr)]" data-view={view.kind}>
      <Sidebar view={view} onNavigate={showView} overview={overview} checkedAt={checkedAt} clients={clients.value} />
      <main className="group/main relative flex min-h-0 min-w-0 flex-col bg-surface">
        {updateReady ? <UpdateBanner /> : null}
        <div className="min-h-0 flex-1">
          <ScreenBoundary key={view.kind} screen={viewName(view)} onBack={toActivity}>
            {renderView()}
          </ScreenBoundary>
        </div>
        {toast ? (
          // A full-width strip centres the message, so that its 80 % are of the whole main area.
          // It floats above everything in the view; while the folder browser's selection bar
          // stands at the same place (16 px from the bottom, 38 px high) it rises above the bar.
          <div
            data-toast=""
            className="pointer-events-none absolute inset-x-0 bottom-4 z-40 flex justify-center group-has-[[data-selection-bar]]/main:bottom-[62px]"
          >
            <div
              role="alert"
              className="overlay-shadow pointer-events-auto max-w-[80%] rounded-lg bg-raised px-4 py-2 text-[13px] text-ink"
            >
              {toast}
            </div>
          </div>
        ) : null}
      </main>
      <ConfirmDialog
        open={deleteTarget !== null}
        onClose={() => setDeleteTarget(null)}
        onConfirm={() => void deleteFiles()}
        title={deleteTarget ? deleteTitle(deleteTarget.paths) : ""}
        description={texts.delete.body}
        confirmLabel={texts.delete.confirm}
        cancelLabel={texts.common.cancel}
        variant="danger"
        loading={deleting}
      />
      <MoveDialog
        paths={movePaths}
        startAt={movePaths ? folderOf(movePaths[0]) : "/"}
        rootLabel={config.folderLabel}
        busy={moving}
        onClose={() => {
          if (!moving) setMoveTarget(null);
        }}
        onMove={(into) => void runMove(into)}
      />
      <NotifyDialog
        target={notifyTarget}
        onClose={() => setNotifyTarget(null)}
        onDone={(text) => {
          setNotifyTarget(null);
          showToast(text);
          afterAction.current();
        }}
        onSessionExpired={onSessionExpired}
      />
      <SendNowConfirm batches={batches} />
    </div>
  );

  function renderView() {
    switch (view.kind) {
      case "folder":
        return (
          <FolderBrowser
            {...shared}
            path={view.path}
            syncPaused={overview?.state === "paused"}
            rootLabel={config.folderLabel}
            onNavigate={toFolder}
            onMessage={showToast}
            onMove={onMove}
            onArrivals={setArrivals}
          />
        );
      case "settings":
        return (
          <SettingsView
            config={config}
            overview={overview}
            onConfigChange={onConfigChange}
            onLoggedOut={onLoggedOut}
            onSessionExpired={onSessionExpired}
            onReconfigure={onReconfigure}
            onError={showToast}
          />
        );
      default:
        return <ActivityView {...shared} onError={showToast} />;
    }
  }
}

function viewName(view: View): string {
  return view.kind === "folder" ? "FolderBrowser" : view.kind === "settings" ? "SettingsView" : "ActivityView";
}

/** The folder that holds a path: the text before its last "/", or the root. */
export function folderOf(path: string): string {
  const parent = path.slice(0, path.lastIndexOf("/"));
  return parent === "" ? "/" : parent;
}
