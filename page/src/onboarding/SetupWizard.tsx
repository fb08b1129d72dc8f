import type { SetupRecord } from "../bridge/storage";
import { texts } from "../ui/texts";

export interface SetupWizardProps {
  onComplete: (record: SetupRecord) => void;
  onSessionExpired: () => void;
  onSwitchAccount: () => void;
}

/** First-time setup. Holds the place of the wizard's steps. */
export function SetupWizard(_props: SetupWizardProps) {
  return (
    <main className="flex h-full flex-col items-center justify-center gap-1 bg-surface px-8 text-center">
      <h1 className="text-[20px] font-semibold text-ink">{texts.setup.welcomeTitle}</h1>
      <p className="max-w-[42ch] text-[13px] leading-relaxed text-muted">{texts.setup.welcomeBody}</p>
    </main>
  );
}
