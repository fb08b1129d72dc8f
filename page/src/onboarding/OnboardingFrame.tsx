import type { ReactNode } from "react";
import { dragRegion } from "../host/dragRegion";
import { LogoMark } from "./LogoMark";

export interface OnboardingFrameProps {
  children: ReactNode;
}

/**
 * The full-window frame of the sign-in screen and the setup wizard: an empty
 * strip that moves the window, and below it one narrow column centred in the
 * rest of the window under the logo tile. The column centres with auto margins
 * rather than flex centring, so that content taller than the window scrolls
 * from its top instead of being cut off above.
 */
export function OnboardingFrame({ children }: OnboardingFrameProps) {
  return (
    <div className="flex h-full flex-col bg-surface">
      <div className="h-[52px] w-full shrink-0" {...dragRegion} />
      <div className="flex min-h-0 flex-1 overflow-y-auto px-6 pb-[52px]">
        <div className="m-auto w-full max-w-[380px]">
          <div className="mx-auto flex size-14 items-center justify-center rounded-2xl bg-tone-brand-bg">
            <LogoMark className="size-7 text-tone-brand-fg" />
          </div>
          <div className="mt-6">{children}</div>
        </div>
      </div>
    </div>
  );
}
