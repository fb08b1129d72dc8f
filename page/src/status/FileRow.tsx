import type { KeyboardEvent, MouseEvent, ReactNode, SyntheticEvent } from "react";
import { ArrowTopRightOnSquareIcon, FolderOpenIcon, MinusCircleIcon, TrashIcon } from "@heroicons/react/24/outline";
import { PaperAirplaneIcon } from "@heroicons/react/16/solid";
import { texts } from "../ui/texts";
import { FileTypeIcon, FolderGlyph } from "./icons";
import { StatusBadge } from "./StatusBadge";
import { statusTable, type FileStatus } from "./status";

export interface FileRowProps {
  id: string;
  name: string;
  secondary?: string;
  isDir?: boolean;
  status: FileStatus | null | undefined;
  time: string;
  selected: boolean;
  inert?: boolean;
  gone?: boolean;
  selectKey?: string;
  onSelect?: (event: MouseEvent<HTMLDivElement>) => void;
  onOpen: () => void;
  onReveal?: () => void;
  onNotify?: () => void;
  onDelete?: () => void;
  onExclude?: () => void;
}

/** The row's accessible name: the name, then the status's word when there is one (also "Al dia", which has no badge). */
export function fileRowLabel(name: string, status: FileStatus | null | undefined): string {
  return status ? `${name}, ${statusTable[status.key].word}` : name;
}

// A button inside the row acts alone: neither the row's click nor its double click sees it. Its
// keys travel on (the lists around leave keys from buttons alone, see `isListKey`).
const own = (event: SyntheticEvent) => event.stopPropagation();

/**
 * Whether a key reached a list from the list itself or from one of its rows. A
 * list's key map acts only then: a button inside the list (a notice's, a card's,
 * a row's) handles its own keys.
 */
export function isListKey(event: KeyboardEvent<HTMLElement>): boolean {
  const target = event.target;
  return target === event.currentTarget || (target instanceof Element && target.getAttribute("role") === "option");
}

export function RowIconButton({ label, onClick, icon }: { label: string; onClick: () => void; icon: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={(event) => {
        own(event);
        onClick();
      }}
      onDoubleClick={own}
      className="flex size-7 items-center justify-center rounded-md text-muted hover:bg-hover hover:text-ink"
    >
      {icon}
    </button>
  );
}

const ICON = { width: 16, height: 16, "aria-hidden": true, strokeWidth: 1.5 } as const;

export function FileRow({
  id,
  name,
  secondary,
  isDir = false,
  status,
  time,
  selected,
  inert = false,
  gone = false,
  selectKey,
  onSelect,
  onOpen,
  onReveal,
  onNotify,
  onDelete,
  onExclude,
}: FileRowProps) {
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    // Only while the row itself has the focus; the list around it must not act on the same key again.
    if (event.key !== "Enter" || event.target !== event.currentTarget) return;
    event.stopPropagation();
    event.preventDefault();
    if (!inert) onOpen();
  };
  const nameClass = gone ? "text-muted line-through" : inert ? "text-muted" : "text-ink";
  return (
    <div
      id={id}
      role="option"
      aria-selected={selected}
      aria-label={fileRowLabel(name, status)}
      data-select-key={selectKey}
      tabIndex={-1}
      onClick={onSelect}
      onDoubleClick={() => {
        if (!inert) onOpen();
      }}
      onKeyDown={onKeyDown}
      className={`group grid h-[46px] grid-cols-[22px_minmax(0,1fr)_auto_72px] items-center gap-3 rounded-md px-3 outline-none ${
        selected ? "bg-selected" : "hover:bg-hover"
      }`}
    >
      <span className={`relative flex size-[18px] ${inert ? "text-faint" : "text-muted"}`}>
        {isDir ? <FolderGlyph /> : <FileTypeIcon name={name} />}
        <StatusBadge status={status} />
      </span>
      <span className="min-w-0">
        <span className={`block truncate text-[13px] font-medium ${nameClass}`}>{name}</span>
        {secondary ? <span className="block truncate text-[12px] text-muted">{secondary}</span> : null}
      </span>
      <span className="flex items-center justify-end gap-1">
        {onNotify ? (
          <button
            type="button"
            onClick={(event) => {
              own(event);
              onNotify();
            }}
            onDoubleClick={own}
            className="mr-1 inline-flex h-7 items-center gap-1.5 rounded-md border border-line-strong bg-raised px-2.5 text-[12px] font-medium text-ink hover:bg-hover"
          >
            <PaperAirplaneIcon aria-hidden="true" width={14} height={14} className="text-accent" />
            {texts.file.notifyAgain}
          </button>
        ) : null}
        <span data-row-actions="" className="hidden items-center gap-0.5 group-hover:flex">
          {!inert && !isDir ? (
            <RowIconButton label={texts.file.open} onClick={onOpen} icon={<ArrowTopRightOnSquareIcon {...ICON} />} />
          ) : null}
          {!inert && onReveal ? (
            <RowIconButton label={texts.file.reveal} onClick={onReveal} icon={<FolderOpenIcon {...ICON} />} />
          ) : null}
          {onExclude ? (
            <RowIconButton label={texts.file.exclude} onClick={onExclude} icon={<MinusCircleIcon {...ICON} />} />
          ) : null}
          {!inert && onDelete ? (
            <RowIconButton label={texts.file.delete} onClick={onDelete} icon={<TrashIcon {...ICON} />} />
          ) : null}
        </span>
      </span>
      <span className="tabular text-right text-[12px] text-muted">{time}</span>
    </div>
  );
}
