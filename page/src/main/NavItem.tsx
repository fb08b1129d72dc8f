import type { ReactNode } from "react";

export interface NavItemProps {
  active: boolean;
  icon: ReactNode;
  label: string;
  trailing?: ReactNode;
  onClick: () => void;
}

/** One row of the sidebar: an icon, a label cut with an ellipsis, and an optional mark at the end. */
export function NavItem({ active, icon, label, trailing, onClick }: NavItemProps) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? "page" : undefined}
      title={label}
      className={`group flex h-[30px] w-full items-center gap-2.5 rounded-md px-2.5 text-left text-[13px] transition-colors ${
        active ? "bg-selected font-medium text-ink" : "text-body hover:bg-hover hover:text-ink"
      }`}
    >
      <span className={`flex size-4 shrink-0 items-center justify-center ${active ? "text-accent" : "text-muted"}`}>{icon}</span>
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {trailing}
    </button>
  );
}
