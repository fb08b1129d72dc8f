import type { ReactNode } from "react";

/** The settings text fields (device name, ignore patterns) without their text size: the accent border replaces the focus ring. */
export const settingsFieldBase =
  "w-full rounded-md border border-line-strong bg-surface px-2.5 py-1.5 text-ink placeholder:text-faint focus:border-accent focus:outline-none disabled:opacity-60";

export const settingsFieldClass = `${settingsFieldBase} text-[13px]`;

/** The card that groups rows: a hairline around, hairlines between, content clipped to the corners. */
export const settingsCardClass = "divide-y divide-line overflow-hidden rounded-lg border border-line bg-raised";

export interface SettingsSectionProps {
  title: string;
  children: ReactNode;
}

export function SettingsSection({ title, children }: SettingsSectionProps) {
  return (
    <section aria-label={title}>
      <h2 className="mb-1.5 px-1 text-[12px] font-semibold text-muted">{title}</h2>
      <div className={settingsCardClass}>{children}</div>
    </section>
  );
}

export interface SettingsRowProps {
  label: string;
  /** One line under the label, cut with an ellipsis, whole in the tooltip; empty shows nothing. */
  value?: string | null;
  /** A wrapping line in the brand tone under the value; empty shows nothing. */
  note?: string | null;
  children?: ReactNode;
}

export function SettingsRow({ label, value, note, children }: SettingsRowProps) {
  return (
    <div className="flex min-h-12 items-center gap-4 px-4 py-2.5" data-settings-row={label}>
      <div className="min-w-0 flex-1">
        <p className="truncate text-[13px] text-ink">{label}</p>
        {value ? (
          <p className="truncate text-[12px] text-muted" title={value} data-row-value="">
            {value}
          </p>
        ) : null}
        {note ? (
          <p className="text-[12px] text-tone-brand-fg" data-row-note="">
            {note}
          </p>
        ) : null}
      </div>
      {children ? <div className="flex shrink-0 items-center">{children}</div> : null}
    </div>
  );
}
