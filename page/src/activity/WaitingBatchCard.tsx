import { memo, useId, useState } from "react";
import { PaperAirplaneIcon, PauseIcon } from "@heroicons/react/16/solid";
import type { WaitingBatch } from "../api/client";
import { hostFailureText, openSyncedFile, revealSyncedFile } from "../bridge/host";
import { baseName, FileRow, fileStatus, folderTrail, secondaryLine, toServerPath, type FileStatus } from "../status";
import { fillText, texts } from "../ui/texts";
import { FreshText } from "../ui/FreshText";
import { useClock, usePulse } from "../ui/pageClock";
import { batchFiles, cardValues, FILL_STEPS, nextCardChange } from "./waiting";

export interface ArrivingItem {
  path: string;
  status: FileStatus;
}

export interface WaitingBatchCardProps {
  batch: WaitingBatch | null | undefined;
  arriving?: readonly ArrivingItem[];
  showClient?: boolean;
  sending?: boolean;
  onSendNow: (batch: WaitingBatch) => void;
  onPause: (batch: WaitingBatch) => void;
  onExclude: (batch: WaitingBatch, fileId: string) => void;
  onDelete: (path: string) => void;
  onMessage: (text: string) => void;
  timeOf: (addedAt: string) => string;
}

/** The folders under the client, joined for a second line. */
const trailBelowClient = (path: string) => folderTrail(path).slice(1).join(" › ");

/** The button's paper plane while the batch goes, pulsing in step with the file marks. */
function PulsingPlane() {
  usePulse();
  return <PaperAirplaneIcon aria-hidden="true" width={14} height={14} className="status-pulse relative text-accent" />;
}

/**
 * The fill glides only over a jump of more than one step (the batch goes, a
 * pause ends, the window was hidden for a while). Its ordinary steps of about a
 * pixel snap: a transition on every step kept the web view drawing frames all the
 * time for a change that can hardly be seen.
 */
export function SendNowButton({ progress, fill = progress, going, onClick }: { progress: number; fill?: number; going: boolean; onClick: () => void }) {
  const [shown, setShown] = useState({ fill, glide: false });
  if (shown.fill !== fill) setShown({ fill, glide: Math.abs(fill - shown.fill) > 1.5 / FILL_STEPS });
  const glide = shown.fill !== fill ? false : shown.glide;
  return (
    <button
      type="button"
      disabled={going}
      onClick={onClick}
      className="relative inline-flex h-7 min-w-24 shrink-0 items-center justify-center gap-1.5 overflow-hidden rounded-md border border-line-strong bg-raised px-2.5 text-[12px] font-medium text-ink transition-colors duration-150 enabled:hover:bg-hover disabled:cursor-default"
    >
      <span
        aria-hidden="true"
        data-progress-fill=""
        className={`absolute inset-0 origin-left bg-tone-info-fg/20 ${glide ? "transition-transform duration-1000 ease-linear" : ""}`}
        style={{ transform: `scaleX(${fill})` }}
      />
      <span
        role="progressbar"
        aria-label={texts.waiting.progressLabel}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(progress * 100)}
        className="sr-only"
      />
      {going ? <PulsingPlane /> : <PaperAirplaneIcon aria-hidden="true" width={14} height={14} className="relative text-accent" />}
      <span className="relative">
        <FreshText text={going ? texts.waiting.sendingButton : texts.file.sendNow} />
      </span>
    </button>
  );
}

const NO_ARRIVING: readonly ArrivingItem[] = [];

interface CardRowsProps {
  batch: WaitingBatch | null | undefined;
  arriving: readonly ArrivingItem[];
  rowStatus: FileStatus["key"];
  going: boolean;
  onExclude: WaitingBatchCardProps["onExclude"];
  onDelete: WaitingBatchCardProps["onDelete"];
  onMessage: WaitingBatchCardProps["onMessage"];
  timeOf: WaitingBatchCardProps["timeOf"];
}

