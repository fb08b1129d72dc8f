/*
 * The views and dialogs that the main screen places, with the props it hands
 * them.
 */
import type { WaitingBatch } from "../api/client";

export { SettingsView, type SettingsViewProps } from "../settings/SettingsView";

export type { PathsTarget } from "../browser/FolderBrowser";
import type { PathsTarget } from "../browser/FolderBrowser";

export { ActivityView, type ActivityViewProps } from "../activity/ActivityView";
export { SendNowConfirm } from "../activity/useWaitingBatches";
export { NotifyDialog, type NotifyTarget } from "../dialogs/NotifyDialog";
import type { NotifyTarget } from "../dialogs/NotifyDialog";

/** What the Activity view and the folder browser share. */
export interface FileViewProps {
  visible: boolean;
  /** The web API's client-mail setting; undefined until it first answered. */
  clientMailEnabled: boolean | undefined;
  onSessionExpired: () => void;
  onNotify: (target: NotifyTarget, after: () => void) => void;
  waiting: WaitingBatch[];
  sendingWorkspace: string | null;
  onSendNow: (batch: WaitingBatch, after: () => void) => void;
  onPause: (batch: WaitingBatch) => void;
  onExclude: (batch: WaitingBatch, fileId: string) => void;
  onDelete: (target: PathsTarget, after: () => void) => void;
}

export { FolderBrowser, type FolderBrowserProps } from "../browser/FolderBrowser";
export { MoveDialog, type MoveDialogProps } from "../dialogs/MoveDialog";
