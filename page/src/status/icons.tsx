import type { ComponentType, SVGProps } from "react";
import {
  ArchiveBoxIcon,
  DocumentIcon,
  DocumentTextIcon,
  PhotoIcon,
  TableCellsIcon,
} from "@heroicons/react/24/outline";
import { FolderIcon as FolderSolid24 } from "@heroicons/react/24/solid";
import {
  ArrowDownTrayIcon,
  ArrowUpTrayIcon,
  BellSlashIcon,
  CheckCircleIcon,
  CheckIcon,
  ClockIcon,
  DocumentDuplicateIcon,
  ExclamationCircleIcon,
  ExclamationTriangleIcon,
  EyeSlashIcon,
  FolderIcon,
  PaperAirplaneIcon,
  PauseCircleIcon,
  PencilIcon,
  TrashIcon,
} from "@heroicons/react/16/solid";
import type { FileStatusKey } from "./status";

export type Icon = ComponentType<SVGProps<SVGSVGElement> & { title?: string }>;

/** The solid 16-unit icon of each status key. */
export const statusIcons: Readonly<Record<FileStatusKey, Icon>> = {
  syncError: ExclamationTriangleIcon,
  conflict: DocumentDuplicateIcon,
  noticeError: ExclamationCircleIcon,
  notNotified: BellSlashIcon,
  noClient: FolderIcon,
  downloading: ArrowDownTrayIcon,
  uploading: ArrowUpTrayIcon,
  queued: ClockIcon,
  waitingUpload: ClockIcon,
  scheduled: ClockIcon,
  held: PauseCircleIcon,
  syncPaused: PauseCircleIcon,
  sending: PaperAirplaneIcon,
  sent: CheckCircleIcon,
  delivered: CheckCircleIcon,
  mailOff: BellSlashIcon,
  backlog: BellSlashIcon,
  synced: CheckIcon,
  modified: PencilIcon,
  deleted: TrashIcon,
  ignored: EyeSlashIcon,
};

export type FileKind = "text" | "picture" | "table" | "archive" | "blank";

const KINDS: readonly (readonly [FileKind, readonly string[]])[] = [
  ["text", ["pdf", "txt", "rtf", "doc", "docx", "odt", "pages", "xml"]],
  ["picture", ["jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "tif", "tiff", "bmp"]],
  ["table", ["xls", "xlsx", "xlsm", "csv", "ods", "numbers"]],
  ["archive", ["zip", "rar", "7z", "tar", "gz"]],
];

/** Which icon a file name takes: the first row whose extensions hold the name's ending. */
export function fileKind(name: string): FileKind {
  const lower = name.toLowerCase();
  for (const [kind, extensions] of KINDS) {
    if (extensions.some((ext) => lower.endsWith("." + ext))) return kind;
  }
  return "blank";
}

const KIND_ICONS: Readonly<Record<FileKind, Icon>> = {
  text: DocumentTextIcon,
  picture: PhotoIcon,
  table: TableCellsIcon,
  archive: ArchiveBoxIcon,
  blank: DocumentIcon,
};

export function FileTypeIcon({ name, size = 18 }: { name: string; size?: number }) {
  const Glyph = KIND_ICONS[fileKind(name)];
  return <Glyph aria-hidden="true" data-file-kind={fileKind(name)} width={size} height={size} strokeWidth={1.5} />;
}

export function FolderGlyph({ size = 18 }: { size?: number }) {
  return <FolderSolid24 aria-hidden="true" width={size} height={size} />;
}