/**
 * The card's rows, drawn again only when what they show changes (the batch, the
 * arriving files, going or paused), not at each tick of the card's countdown: a
 * tick that rebuilt every row kept the web process collecting garbage all the time.
 */
const CardRows = memo(function CardRows({ batch, arriving, rowStatus, going, onExclude, onDelete, onMessage, timeOf }: CardRowsProps) {
  const files = batchFiles(batch);
  const status = fileStatus(rowStatus);
  // Paths from the host and from the web API differ in spelling; an arriving file already in the batch shows once.
  const inBatch = new Set(files.map((file) => toServerPath(String(file.path))));
  const extra = arriving.filter((item) => !inBatch.has(toServerPath(item.path)));
  const report = (action: Promise<unknown>) => void action.catch((failure: unknown) => onMessage(hostFailureText(failure)));
  return (
    <>
      {files.map((file) => {
        const path = String(file.path);
        return (
          <FileRow
            key={`f:${file.fileId}`}
            id={`waiting-${file.fileId}`}
            name={baseName(path)}
            secondary={secondaryLine([trailBelowClient(path), file.addedBy]) || undefined}
            status={status}
            time={typeof file.addedAt === "string" && file.addedAt !== "" ? timeOf(file.addedAt) : ""}
            selected={false}
            onOpen={() => report(openSyncedFile(path))}
            onReveal={() => report(revealSyncedFile(path))}
            onExclude={!going && batch ? () => onExclude(batch, file.fileId) : undefined}
            onDelete={!going ? () => onDelete(path) : undefined}
          />
        );
      })}
      {extra.map((item) => (
        <FileRow
          key={`a:${item.path}`}
          id={`waiting-${item.path}`}
          name={baseName(item.path)}
          secondary={trailBelowClient(item.path) || undefined}
          status={item.status}
          time=""
          selected={false}
          onOpen={() => report(openSyncedFile(item.path))}
          onReveal={() => report(revealSyncedFile(item.path))}
          onDelete={!going ? () => onDelete(item.path) : undefined}
        />
      ))}
    </>
  );
});

export function WaitingBatchCard({
  batch,
  arriving = NO_ARRIVING,
  showClient = false,
  sending = false,
  onSendNow,
  onPause,
  onExclude,
  onDelete,
  onMessage,
  timeOf,
}: WaitingBatchCardProps) {
  const now = useClock((time) => nextCardChange(batch, sending, time));
  const titleId = useId();
  const values = cardValues(batch, arriving.map((item) => item.path), sending, now);
  const title = showClient ? fillText(texts.waiting.titleClient, { client: values.client }) : texts.waiting.title;

  return (
    <section aria-labelledby={titleId} className="my-2 rounded-lg bg-tone-info-bg/60 pb-1" data-waiting-card="">
      <div className="flex min-h-11 items-center gap-2 px-3 py-1.5">
        <div className="min-w-0 flex-1">
          <h3 id={titleId} className="truncate text-[13px] font-semibold text-ink">
            {title}
          </h3>
          {/* As wide as its text, so that a tick redraws the text and not the header's width. */}
          <p className="tabular w-fit max-w-full truncate text-[12px] text-tone-info-fg">
            <FreshText text={values.statusLine} />
          </p>
        </div>
        {batch && !values.paused && !values.going ? (
          <button
            type="button"
            onClick={() => onPause(batch)}
            className="inline-flex h-7 shrink-0 items-center gap-1.5 rounded-md px-2 text-[12px] font-medium text-body hover:bg-hover hover:text-ink"
          >
            <PauseIcon aria-hidden="true" width={14} height={14} />
            {texts.waiting.pause}
          </button>
        ) : null}
        {batch ? <SendNowButton progress={values.progress} fill={values.fill} going={values.going} onClick={() => onSendNow(batch)} /> : null}
      </div>
      <CardRows
        batch={batch}
        arriving={arriving}
        rowStatus={values.rowStatus.key}
        going={values.going}
        onExclude={onExclude}
        onDelete={onDelete}
        onMessage={onMessage}
        timeOf={timeOf}
      />
    </section>
  );
}
