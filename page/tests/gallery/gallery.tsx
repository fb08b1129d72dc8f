/*
 * A test-only page showing every common control in its states, for screenshots
 * and keyboard checks in Chromium. It is built separately (vite.gallery.config.ts)
 * and never part of the page the program ships.
 */
import { ArrowTopRightOnSquareIcon, FolderOpenIcon, TrashIcon } from "@heroicons/react/24/outline";
import { InboxIcon } from "@heroicons/react/24/outline";
import { StrictMode, useState, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { prepareDocument } from "../../src/bridge/startup";
import { Button, ConfirmDialog, EmptyState, Spinner, Switch, textInputClass, texts } from "../../src/ui";
import "./gallery.css";

const TONES = ["brand", "progress", "info", "warning", "danger", "neutral"] as const;
const TONE_CLASSES: Record<(typeof TONES)[number], string> = {
  brand: "bg-tone-brand-bg text-tone-brand-fg",
  progress: "bg-tone-progress-bg text-tone-progress-fg",
  info: "bg-tone-info-bg text-tone-info-fg",
  warning: "bg-tone-warning-bg text-tone-warning-fg",
  danger: "bg-tone-danger-bg text-tone-danger-fg",
  neutral: "bg-tone-neutral-bg text-tone-neutral-fg",
};
const TONE_LABELS: Record<(typeof TONES)[number], string> = {
  brand: texts.file.delivered,
  progress: texts.file.uploading,
  info: texts.file.scheduled,
  warning: texts.file.conflict,
  danger: texts.file.syncError,
  neutral: texts.file.synced,
};

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="border-b border-line py-3">
      <h2 className="mb-2 text-[11px] font-semibold tracking-wide text-muted uppercase">{title}</h2>
      <div className="flex flex-wrap items-center gap-2">{children}</div>
    </section>
  );
}

function Gallery() {
  const params = new URLSearchParams(window.location.search);
  const [dialog, setDialog] = useState(params.get("dialog") === "1");
  const [on, setOn] = useState(true);
  const icon = <FolderOpenIcon className="size-4" />;
  return (
    <div className="h-full overflow-auto bg-surface px-6 pb-6" data-gallery="">
      {(["primary", "secondary", "danger", "ghost"] as const).map((variant) => (
        <Section key={variant} title={variant}>
          <Button variant={variant} size="sm" data-testid={`${variant}-sm`}>{texts.common.save}</Button>
          <Button variant={variant} data-testid={`${variant}-md`}>{texts.common.next}</Button>
          <Button variant={variant} size="lg">{texts.login.submit}</Button>
          <Button variant={variant} icon={icon}>{texts.nav.openFolder}</Button>
          <Button variant={variant} loading icon={icon}>{texts.common.loading}</Button>
          <Button variant={variant} disabled icon={variant === "danger" ? <TrashIcon className="size-4" /> : icon}>
            {variant === "danger" ? texts.delete.confirm : texts.common.back}
          </Button>
        </Section>
      ))}
      <Section title="switch · spinner">
        <Switch checked={on} onChange={() => setOn(!on)} aria-label={texts.settings.launchOnLogin} />
        <Switch checked={false} aria-label="off" />
        <Switch checked disabled aria-label="on, disabled" />
        <Switch checked={false} disabled aria-label="off, disabled" />
        <Spinner />
        <Spinner className="size-7 text-accent" />
        <span className="status-pulse size-2.5 rounded-full bg-tone-progress-fg" data-testid="pulse" />
        <span className="tabular text-[12px] text-muted">12:05 · 00:42</span>
      </Section>
      <Section title="input">
        <div className="w-[220px]">
          <input className={textInputClass} placeholder={texts.login.emailPlaceholder} aria-label={texts.login.emailLabel} data-testid="input" />
        </div>
        <div className="w-[220px]">
          <input className={textInputClass} defaultValue="portàtil-anna" aria-label={texts.setup.deviceNameLabel} />
        </div>
        <div className="w-[220px]">
          <input className={textInputClass} disabled placeholder={texts.login.passwordPlaceholder} aria-label={texts.login.passwordLabel} />
        </div>
      </Section>
      <Section title="tones">
        {TONES.map((tone) => (
          <span key={tone} className={`rounded-md px-2 py-0.5 text-[12px] font-medium ${TONE_CLASSES[tone]}`}>
            {TONE_LABELS[tone]}
          </span>
        ))}
        <span className="rounded-md bg-selected px-2 py-0.5 text-[12px] text-ink">selected</span>
        <span className="rounded-md bg-hover px-2 py-0.5 text-[12px] text-body">hover</span>
        <span className="rounded-lg bg-raised px-3 py-1.5 text-[12px] text-ink overlay-shadow">{texts.update.ready}</span>
      </Section>
      <div className="flex gap-4">
        <div className="flex-1 rounded-lg border border-line">
          <EmptyState
            icon={<InboxIcon className="size-8" />}
            title={texts.folder.empty}
            description={texts.folder.emptyHint}
            action={<Button variant="secondary" size="sm">{texts.common.retry}</Button>}
          />
        </div>
        <div className="flex flex-1 flex-col items-start gap-2 rounded-lg border border-line p-4">
          <p className="text-[13px] leading-relaxed text-body">{texts.delete.body}</p>
          <Button variant="danger" icon={<ArrowTopRightOnSquareIcon className="size-4" />} onClick={() => setDialog(true)} data-testid="open-dialog">
            {texts.file.delete}
          </Button>
        </div>
      </div>
      <ConfirmDialog
        open={dialog}
        onClose={() => setDialog(false)}
        onConfirm={() => setDialog(false)}
        title="Vols eliminar «factura-0142.pdf»?"
        description={texts.delete.body}
        confirmLabel={texts.delete.confirm}
        cancelLabel={texts.common.cancel}
      />
    </div>
  );
}

prepareDocument("linux", false);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Gallery />
  </StrictMode>,
);
