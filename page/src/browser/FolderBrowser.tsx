import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import {
  ArrowDownTrayIcon,
  ArrowRightIcon,
  ChevronRightIcon,
  FolderIcon,
  PauseCircleIcon,
  TrashIcon,
  XMarkIcon,
} from "@heroicons/react/20/solid";
import { getPathStatuses, SessionExpiredError, type PathStatus, type WaitingBatch } from "../api/client";
import { usePolling, useSyncChangedReload } from "../bridge/hooks";
import {
  hostFailureText,
  listFolder,
  openSyncedFile,
  openSyncFolder,
  revealSyncedFile,
  syncTogglePause,
} from "../bridge/host";
import type { Entry } from "../bridge/records";
import { dragRegion } from "../host/dragRegion";
import { WaitingBatchCard } from "../activity/WaitingBatchCard";
import { FileRow, isListKey, isMarkedSending, useSendingMarks, drawTime } from "../status";
import { Button } from "../ui/Button";
import { EmptyState } from "../ui/EmptyState";
import { fillText, pluralText, texts } from "../ui/texts";
import type { NotifyTarget } from "../dialogs/NotifyDialog";
import { useFileDrops } from "./drops";
import {
  arrivingFiles,
  clientBatch,
  entryElementId,
  folderRows,
  formatWhen,
  pollInterval,
  rowLines,
  statusPaths,
  type FolderFacts,
  type FolderRow,
} from "./rows";
import { useListSelection } from "./useListSelection";
import { useRowWindow, ROW_HEIGHT } from "./rowWindow";

/** Paths that a file dialog acts on. */
export interface PathsTarget {
  paths: string[];
}

export interface FolderBrowserProps {
  /** The shown folder in server form: "/" for the root. */
  path: string;
  rootLabel: string;
  syncPaused: boolean;
  visible: boolean;
  /** The web API's client-mail setting; undefined until it first answered. */
  clientMailEnabled: boolean | undefined;
  waiting: WaitingBatch[];
  sendingWorkspace: string | null;
  onNavigate: (path: string) => void;
  onSessionExpired: () => void;
  onMessage: (text: string) => void;
  onDelete: (target: PathsTarget, after: () => void) => void;
  onMove: (target: PathsTarget, after: () => void) => void;
  onNotify: (target: NotifyTarget, after: () => void) => void;
  onSendNow: (batch: WaitingBatch, after: () => void) => void;
  onPause: (batch: WaitingBatch) => void;
  onExclude: (batch: WaitingBatch, fileId: string) => void;
  onArrivals: (count: number) => void;
}

const segmentsOf = (path: string) => path.split("/").filter((part) => part !== "");
const EMPTY_STATUSES: ReadonlyMap<string, PathStatus> = new Map();

const NOTHING_SEEN: ReadonlyMap<string, number> = new Map();

/**
 * One folder of the synced tree. What the view holds about a folder (listing,
 * statuses, first-seen times, selection) starts afresh when another folder is
 * shown, but the browser and its list stay: moving by keyboard keeps the focus.
 */
