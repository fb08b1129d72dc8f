import { usePulse } from "../ui/pageClock";
import { statusIcons } from "./icons";
import { inTransferKeys, noBadgeKeys, statusTable, type FileStatus, type StatusTone } from "./status";

const TONE_TEXT: Readonly<Record<StatusTone, string>> = {
  brand: "text-tone-brand-fg",
  progress: "text-tone-progress-fg",
  info: "text-tone-info-fg",
  warning: "text-tone-warning-fg",
  danger: "text-tone-danger-fg",
  neutral: "text-tone-neutral-fg",
};

export const toneTextClass = (tone: StatusTone): string => TONE_TEXT[tone];

/** A disc that pulses with every other in-progress mark on screen. */
function PulsingDisc({ status }: { status: FileStatus }) {
  usePulse();
  return <Disc status={status} pulse />;
}

function Disc({ status, pulse = false }: { status: FileStatus; pulse?: boolean }) {
  const Glyph = statusIcons[status.key];
  const word = statusTable[status.key].word;
  return (
    <span
      role="img"
      aria-label={word}
      title={word}
      data-status={status.key}
      className={`absolute -right-1.5 -bottom-1 flex size-3.5 items-center justify-center rounded-full bg-surface ${TONE_TEXT[status.tone]} ${pulse ? "status-pulse" : ""}`}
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
