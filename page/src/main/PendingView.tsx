import { dragRegion } from "../host/dragRegion";

export interface PendingViewProps {
  title: string;
}

/**
 * Holds the place of a view that this build does not have yet: its header and
 * nothing below, rather than content that would look real and is not.
 */
export function PendingView({ title }: PendingViewProps) {
  return (
    <section className="flex h-full min-h-0 flex-col" data-pending-view="">
      <header className="flex h-[52px] shrink-0 items-center border-b border-line px-5" {...dragRegion}>
        <h1 className="truncate text-[15px] font-semibold text-ink">{title}</h1>
      </header>
      <div className="min-h-0 flex-1" />
    </section>
  );
}