export function FolderBrowser({
  path,
  rootLabel,
  syncPaused,
  visible,
  clientMailEnabled,
  waiting,
  sendingWorkspace,
  onNavigate,
  onSessionExpired,
  onMessage,
  onDelete,
  onMove,
  onNotify,
  onSendNow,
  onPause,
  onExclude,
  onArrivals,
}: FolderBrowserProps) {
  const segments = useMemo(() => segmentsOf(path), [path]);
  const folderName = segments.length > 0 ? segments[segments.length - 1] : rootLabel;
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [statuses, setStatuses] = useState<ReadonlyMap<string, PathStatus>>(EMPTY_STATUSES);
  const [loadFailed, setLoadFailed] = useState(false);
  const [firstSeen, setFirstSeen] = useState<ReadonlyMap<string, number>>(NOTHING_SEEN);
  const [dragOver, setDragOver] = useState(false);
  // Another folder: its own listing starts from nothing, in the same drawing that shows its path.
  const [shownPath, setShownPath] = useState(path);
  if (shownPath !== path) {
    setShownPath(path);
    setEntries(null);
    setStatuses(EMPTY_STATUSES);
    setLoadFailed(false);
    setFirstSeen(NOTHING_SEEN);
  }
  // Answers are applied only while their folder is still the one shown. The paths of the last
  // listing belong to the folder too: the first listing of a folder has none to compare with.
  const shown = useRef(path);
  const previous = useRef<ReadonlySet<string> | null>(null);
  useLayoutEffect(() => {
    if (shown.current !== path) previous.current = null;
    shown.current = path;
  });
  const listRef = useRef<HTMLDivElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const mounted = useRef(true);
  // Loads overlap; an answer never replaces what a load started later has put in place.
  const order = useRef({ started: 0, listed: 0, statused: 0 });
  const latest = useRef({ onSessionExpired });
  useLayoutEffect(() => {
    latest.current = { onSessionExpired };
  });
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const marks = useSendingMarks();

  const loadFolder = useCallback(async () => {
    const ticket = ++order.current.started;
    let answer: Entry[];
    const current = () => mounted.current && shown.current === path;
    try {
      answer = await listFolder(path);
    } catch {
      if (current() && ticket > order.current.listed) setLoadFailed(true);
      return;
    }
    if (!current() || ticket < order.current.listed) return;
    order.current.listed = ticket;
    const before = previous.current;
    if (before) setFirstSeen((seen) => firstSeenTimes(answer, before, seen, Date.now()));
    previous.current = new Set(answer.map((e) => e.path));
    setEntries(answer);
    setLoadFailed(false);

    const paths = statusPaths(answer);
    if (paths.length === 0) {
      order.current.statused = ticket;
      setStatuses(EMPTY_STATUSES);
      return;
    }
    try {
      const items = await getPathStatuses(paths);
      if (!current() || ticket < order.current.statused) return;
      order.current.statused = ticket;
      setStatuses(items);
    } catch (failure) {
      if (failure instanceof SessionExpiredError && mounted.current) latest.current.onSessionExpired();
    }
  }, [path]);

  const batch = useMemo(() => clientBatch(waiting, path, clientMailEnabled), [waiting, path, clientMailEnabled]);
  const facts: FolderFacts | null = useMemo(
    () => (entries ? { path, entries, statuses, clientMailEnabled, syncPaused, batch, firstSeen } : null),
    [path, entries, statuses, clientMailEnabled, syncPaused, batch, firstSeen],
  );
  const arriving = useMemo(() => (facts ? arrivingFiles(facts, drawTime()) : []), [facts]);
  const rows = useMemo(() => {
    if (!facts) return [];
    const arrivingPaths = new Set(arriving.map((item) => item.path));
    return folderRows(facts, arrivingPaths, isMarkedSending, drawTime());
    // The sending marks change what a row shows without changing its facts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [facts, arriving, marks]);
  const keys = useMemo(() => rows.filter((row) => !row.entry.incoming).map((row) => row.entry.path), [rows]);
  const selection = useListSelection(keys, listRef);
  const selectedFiles = useMemo(
    () => rows.filter((row) => !row.entry.isDir && selection.selected.has(row.entry.path)).map((row) => row.entry.path),
    [rows, selection.selected],
  );

  // Refresh: polls while the window shows, faster while files arrive or mail goes out, and after engine changes.
  const interval = useMemo(() => pollInterval(arriving.length, rows, statuses, drawTime()), [arriving.length, rows, statuses]);
  usePolling(loadFolder, interval, visible, path);
  useSyncChangedReload(loadFolder, visible);

  // Another folder starts with nothing selected, at the top of its list.
  const clearSelection = selection.clear;
  useEffect(() => {
    clearSelection();
    if (listRef.current) listRef.current.scrollTop = 0;
  }, [path, clearSelection]);

  // The batch of this client changing its files means files left the list or joined it. The first
  // comparison in a folder only records the value: the folder's own first load is under way.
  const batchKey = batch ? batch.files.map((file) => file.fileId).join(",") : "";
  const lastBatchKey = useRef<{ folder: string; key: string } | null>(null);
  useEffect(() => {
    const last = lastBatchKey.current;
    if (last !== null && last.folder === path && last.key !== batchKey) void loadFolder();
    lastBatchKey.current = { folder: path, key: batchKey };
  }, [batchKey, loadFolder, path]);

  const arrivalsReport = useRef(onArrivals);
  useLayoutEffect(() => {
    arrivalsReport.current = onArrivals;
  });
  useEffect(() => {
    arrivalsReport.current(arriving.length);
  }, [arriving.length]);
  useEffect(() => () => arrivalsReport.current(0), []);

  useFileDrops({
    into: path,
    folderName,
    onDragOver: setDragOver,
    onMessage,
    onImported: loadFolder,
  });

  const report = useCallback(
    (action: Promise<unknown>) => void action.catch((failure: unknown) => onMessage(hostFailureText(failure))),
    [onMessage],
  );
  const openItem = (entry: Entry) => {
    if (entry.isDir) onNavigate(entry.path);
    else report(openSyncedFile(entry.path));
  };
  const rowOf = (key: string) => rows.find((row) => row.entry.path === key);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (!isListKey(event)) return;
    const mod = event.metaKey || event.ctrlKey;
    const key = event.key;
    if (key === "Escape") {
      selection.clear();
    } else if (key === "ArrowDown" || key === "ArrowUp") {
      event.preventDefault();
      const moved = selection.step(key === "ArrowDown" ? 1 : -1, event.shiftKey);
      if (moved !== null) scrollRowIntoView(moved);
    } else if (mod && (key === "a" || key === "A")) {
      event.preventDefault();
      selection.selectAll();
    } else if (key === "Delete" || (key === "Backspace" && mod)) {
      event.preventDefault();
      if (selectedFiles.length > 0) onDelete({ paths: selectedFiles }, loadFolder);
    } else if (key === "Backspace") {
      if (segments.length > 0) onNavigate("/" + segments.slice(0, -1).join("/"));
    } else if (key === "Enter") {
      const row = selection.selected.size === 1 ? rowOf([...selection.selected][0]) : undefined;
      if (row) openItem(row.entry);
    } else if (mod && (key === "r" || key === "R")) {
      const row = selection.selected.size === 1 ? rowOf([...selection.selected][0]) : undefined;
      if (row) {
        event.preventDefault();
        report(revealSyncedFile(row.entry.path));
      }
    }
  };

  const windowed = useRowWindow(listRef, rowsRef, rows.length, selection.marquee);
  const scrollRowIntoView = (key: string) => windowed.reveal(rows.findIndex((row) => row.entry.path === key));

  // The active item must name a row that is drawn: a long folder draws only the rows in view.
  const cursor = selection.cursorKey;
  const cursorIndex = cursor === null ? -1 : rows.findIndex((row) => row.entry.path === cursor);
  const activeId = cursorIndex >= windowed.from && cursorIndex < windowed.to ? entryElementId(rows[cursorIndex].entry.path) : undefined;
  const showCard = batch !== null || arriving.length > 0;
  const barShown = selectedFiles.length > 0;

  return (
    <div className="relative flex h-full min-h-0 flex-col" data-folder-browser="">
      <header {...dragRegion} className="flex h-[52px] shrink-0 items-center gap-3 border-b border-line px-5">
        <nav aria-label={folderName} className="flex min-w-0 flex-1 items-center gap-1 text-[15px]">
          {segments.length === 0 ? (
            <span aria-current="page" className="truncate font-semibold text-ink">
              {rootLabel}
            </span>
          ) : (
            <button
              type="button"
              onClick={() => onNavigate("/")}
              className="truncate rounded px-1 text-muted hover:bg-hover hover:text-ink"
            >
              {rootLabel}
            </button>
          )}
          {segments.map((segment, i) => {
            const last = i === segments.length - 1;
            return (
              <span key={`${i}:${segment}`} className="flex min-w-0 items-center gap-1">
                <ChevronRightIcon aria-hidden="true" className="size-4 shrink-0 text-faint" />
                {last ? (
                  <span aria-current="page" className="truncate font-semibold text-ink">
                    {segment}
                  </span>
                ) : (
                  <button
                    type="button"
                    onClick={() => onNavigate("/" + segments.slice(0, i + 1).join("/"))}
                    className="truncate rounded px-1 text-muted hover:bg-hover hover:text-ink"
                  >
                    {segment}
                  </button>
                )}
              </span>
            );
          })}
          {entries ? (
            <span className="ml-2 shrink-0 text-[12px] text-muted" data-entry-count="">
              {pluralText(entries.length, texts.folder.itemsOne, texts.folder.items)}
            </span>
          ) : null}
        </nav>
        <Button
          variant="secondary"
          size="sm"
          icon={<FolderIcon aria-hidden="true" className="size-4" />}
          onClick={() => report(openSyncFolder(path))}
        >
          {texts.nav.openFolder}
        </Button>
      </header>

      <div
        ref={listRef}
        role="listbox"
        aria-multiselectable="true"
        aria-label={folderName}
        aria-activedescendant={activeId}
        tabIndex={0}
        onKeyDown={onKeyDown}
        onMouseDown={selection.onMouseDown}
        onScroll={windowed.onScroll}
        className={`relative min-h-0 flex-1 select-none overflow-y-auto px-3 pt-2 outline-none contain-strict ${barShown ? "pb-16" : "pb-2"}`}
      >
        {selection.marquee ? (
          <div
            aria-hidden="true"
            data-marquee=""
            className="pointer-events-none absolute z-10 rounded-sm border border-accent/70 bg-accent/10"
            style={selection.marquee}
          />
        ) : null}
        {!entries && !loadFailed ? <FolderSkeleton /> : null}
        {!entries && loadFailed ? (
          <EmptyState
            title={texts.folder.loadError}
            action={
              <Button variant="secondary" onClick={() => void loadFolder()}>
                {texts.common.retry}
              </Button>
            }
          />
        ) : null}
        {syncPaused ? (
          <div className="mt-2 mb-1 flex items-center gap-3 rounded-lg bg-tone-warning-bg px-3 py-2">
            <PauseCircleIcon aria-hidden="true" className="size-4 shrink-0 text-tone-warning-fg" />
            <p className="min-w-0 flex-1 text-[12px] text-ink">{texts.folder.syncPaused}</p>
            <Button variant="secondary" size="sm" onClick={() => report(syncTogglePause())}>
              {texts.sync.resume}
            </Button>
          </div>
        ) : null}
        {showCard ? (
          <WaitingBatchCard
            batch={batch}
            arriving={arriving}
            sending={batch !== null && sendingWorkspace === batch.workspaceId}
            onSendNow={(b) => onSendNow(b, loadFolder)}
            onPause={onPause}
            onExclude={onExclude}
            onDelete={(p) => onDelete({ paths: [p] }, loadFolder)}
            onMessage={onMessage}
            timeOf={(addedAt) => formatWhen(Date.parse(addedAt))}
          />
        ) : null}
        {entries && entries.length === 0 && !batch ? (
          <EmptyState
            icon={<ArrowDownTrayIcon aria-hidden="true" className="size-8" />}
            title={texts.folder.empty}
            description={texts.folder.emptyHint}
          />
        ) : null}
        <div ref={rowsRef} data-rows="">
          {windowed.from > 0 ? <div aria-hidden="true" style={{ height: windowed.from * ROW_HEIGHT }} /> : null}
          {rows.slice(windowed.from, windowed.to).map((row) => (
            <Row
              key={row.entry.path}
              row={row}
              selected={selection.selected.has(row.entry.path)}
              onSelect={selection.click}
              onOpen={openItem}
              onReveal={(p) => report(revealSyncedFile(p))}
              onDelete={(p) => onDelete({ paths: [p] }, loadFolder)}
              onNotify={(target) => onNotify(target, loadFolder)}
            />
          ))}
          {windowed.to < rows.length ? (
            <div aria-hidden="true" style={{ height: (rows.length - windowed.to) * ROW_HEIGHT }} />
          ) : null}
        </div>
      </div>

      {barShown ? (
        <div
          role="toolbar"
          data-selection-bar=""
          aria-label={selectionCount(selectedFiles.length)}
          className="overlay-shadow absolute bottom-4 left-1/2 z-20 flex -translate-x-1/2 items-center gap-1 rounded-lg border border-line-strong bg-raised py-1 pr-1 pl-3.5"
        >
          <span className="mr-2 text-[13px] font-medium whitespace-nowrap text-ink">{selectionCount(selectedFiles.length)}</span>
          <Button
            variant="ghost"
            size="sm"
            icon={<ArrowRightIcon aria-hidden="true" className="size-4" />}
            onClick={() => onMove({ paths: selectedFiles }, loadFolder)}
          >
            {texts.selection.move}
          </Button>
          <Button
            variant="ghost"
            size="sm"
            className="hover:text-tone-danger-fg"
            icon={<TrashIcon aria-hidden="true" className="size-4" />}
            onClick={() => onDelete({ paths: selectedFiles }, loadFolder)}
          >
            {texts.selection.delete}
          </Button>
          <button
            type="button"
            aria-label={texts.selection.clear}
            title={texts.selection.clear}
            onClick={selection.clear}
            className="ml-0.5 flex size-7 items-center justify-center rounded-md text-muted hover:bg-hover hover:text-ink"
          >
            <XMarkIcon aria-hidden="true" className="size-4" />
          </button>
        </div>
      ) : null}

      {dragOver ? (
        <div
          data-drop-notice=""
          className="pointer-events-none absolute inset-x-2 top-[60px] bottom-2 z-30 flex flex-col items-center justify-center gap-2 rounded-xl border-2 border-dashed border-accent bg-tone-brand-bg/80 backdrop-blur-sm"
        >
          <ArrowDownTrayIcon aria-hidden="true" className="size-5 text-tone-brand-fg" />
          <p className="text-[14px] font-semibold text-tone-brand-fg">{fillText(texts.folder.dropHere, { name: folderName })}</p>
        </div>
      ) : null}
    </div>
  );
}

/**
 * First-seen times after a listing: a file absent from the previous listing is
 * seen now (also one that left and came back), one still listed keeps its time,
 * and files no longer listed are forgotten. The same map when nothing changed.
 */
export function firstSeenTimes(
  answer: readonly Entry[],
  before: ReadonlySet<string>,
  seen: ReadonlyMap<string, number>,
  now: number,
): ReadonlyMap<string, number> {
  const next = new Map<string, number>();
  for (const entry of answer) {
    if (entry.isDir) continue;
    const at = before.has(entry.path) ? seen.get(entry.path) : now;
    if (at !== undefined) next.set(entry.path, at);
  }
  const same = next.size === seen.size && [...next].every(([path, at]) => seen.get(path) === at);
  return same ? seen : next;
}

const selectionCount = (n: number) => pluralText(n, texts.selection.countOne, texts.selection.countMany);

interface RowProps {
  row: FolderRow;
  selected: boolean;
  onSelect: (key: string, event: { metaKey: boolean; ctrlKey: boolean; shiftKey: boolean }) => void;
  onOpen: (entry: Entry) => void;
  onReveal: (path: string) => void;
  onDelete: (path: string) => void;
  onNotify: (target: NonNullable<FolderRow["notifyTarget"]>) => void;
}

function Row({ row, selected, onSelect, onOpen, onReveal, onDelete, onNotify }: RowProps) {
  const { entry, status, notifyTarget } = row;
  const { secondary, time } = rowLines(row, drawTime());
  const path = entry.path;
  const inert = entry.incoming;
  return (
    <FileRow
      id={entryElementId(path)}
      name={entry.name}
      isDir={entry.isDir}
      secondary={secondary || undefined}
      status={status}
      time={time}
      selected={selected}
      selectKey={inert ? undefined : path}
      onSelect={inert ? undefined : (event) => onSelect(path, event)}
      inert={inert}
      onOpen={() => onOpen(entry)}
      onReveal={() => onReveal(path)}
      onDelete={entry.isDir ? undefined : () => onDelete(path)}
      onNotify={notifyTarget ? () => onNotify(notifyTarget) : undefined}
    />
  );
}

const SKELETON_ROWS = Array.from({ length: 9 }, (_, i) => 30 + ((i * 23) % 40));

export function FolderSkeleton() {
  return (
    <div aria-hidden="true" data-skeleton="">
      {SKELETON_ROWS.map((width, i) => (
        <div key={i} className="flex h-[46px] items-center gap-3">
          <div className="size-[18px] shrink-0 rounded bg-hover" />
          <div className="h-3 rounded bg-hover" style={{ width: `${width}%` }} />
        </div>
      ))}
    </div>
  );
}
