export { clientOfPath, folderTrail, toServerPath, baseName, secondaryLine } from "./paths";
export {
  applySendingMark,
  deriveFileStatus,
  fileStatus,
  hasRecentMail,
  inTransferKeys,
  noBadgeKeys,
  rollUpRecipients,
  statusTable,
  type FileFacts,
  type FileStatus,
  type FileStatusKey,
  type LocalKind,
  type StatusTone,
} from "./status";
export { drawTime, holdSending, isMarkedSending, markSending, useSendingMarks } from "./marks";
export { FileTypeIcon, FolderGlyph, fileKind } from "./icons";
export { StatusBadge } from "./StatusBadge";
export { FileRow, RowIconButton, fileRowLabel, type FileRowProps } from "./FileRow";
