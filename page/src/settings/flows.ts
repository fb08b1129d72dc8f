/**
 * What the settings view does, apart from drawing it: each flow waits for its
 * steps one by one, stops at the first failure and undoes nothing, so a failed
 * run can simply be tried again. The components hold only their own flags.
 */
import { isApiError, renameDevice } from "../api/client";
import {
  callHost,
  failureText,
  setUiBusy,
  stMyId,
  stRemoveFolder,
  stSetDeviceName,
  stSetFolderPath,
  stSetFolderPaused,
  uiLog,
} from "../bridge/host";
import { forgetSetup, saveSetup, type SetupRecord } from "../bridge/storage";
import { texts } from "../ui/texts";

/**
 * The text a failure shows to the user. Host commands and the HTTP fetch
 * service fail with plain texts meant to be shown; the web API's own failures
 * carry a message for people. Anything else (a JavaScript error, an answer that
 * could not be read, a storage that refused a write) carries a message for
 * developers, so the user reads the general text instead.
 */
export function shownFailure(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (isApiError(failure)) return failure.message;
  return texts.common.error;
}

/** A failure the screen does not show goes to the host's log, as an unhandled one would. */
export function logFailure(failure: unknown): void {
  void uiLog("error", `unhandled: ${failureText(failure)}`);
}

/** The patterns of the editor's text: one per line, trimmed, blank lines dropped, in order. */
export function ignorePatterns(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

/** The editor's text for the engine's patterns: one per line, no line feed after the last. */
export function ignoreText(patterns: readonly string[]): string {
  return patterns.join("\n");
}

/**
 * Renames this computer: the web API first (where people see the name), then
 * the engine, then the stored record. Returns the new record; nothing done is
 * undone when a later step fails.
 */
export async function renameComputer(record: SetupRecord, name: string): Promise<SetupRecord> {
  const myId = await stMyId();
  await renameDevice(myId, name);
  await stSetDeviceName(name);
  const next: SetupRecord = { ...record, deviceName: name };
  saveSetup(next);
  return next;
}

/**
 * Points the engine's folder at another place on the disk. The folder is
 * paused around the change so the engine does not act on a half-moved tree,
 * and the busy flag holds back an update install meanwhile; the flag is
 * cleared in every case. The files are not moved: the user moves them.
 *
 * After a failure of the path or the resume the folder stays paused, as the
 * status footer then shows; the stored record changes only after all three.
 */
export async function relocateFolder(record: SetupRecord, path: string): Promise<SetupRecord> {
  await setUiBusy(true);
  try {
    await stSetFolderPaused(record.folderId, true);
    await stSetFolderPath(record.folderId, path);
    await stSetFolderPaused(record.folderId, false);
    const next: SetupRecord = { ...record, path };
    saveSetup(next);
    return next;
  } finally {
    await setUiBusy(false);
  }
}

/**
 * Forgets this computer's setup so the wizard runs again. The engine's folder
 * entry goes first; when it cannot, the wizard's own folder step replaces it.
 * The server's device and this computer's name stay in the engine.
 */
export async function forgetComputer(record: SetupRecord): Promise<void> {
  try {
    await stRemoveFolder(record.folderId);
  } catch {
    // The wizard writes the folder entry again in any case.
  }
  forgetSetup();
}

/**
 * Asks the host to install an update now. When there is one, the host installs
 * it and restarts the application, so this never returns; an answer means
 * there was nothing to install.
 */
export async function updateNow(): Promise<void> {
  await callHost("update_now");
}
