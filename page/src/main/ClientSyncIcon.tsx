import { ArrowPathIcon, ExclamationTriangleIcon } from "@heroicons/react/20/solid";
import type { Entry } from "../bridge/records";
import { texts } from "../ui/texts";
import { clientSyncMark } from "./sidebarModel";

const MARKS = {
  problem: { Icon: ExclamationTriangleIcon, label: texts.file.syncError, className: "text-tone-danger-fg" },
  busy: { Icon: ArrowPathIcon, label: texts.sync.syncing, className: "animate-spin text-tone-progress-fg [animation-duration:1s]" },
} as const;

/** The mark at the end of a client entry: a problem below the folder, or files on their way. */
export function ClientSyncIcon({ entry }: { entry: Entry }) {
  const mark = clientSyncMark(entry);
  if (!mark) return null;
  const { Icon, label, className } = MARKS[mark];
  return <Icon role="img" aria-hidden={false} aria-label={label} data-client-mark={mark} className={`size-3.5 shrink-0 ${className}`} />;
}
