import { ArrowPathIcon, ExclamationTriangleIcon } from "@heroicons/react/20/solid";
import type { Entry } from "../bridge/records";
import { texts } from "../ui/texts";
import { clientSyncMark } from "./sidebarModel";

/** The mark at the end of a client entry: a problem below the folder, or files on their way. */
export function ClientSyncIcon({ entry }: { entry: Entry }) {
  const mark = clientSyncMark(entry);
  if (mark === "problem") {
    return (
      <ExclamationTriangleIcon
        role="img"
        aria-hidden={false}
        aria-label={texts.file.syncError}
        data-client-mark="problem"
        className="size-3.5 shrink-0 text-tone-danger-fg"
      />
    );
  }
  if (mark === "busy") {
    return (
      <ArrowPathIcon
        role="img"
        aria-hidden={false}
        aria-label={texts.sync.syncing}
        data-client-mark="busy"
        className="size-3.5 shrink-0 animate-spin text-tone-progress-fg [animation-duration:1s]"
      />
    );
  }
  return null;
}
