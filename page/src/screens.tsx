import { lazy, useState, type ComponentType } from "react";
import type { MainScreenProps } from "./main/MainScreen";
import type { SetupWizardProps } from "./onboarding/SetupWizard";

/**
 * The screens that the first screen of a run usually is not: read from their own scripts,
 * so that the entry script holds little more than React and the sign-in screen and the
 * first screen is drawn sooner. Once the first screen is drawn, `prefetchScreens` reads
 * them ahead of need.
 */
interface SplitScreen<P> {
  Screen: ComponentType<P>;
  /** Whether the screen's script has been read: then it is drawn in the same turn as asked. */
  loaded: () => boolean;
  load: () => Promise<void>;
}

function splitScreen<P extends object>(read: () => Promise<ComponentType<P>>): SplitScreen<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const load = () => {
    loading ??= read().then(
      (component) => (loaded = component),
      (failure: unknown) => {
        // A failed read may be tried again by the next screen that asks.
        loading = null;
        throw failure;
      },
    );
    return loading;
  };
  const Pending = lazy(async () => ({ default: await load() }));
  function Screen(props: P) {
    // Chosen once per mount: a screen already read draws at once instead of suspending (App
    // waits for the read before it shows a screen; suspending is left for a read that failed,
    // to try again and hand a second failure to the screen's error boundary), and a screen
    // never swaps its element type (and with it its state) mid-life.
    const [Ready] = useState(() => loaded);
    return Ready ? <Ready {...props} /> : <Pending {...props} />;
  }
  return { Screen, loaded: () => loaded !== null, load: () => load().then(() => undefined) };
}

const main = splitScreen(() => import("./main/MainScreen").then((m) => m.MainScreen));
const setup = splitScreen(() => import("./onboarding/SetupWizard").then((m) => m.SetupWizard));

export const MainScreen: ComponentType<MainScreenProps> = main.Screen;
export const SetupWizard: ComponentType<SetupWizardProps> = setup.Screen;

/** Reads the script of the screen that a state draws, if it has one of its own. */
export function loadScreenOf(state: string): Promise<void> | null {
  const split = state === "main" ? main : state === "setup" ? setup : null;
  if (!split || split.loaded()) return null;
  return split.load();
}

/** Reads every split-out screen; a failure is left to the screen that needs it. */
export function prefetchScreens(): Promise<void> {
  return Promise.all([main.load(), setup.load()]).then(
    () => undefined,
    () => undefined,
  );
}
