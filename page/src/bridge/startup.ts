/**
 * What happens before and right after the first screen: the document attributes
 * the stylesheet reads, forwarding of the page's own failures to the host's log,
 * and the engine check that runs each time a signed-in user reaches the main
 * screen.
 */
import type { ServerIdentity } from "../api/client";
import { failureText, stAddServerDevice, stEnsureRunning, stFolderStatus, uiLog } from "./host";
import { isRecord } from "./records";
import type { SetupRecord } from "./storage";

export type Os = "macos" | "windows" | "linux";

export function detectOs(userAgent: string): Os {
  if (userAgent.includes("Mac")) return "macos";
  if (userAgent.includes("Windows")) return "windows";
  return "linux";
}

/** First Windows build whose window material can show through the page. */
const WINDOWS_EFFECTS_BUILD = 22000;

/** Whether the window's translucent material shows through: always on macOS, never on Linux, on recent Windows builds. */
export function effectsEnabled(os: Os, osVersion: string | null | undefined): boolean {
  if (os === "macos") return true;
  if (os === "linux") return false;
  if (typeof osVersion !== "string") return false;
  const third = osVersion.split(".")[2] ?? "0";
  if (!/^\s*\d+\s*$/.test(third)) return false;
  return Number(third) >= WINDOWS_EFFECTS_BUILD;
}

/** Written once, before the first screen is drawn; never changed during a run. */
export function prepareDocument(os: Os, effects: boolean): void {
  const root = document.documentElement;
  root.dataset.os = os;
  root.dataset.effects = effects ? "on" : "off";
}

/** Uncaught errors and unhandled rejections go to the host's log at level "error"; the page keeps running. */
export function installErrorForwarding(target: Window = window): () => void {
  const onError = (event: ErrorEvent) => {
    void uiLog("error", `${event.message} @ ${event.filename}:${event.lineno}`);
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    void uiLog("error", `unhandled: ${failureText(event.reason)}`);
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}

export type StartupResult = "ok" | "folderMissing";

export interface StartupDeps {
  getServerIdentity: () => Promise<ServerIdentity>;
}

/**
 * Makes sure the engine runs, still knows the synced folder, and has the
 * server's current addresses. Only a folder the engine no longer knows (a 404)
 * changes anything for the caller; every other failure is logged or ignored so
 * the main screen stays.
 */
export async function startupCheck(record: SetupRecord, deps: StartupDeps): Promise<StartupResult> {
  try {
    await stEnsureRunning();
  } catch (failure) {
    void uiLog("warn", `syncthing did not start: ${failureText(failure)}`);
    return "ok";
  }

  try {
    await stFolderStatus(record.folderId);
  } catch (failure) {
    if (failureText(failure).includes("404")) {
      void uiLog("warn", `syncthing has no folder ${record.folderId}; setting up again`);
      return "folderMissing";
    }
  }

  try {
    const identity: unknown = await deps.getServerIdentity();
    if (isRecord(identity) && identity.deviceId === record.serverDeviceId) {
      const addresses = Array.isArray(identity.addresses) ? identity.addresses : [];
      await stAddServerDevice(record.serverDeviceId, addresses);
    }
  } catch {
    // The addresses are refreshed again at the next start; nothing to tell the user.
  }
  return "ok";
}
