import { useEffect, useState } from "react";
import { ChevronRightIcon, FolderIcon } from "@heroicons/react/16/solid";
import { listFolder } from "../bridge/host";
import { clientOfPath } from "../status";
import { Button } from "../ui/Button";
import { Modal } from "../ui/Modal";
import { fillText, texts } from "../ui/texts";

export interface MoveDialogProps {
  /** The files to move, exactly as the listing gave them; null while closed. */
  paths: readonly string[] | null;
  /** The folder the dialog opens in: that of the first file. */
  startAt: string;
  rootLabel: string;
  /** The move runs: nothing can be dismissed or confirmed again. */
  busy: boolean;
  onClose: () => void;
  /** Confirms the folder now shown as the destination. */
  onMove: (into: string) => void;
}

interface Folder {
  name: string;
  path: string;
}

/** The folder parts of a path, empty ones dropped. */
const partsOf = (path: string) => path.split("/").filter((part) => part !== "");
/** The text before the last "/"; for the root that is the empty text. */
const parentText = (path: string) => path.slice(0, path.lastIndexOf("/"));

/** Every file already lies in the folder shown. */
export function inSameFolder(paths: readonly string[], current: string): boolean {
  const here = current === "/" ? "" : current;
  return paths.length > 0 && paths.every((path) => parentText(path) === here);
}

/** What the note under the list says for the folder shown. */
export function moveNote(paths: readonly string[], current: string): string {
  if (inSameFolder(paths, current)) return texts.move.sameFolder;
  const destination = partsOf(current)[0];
  const source = paths.length > 0 ? clientOfPath(paths[0]) : undefined;
  if (destination !== undefined && destination !== source) return fillText(texts.move.otherClient, { client: destination });
  return "";
}

const crumbClass = "truncate rounded px-1 hover:bg-hover hover:text-ink";

export function MoveDialog({ paths, startAt, rootLabel, busy, onClose, onMove }: MoveDialogProps) {
  const open = paths !== null;
  const [current, setCurrent] = useState(startAt);
  const [folders, setFolders] = useState<Folder[] | "loading">("loading");
  const [opened, setOpened] = useState({ paths, startAt });

  // Every opening (a new request, or a new start folder) starts over in the files' own folder.
  if (opened.paths !== paths || opened.startAt !== startAt) {
    setOpened({ paths, startAt });
    setCurrent(startAt);
    setFolders("loading");
  }

  const go = (path: string) => {
    if (path === current) return;
    setCurrent(path);
    setFolders("loading");
  };

  useEffect(() => {
    if (!open) return;
    // Only the answer for the folder still shown, in a dialog still open, is applied.
    let live = true;
    listFolder(current).then(
      (entries) => {
        if (live) setFolders(entries.filter((e) => e.isDir && !e.incoming).map(({ name, path }) => ({ name, path })));
      },
      () => {
        if (live) setFolders([]);
      },
    );
    return () => {
      live = false;
    };
  }, [open, current, paths]);

  const list = paths ?? [];
  const parts = partsOf(current);
  const note = open ? moveNote(list, current) : "";
  const blocked = current === "/" || inSameFolder(list, current);

  return (
    <Modal
      open={open}
      onClose={onClose}
      title={list.length === 1 ? texts.move.titleOne : texts.move.title}
      dismissDisabled={busy}
      footer={
        <>
          <Button variant="secondary" onClick={onClose} disabled={busy}>
            {texts.common.cancel}
          </Button>
          <Button variant="primary" loading={busy} disabled={blocked} onClick={() => onMove(current)}>
            {texts.move.here}
          </Button>
        </>
      }
    >
      <nav aria-label={texts.move.title} className="mb-2 flex flex-wrap items-center gap-0.5 text-[13px] text-muted">
        <button type="button" className={crumbClass} onClick={() => go("/")}>
          {rootLabel}
        </button>
        {parts.map((part, i) => {
          const last = i === parts.length - 1;
          return (
            <span key={`${i}:${part}`} className="flex min-w-0 items-center gap-0.5">
              <ChevronRightIcon aria-hidden="true" className="size-4 shrink-0 text-faint" />
              <button
                type="button"
                aria-current={last ? "location" : undefined}
                className={last ? `${crumbClass} font-semibold text-ink` : crumbClass}
                onClick={() => go("/" + parts.slice(0, i + 1).join("/"))}
              >
                {part}
              </button>
            </span>
          );
        })}
      </nav>
      <div
        role="listbox"
        aria-label={texts.move.title}
        className="h-64 overflow-y-auto rounded-md border border-line py-1"
      >
        {folders === "loading" || folders.length === 0 ? (
          <p className="px-3 py-2 text-[13px] text-muted">
            {folders === "loading" ? texts.common.loading : texts.move.empty}
          </p>
        ) : (
          folders.map((folder) => (
            <button
              key={folder.path}
              type="button"
              role="option"
              aria-selected={false}
              onClick={() => go(folder.path)}
              className="flex h-8 w-full items-center gap-2.5 px-3 text-left hover:bg-hover"
            >
              <FolderIcon aria-hidden="true" className="size-4 shrink-0 text-muted" />
              <span className="min-w-0 flex-1 truncate text-[13px] text-ink">{folder.name}</span>
              <ChevronRightIcon aria-hidden="true" className="size-4 shrink-0 text-faint" />
            </button>
          ))
        )}
      </div>
      <p className="mt-2 min-h-[18px] text-[12px] text-muted">{note}</p>
    </Modal>
  );
}
