/** The records the web API answers with, as the page reads them (checked in answers.ts). */
export interface MailStatus {
  key: string;
  timestamp: string;
}

export interface MailRecord {
  statuses: MailStatus[];
}

export interface FileEvent {
  identifier: string;
  /** "added", "modified" or "deleted". */
  action: string;
  filePath: string;
  fileName: string;
  fileId: string;
  workspaceId?: string | null;
  createdAt: string;
  actorName?: string | null;
  notifications?: MailRecord[] | null;
}

export interface FileEventPage {
  items: FileEvent[];
  /** null on the last page; any other value, absence (undefined) included, means more events exist. */
  pagination: { nextPage: unknown };
}

export interface PathNotification {
  /** "pending", "notified" or "not_notified"; any other value, or none, is read as null. */
  state?: string | null;
  reason?: string | null;
  backlog?: boolean | null;
}

export interface PathStatus {
  workspaceId?: string | null;
  fileId: string;
  notification?: PathNotification | null;
  addedAt?: string | null;
  addedBy?: string | null;
  emails?: MailRecord[] | null;
}

export interface WaitingFile {
  fileId: string;
  path: string;
  addedBy?: string | null;
  addedAt?: string | null;
}

export interface WaitingBatch {
  workspaceId: string;
  dueAt: string;
  startedAt: string;
  pausedUntil?: string | null;
  files: WaitingFile[];
}

export interface Recipient {
  name: string;
  email: string;
}
