import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { ClockIcon, FolderOpenIcon } from "@heroicons/react/24/outline";
import {
  getPathStatuses,
  listFileEvents,
  type FileEvent,
  type PathStatus,
  type WaitingBatch,
} from "../api/client";
import { usePolling, useListLoad, useSyncChangedReload } from "../bridge/hooks";
import { hostFailureText, openSyncFolder, openSyncedFile, revealSyncedFile } from "../bridge/host";
import type { NotifyTarget } from "../dialogs/NotifyDialog";
import { drawTime, FileRow, isListKey, useSendingMarks } from "../status";
import { Button, EmptyState, texts } from "../ui";
import { ActivitySkeleton } from "./ActivitySkeleton";
import { activityTime } from "./format";
import {
  ACTIVITY_FRESH_POLL_MS,
  ACTIVITY_PAGE_SIZE,
  ACTIVITY_POLL_MS,
  activityRowId,
  activityRows,
  activitySecondary,
  groupByDay,
  isFresh,
  pathStatusOf,
  rowStatus,
  statusRequestPaths,
  toStatusMap,
  type StatusMap,
} from "./rows";
import { ViewHeader } from "./ViewHeader";
import { WaitingBatchCard } from "./WaitingBatchCard";
import { waitingKey } from "./waiting";

export interface DeleteRequest {
  paths: string[];
}

export interface ActivityViewProps {
  visible: boolean;
  clientMailEnabled: boolean | null | undefined;
  onSessionExpired: () => void;
  onError: (text: string) => void;
  onNotify: (target: NotifyTarget, after: () => void) => void;
  waiting: readonly WaitingBatch[];
  sendingWorkspace: string | null | undefined;
  onSendNow: (batch: WaitingBatch, after: () => void) => void;
  onPause: (batch: WaitingBatch) => void;
  onExclude: (batch: WaitingBatch, fileId: string) => void;
  onDelete: (request: DeleteRequest, after: () => void) => void;
}

interface EventPage {
  events: FileEvent[];
  more: boolean;
}

const NO_STATUSES: StatusMap = new Map<string, PathStatus>();
/** Calls `load` whenever `value` differs from the one last seen; the first value loads nothing. */
function useLoadOnChange(value: unknown, load: () => void): void {
  const seen = useRef(value);
  useEffect(() => {
    if (Object.is(seen.current, value)) return;
    seen.current = value;
    load();
  }, [value, load]);
}

const NO_BATCHES: readonly WaitingBatch[] = [];
const isGone = (event: FileEvent) => event.action === "deleted";

