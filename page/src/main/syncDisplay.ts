import type { Overview } from "../bridge/records";
import { fillText, pluralText, texts } from "../ui/texts";

export type SyncIcon = "clock" | "pauseCircle" | "arrows" | "offline" | "warning" | "check";
export type SyncTone = "neutral" | "warning" | "danger" | "progress" | "brand";

export interface SyncDisplay {
  icon: SyncIcon;
  tone: SyncTone;
  word: string;
  hint: string | null;
}

/** How often the footer's clock moves on; the "checked" minutes may run this late. */
export const FOOTER_CLOCK_MS = 30_000;

/**
 * What the footer says about the synced folder, from the host's latest overview
 * (none before the first) and the footer's own clock.
 */
export function syncDisplay(overview: Overview | null, clock: number): SyncDisplay {
  const s = texts.sync;
  switch (overview?.state) {
    case undefined:
    case "starting":
      return { icon: "clock", tone: "neutral", word: s.starting, hint: null };
    case "notSetUp":
      return { icon: "clock", tone: "neutral", word: s.notSetUp, hint: null };
    case "paused":
      return { icon: "pauseCircle", tone: "neutral", word: s.paused, hint: s.pausedHint };
    case "connecting":
      return { icon: "arrows", tone: "neutral", word: s.connecting, hint: null };
    case "offline":
      return { icon: "offline", tone: "warning", word: s.offline, hint: s.offlineHint };
    case "problems":
      return {
        icon: "warning",
        tone: "danger",
        word: pluralText(overview.problems, s.problemsOne, s.problemsMany),
        hint: s.problemsHint,
      };
    case "syncing": {
      const remaining = overview.toDownload + overview.toUpload;
      return {
        icon: "arrows",
        tone: "progress",
        word: s.syncing,
        hint: remaining > 0 ? pluralText(remaining, s.remainingOne, s.remainingMany) : null,
      };
    }
    case "upToDate": {
      // A check stamped after the last tick gives a negative count, which reads as "now".
      const minutes = Math.floor((clock - overview.checkedAt) / 60_000);
      return {
        icon: "check",
        tone: "brand",
        word: s.upToDate,
        hint: minutes < 1 ? s.checkedNow : fillText(s.checkedAgo, { n: String(minutes) }),
      };
    }
  }
}

/** The file being transferred, shown on its own line only while syncing. */
export function currentFileLine(overview: Overview | null): string | null {
  return overview?.state === "syncing" && overview.currentFile ? overview.currentFile : null;
}

/** The pause control makes sense only once the engine runs a configured folder. */
export function showsPauseControl(overview: Overview | null): boolean {
  return overview !== null && overview.state !== "notSetUp" && overview.state !== "starting";
}
