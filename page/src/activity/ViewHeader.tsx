import type { ReactNode } from "react";
import { dragRegion, notDragRegion } from "../host/dragRegion";

export interface ViewHeaderProps {
  title: string;
  subtitle?: string;
  actions?: ReactNode;
}

/** The header of the main window's views; everything but the actions moves the window. */
export function ViewHeader({ title, subtitle, actions }: ViewHeaderProps) {
  return (
    <header className="flex h-[52px] shrink-0 items-center gap-3 border-b border-line px-5" {...dragRegion}>
      <div className="min-w-0 flex-1">
        <h1 className="truncate text-[15px] font-semibold text-ink">{title}</h1>
        {subtitle ? <p className="truncate text-[12px] text-muted">{subtitle}</p> : null}
      </div>
      {actions ? (
        <div className="flex shrink-0 items-center gap-2" {...notDragRegion}>
          {actions}
        </div>
      ) : null}
    </header>
  );
}