export function ActivityView({
  visible,
  clientMailEnabled,
  onSessionExpired,
  onError,
  onNotify,
  waiting,
  sendingWorkspace,
  onSendNow,
  onPause,
  onExclude,
  onDelete,
}: ActivityViewProps) {
  useSendingMarks();
  const [pages, setPages] = useState(1);
  const [cursor, setCursor] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);

  const eventsLoad = useListLoad<EventPage>(
    async () => {
      const answer = await listFileEvents(1, ACTIVITY_PAGE_SIZE * pages);
      return { events: answer.items, more: answer.pagination.nextPage !== null };
    },
    { onSessionExpired },
  );
  // The paths of the events last put in place; the status load reads them when it starts.
  const statusPaths = useRef<string[]>([]);
  const statusesLoad = useListLoad<StatusMap>(async () => toStatusMap(await getPathStatuses(statusPaths.current)));

  const reloadEvents = eventsLoad.reload;
  const reloadStatuses = statusesLoad.reload;
  const loadActivity = useCallback(() => void reloadEvents(), [reloadEvents]);

  // Each list of events that is put in place asks for its statuses; their answers are kept apart
  // from the events', so a slow status answer never replaces a newer one either.
  const page = eventsLoad.value;
  useEffect(() => {
    if (!page) return;
    statusPaths.current = statusRequestPaths(page.events);
    void reloadStatuses();
  }, [page, reloadStatuses]);

  const events = page?.events;
  const statuses = statusesLoad.value ?? NO_STATUSES;
  const now = drawTime();
  const fresh = events ? isFresh(events, statuses, now) : false;

  // More pages start the cycle afresh: a load at once with the bigger page, the next a full interval later.
  usePolling(loadActivity, fresh ? ACTIVITY_FRESH_POLL_MS : ACTIVITY_POLL_MS, visible, pages);
  useSyncChangedReload(loadActivity, visible);

  // A change in the batches' files moves files between the cards and the list: that reads the
  // list again too, visible or not.
  useLoadOnChange(waitingKey(waiting), loadActivity);

  const shownBatches = clientMailEnabled === true ? waiting : NO_BATCHES;
  // Day labels are fixed when the events or the cards change, not at every tick.
  const rows = useMemo(() => (events ? activityRows(events, shownBatches, drawTime()) : []), [events, shownBatches]);
  const groups = useMemo(() => groupByDay(rows), [rows]);

  const report = (action: Promise<unknown>) => void action.catch((failure: unknown) => onError(hostFailureText(failure)));
  const open = (event: FileEvent) => report(openSyncedFile(event.filePath));
  const reveal = (event: FileEvent) => report(revealSyncedFile(event.filePath));
  const remove = (event: FileEvent) => onDelete({ paths: [event.filePath] }, loadActivity);

  const cursorIndex = rows.findIndex((row) => row.event.identifier === cursor);
  const cursorEvent = cursorIndex >= 0 ? rows[cursorIndex].event : null;

  const moveCursor = (index: number) => {
    const target = rows[index].event;
    setCursor(target.identifier);
    document.getElementById(activityRowId(target))?.scrollIntoView({ block: "nearest" });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (rows.length === 0 || !isListKey(event)) return;
    const command = event.metaKey || event.ctrlKey;
    if (event.key === "Escape") {
      setCursor(null);
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      // The cursor is the list's: a row that took the focus with a click hands it back.
      if (document.activeElement !== listRef.current) listRef.current?.focus({ preventScroll: true });
      if (cursorIndex < 0) moveCursor(0);
      else moveCursor(event.key === "ArrowDown" ? Math.min(rows.length - 1, cursorIndex + 1) : Math.max(0, cursorIndex - 1));
    } else if (event.key === "Delete" || (event.key === "Backspace" && command)) {
      event.preventDefault();
      if (cursorEvent && !isGone(cursorEvent)) remove(cursorEvent);
    } else if (event.key === "Enter") {
      if (cursorEvent && !isGone(cursorEvent)) open(cursorEvent);
    } else if ((event.key === "r" || event.key === "R") && command) {
      event.preventDefault();
      if (cursorEvent && !isGone(cursorEvent)) reveal(cursorEvent);
    }
  };

  const failed = eventsLoad.failure !== null;
  const activeId = cursorEvent ? activityRowId(cursorEvent) : undefined;

  return (
    <div className="flex h-full min-h-0 flex-col">
      <ViewHeader
        title={texts.recents.title}
        subtitle={texts.recents.retention}
        actions={
          <Button
            variant="secondary"
            size="sm"
            icon={<FolderOpenIcon aria-hidden="true" width={16} height={16} strokeWidth={1.5} />}
            onClick={() => report(openSyncFolder(null))}
          >
            {texts.nav.openFolder}
          </Button>
        }
      />
      {/* Contained in size and layout: a countdown's new text lays out the list alone. Without it
          WebKitGTK laid out the screen around the list again and redrew all of it at every tick. */}
      <div
        ref={listRef}
        role="listbox"
        aria-label={texts.recents.title}
        aria-activedescendant={activeId}
        tabIndex={0}
        onKeyDown={onKeyDown}
        onMouseDown={() => setCursor(null)}
        className="min-h-0 flex-1 overflow-y-auto px-3 pb-6 outline-none contain-strict"
      >
        {!events && !failed ? <ActivitySkeleton /> : null}
        {!events && failed ? (
          <EmptyState
            title={texts.recents.loadError}
            action={
              <Button variant="secondary" onClick={loadActivity}>
                {texts.common.retry}
              </Button>
            }
          />
        ) : null}
        {/* The cards come from the main screen's list: they show whether the events have loaded or not. */}
        {shownBatches.map((batch, i) => (
          <WaitingBatchCard
            key={`${batch.workspaceId}:${i}`}
            batch={batch}
            showClient
            sending={sendingWorkspace != null && sendingWorkspace === batch.workspaceId}
            timeOf={activityTime}
            onSendNow={(b) => onSendNow(b, loadActivity)}
            onDelete={(path) => onDelete({ paths: [path] }, loadActivity)}
            onPause={onPause}
            onExclude={onExclude}
            onMessage={onError}
          />
        ))}
        {events && rows.length === 0 && shownBatches.length === 0 ? (
          <EmptyState
            icon={<ClockIcon aria-hidden="true" width={32} height={32} strokeWidth={1.5} />}
            title={texts.recents.empty}
            description={texts.recents.emptyHint}
          />
        ) : null}
        {groups.map((group, g) => (
          <section key={`${g}:${group.day}`} aria-label={group.day}>
            <h2 className="sticky top-0 z-10 bg-surface/95 px-3 pt-4 pb-1.5 text-[12px] font-semibold text-muted backdrop-blur-sm">
              {group.day}
            </h2>
            {group.rows.map(({ event }) => {
              const pathStatus = pathStatusOf(event, statuses);
              const status = rowStatus(event, pathStatus, clientMailEnabled, now);
              const gone = isGone(event);
              const workspaceId = pathStatus?.workspaceId;
              return (
                <FileRow
                  key={event.identifier}
                  id={activityRowId(event)}
                  name={event.fileName}
                  secondary={activitySecondary(event)}
                  status={status}
                  time={activityTime(event.createdAt)}
                  selected={event.identifier === cursor}
                  inert={gone}
                  gone={gone}
                  onOpen={() => open(event)}
                  onReveal={() => reveal(event)}
                  onDelete={gone ? undefined : () => remove(event)}
                  onNotify={
                    status.canNotify && pathStatus && typeof workspaceId === "string" && workspaceId !== ""
                      ? () => onNotify({ workspaceId, fileId: pathStatus.fileId, fileName: event.fileName }, loadActivity)
                      : undefined
                  }
                />
              );
            })}
          </section>
        ))}
        {events && page?.more ? (
          <div className="flex justify-center py-4">
            <Button variant="ghost" size="sm" onClick={() => setPages((n) => n + 1)}>
              {texts.recents.loadMore}
            </Button>
          </div>
        ) : null}
      </div>
    </div>
  );
}
