import type { SetupRecord } from "../bridge/storage";
import { texts } from "../ui/texts";

export interface MainShellProps {
  config: SetupRecord;
  onConfigChange: (record: SetupRecord) => void;
  onLoggedOut: () => void;
  onSessionExpired: () => void;
  onReconfigure: () => void;
}

/** The main window: sidebar and views. Holds the place of the full shell. */
export function MainShell(_props: MainShellProps) {
  return (
    <div className="flex h-full">
      <nav aria-label="Korvanel Sync" className="sidebar-surface w-[232px] shrink-0 px-4 pt-[52px]">
        <p className="text-[13px] font-semibold text-ink">{texts.appName}</p>
      </nav>
      <main className="flex-1 bg-surface px-5 pt-4">
        <h1 className="text-[15px] font-semibold text-ink">{texts.recents.title}</h1>
      </main>
    </div>
  );
}
