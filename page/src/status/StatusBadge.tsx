import { useState } from "react";
import { statusIcons } from "./icons";
import { inTransferKeys, noBadgeKeys, statusTable, type FileStatus, type StatusTone } from "./status";

/** The period of the pulse; every pulsing badge starts at the same phase of it. */
export const PULSE_PERIOD_MS = 1_600;

const TONE_TEXT: Readonly<Record<StatusTone, string>> = {
  brand: "text-tone-brand-fg",
  progress: "text-tone-progress-fg",
  info: "text-tone-info-fg",
  warning: "text-tone-warning-fg",
  danger: "text-tone-danger-fg",
  neutral: "text-tone-neutral-fg",
};

export const toneTextClass = (tone: StatusTone): string => TONE_TEXT[tone];

/**
 * The delay that puts a pulse, whenever it starts, in the one phase that every
 * pulsing mark shares: they rise and fall together, and the web view draws
 * their steps in the same frames. Fixed when the caller is created.
 */
export function usePulseDelay(): string {
  const [delay] = useState(() => `${-(Date.now() % PULSE_PERIOD_MS)}ms`);
  return delay;
}

/** A pulsing disc whose phase is fixed when it is created, so that badges shown at different times rise and fall together. */
function PulsingDisc({ status }: { status: FileStatus }) {
  return <Disc status={status} pulse delay={usePulseDelay()} />;
}

function Disc({ status, pulse = false, delay }: { status: FileStatus; pulse?: boolean; delay?: string }) {
  const Glyph = statusIcons[status.key];
  const word = statusTable[status.key].word;
  return (
    <span
      role="img"
      aria-label={word}
      title={word}
      data-status={status.key}
      className={`absolute -right-1.5 -bottom-1 flex size-3.5 items-center justify-center rounded-full bg-surface ${TONE_TEXT[status.tone]} ${pulse ? "status-pulse" : ""}`}
      style={pulse ? { animationDelay: delay } : undefined}
    >
      <Glyph aria-hidden="true" width={14} height={14} />
    </span>
  );
}

export function StatusBadge({ status }: { status: FileStatus | null | undefined }) {
  if (!status || noBadgeKeys.has(status.key)) return null;
  // A new disc for every key: besides restarting the pulse in phase, it spares the web view from
  // recolouring an icon in place, which Chromium was seen to leave painted in the old tone.
  if (inTransferKeys.has(status.key)) return <PulsingDisc key={status.key} status={status} />;
  return <Disc key={status.key} status={status} />;
}
