import {
  ArrowPathIcon,
  CheckCircleIcon,
  ClockIcon,
  ExclamationTriangleIcon,
  PauseCircleIcon,
  PauseIcon,
  PlayIcon,
  SignalSlashIcon,
} from "@heroicons/react/20/solid";
import { useState, type ComponentType, type SVGProps } from "react";
import { useWatched, type Watched } from "../bridge/hooks";
import { syncTogglePause } from "../bridge/host";
import type { Overview } from "../bridge/records";
import { every, useClock } from "../ui/pageClock";
import { texts } from "../ui/texts";
import { currentFileLine, FOOTER_CLOCK_MS, showsPauseControl, syncDisplay, type SyncIcon, type SyncTone } from "./syncDisplay";

const ICONS: Record<SyncIcon, ComponentType<SVGProps<SVGSVGElement>>> = {
  clock: ClockIcon,
  pauseCircle: PauseCircleIcon,
  arrows: ArrowPathIcon,
  offline: SignalSlashIcon,
  warning: ExclamationTriangleIcon,
  check: CheckCircleIcon,
};

const TONES: Record<SyncTone, string> = {
  neutral: "text-tone-neutral-fg",
  warning: "text-tone-warning-fg",
  danger: "text-tone-danger-fg",
  progress: "text-tone-progress-fg",
  brand: "text-tone-brand-fg",
};

export interface StatusFooterProps {
  overview: Overview | null;
  /**
   * The latest overview's `checkedAt`, when it may be newer than the overview's own (the
   * main screen keeps one overview while only the time of the check changes); without it
   * the footer reads the overview's.
   */
  checkedAt?: Watched<number>;
}

const NO_CHECK: Watched<number> = { get: () => 0, subscribe: () => () => {} };

/** The foot of the sidebar: how the synced folder stands, and the pause or resume control. */
export function StatusFooter({ overview, checkedAt }: StatusFooterProps) {
  const clock = useFooterClock();
  const [toggling, setToggling] = useState(false);
  const latestCheck = useWatched(checkedAt ?? NO_CHECK);
  const display = syncDisplay(overview && checkedAt ? { ...overview, checkedAt: latestCheck } : overview, clock);
  const file = currentFileLine(overview);
  const Icon = ICONS[display.icon];
  const paused = overview?.state === "paused";

  // The text changes only when the host's next overview arrives; a failure goes to the page's
  // handler of unhandled rejections, which logs it.
  const toggle = () => {
    setToggling(true);
    void syncTogglePause().finally(() => setToggling(false));
  };

  return (
    <div className="flex shrink-0 items-start gap-2 border-t border-line py-3 pr-2.5 pl-4" data-sync-state={overview?.state ?? "none"}>
      <div role="status" aria-live="polite" className="min-w-0 flex-1">
        <p className={`flex items-center gap-2 text-[12px] leading-4 font-semibold ${TONES[display.tone]}`}>
          <Icon
            aria-hidden="true"
            className={`size-4 shrink-0 ${display.icon === "arrows" ? "animate-spin [animation-duration:1s] [animation-timing-function:linear]" : ""}`}
          />
          <span className="min-w-0 truncate" title={display.word} data-sync-word="">{display.word}</span>
        </p>
        {display.hint ? <p className="mt-0.5 truncate pl-6 text-[11px] leading-4 text-muted" title={display.hint} data-sync-hint="">{display.hint}</p> : null}
        {file ? (
          <p className="truncate pl-6 text-[11px] leading-4 text-muted" title={file} data-sync-file="">
            {file}
          </p>
        ) : null}
      </div>
      {showsPauseControl(overview) ? (
        <button
          type="button"
          onClick={toggle}
          disabled={toggling}
          title={paused ? texts.sync.resume : texts.sync.pause}
          aria-label={paused ? texts.sync.resume : texts.sync.pause}
          className="flex size-7 shrink-0 items-center justify-center rounded-md text-muted transition-colors hover:bg-hover hover:text-ink disabled:opacity-50"
        >
          {paused ? <PlayIcon aria-hidden="true" className="size-4" /> : <PauseIcon aria-hidden="true" className="size-4" />}
        </button>
      ) : null}
    </div>
  );
}

/** The time, taken when the footer is first drawn and again every 30 s while the window is shown. */
const useFooterClock = (): number => useClock(every(FOOTER_CLOCK_MS));
