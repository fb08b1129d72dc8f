import { Suspense, useCallback, useEffect, useRef, useState } from "react";
import { getServerIdentity } from "./api/client";
import { hasSession, signOut } from "./api/session";
import { failureText, uiLog, uiReady } from "./bridge/host";
import { useActivityHeartbeat } from "./bridge/hooks";
import { startupCheck, type StartupDeps } from "./bridge/startup";
import { forgetSetup, readSetup, type SetupRecord } from "./bridge/storage";
import { SignInScreen } from "./onboarding/SignInScreen";
import { loadScreenOf, MainScreen, prefetchScreens, SetupWizard } from "./screens";
import { ScreenBoundary } from "./ui/ScreenBoundary";

export type AppState = "loading" | "login" | "setup" | "main";

const SCREEN_NAMES: Record<AppState, string> = {
  loading: "App",
  login: "SignInScreen",
  setup: "SetupWizard",
  main: "MainScreen",
};

export interface AppServices extends StartupDeps {
  hasSession: () => Promise<boolean>;
  signOut: () => Promise<void>;
}

const defaultServices: AppServices = { hasSession, signOut, getServerIdentity };

export interface AppProps {
  /** Replaces the session and web API services (tests). */
  services?: Partial<AppServices>;
  /**
   * Set when the entry script already knows that no session is stored: the sign-in screen is
   * then the first one drawn, without an empty "loading" pass before it.
   */
  signedOut?: boolean;
}

export function App({ services, signedOut = false }: AppProps) {
  // Fixed for the life of the app: the services given at mount are the ones it uses.
  const [deps] = useState<AppServices>(() => ({ ...defaultServices, ...services }));
  const [state, setShownState] = useState<AppState>(signedOut ? "login" : "loading");
  // Whether the screen shown is still the one the app was mounted with (see ReadyReport).
  const [firstScreen, setFirstScreen] = useState(signedOut);
  const [record, setRecord] = useState<SetupRecord | null>(null);
  const mounted = useRef(true);
  // The screens after the first come from scripts of their own. A change of state waits until
  // the new screen's script is read and then draws it whole: no empty frame in between (React
  // would hold a suspended screen back for up to 300 ms after an empty one), and the readiness
  // report follows the screen itself. The latest change wins over one still waiting.
  const turn = useRef(0);
  const setState = useCallback((next: AppState) => {
    const mine = ++turn.current;
    const reading = loadScreenOf(next);
    const shown = () => {
      setShownState(next);
      setFirstScreen(false);
    };
    if (!reading) {
      shown();
      return;
    }
    const show = () => {
      if (mine === turn.current && mounted.current) shown();
    };
    reading.then(show, show);
  }, []);

  useActivityHeartbeat();

  const enterMain = useCallback(() => {
    const stored = readSetup();
    if (!stored) {
      setState("setup");
      return;
    }
    setRecord(stored);
    setState("main");
    void startupCheck(stored, deps).then((result) => {
      if (result !== "folderMissing" || !mounted.current) return;
      forgetSetup();
      setRecord(null);
      setState("setup");
    });
  }, [deps, setState]);

  useEffect(() => {
    mounted.current = true;
    let active = true;
    deps
      .hasSession()
      .catch((failure: unknown) => {
        // The answer may be shared with an earlier mount (the entry script asks before the first render).
        if (active) void uiLog("warn", `session check failed: ${failureText(failure)}`);
        return false;
      })
      .then((session) => {
        if (!active) return;
        if (session) enterMain();
        else setState("login");
      });
    return () => {
      active = false;
      mounted.current = false;
    };
  }, [deps, enterMain, setState]);

  const toLogin = useCallback(() => setState("login"), [setState]);
  const onComplete = useCallback((next: SetupRecord) => {
    setRecord(next);
    setState("main");
  }, [setState]);
  const onSwitchAccount = useCallback(async () => {
    await deps.signOut();
    setRecord(null);
    setState("login");
  }, [deps, setState]);
  const onReconfigure = useCallback(() => {
    setRecord(null);
    setState("setup");
  }, [setState]);

  // One boundary per application state: a screen that fails to draw logs why and offers to
  // draw it again, instead of leaving the window blank.
  // The readiness report sits beside the screen in one suspense boundary: should the screen
  // still have to be read when drawn (its first read failed), the report waits for it too.
  return (
    <div className="h-full" data-app-state={state}>
      <Suspense key={state} fallback={<div className="h-full" />}>
        <ScreenBoundary screen={SCREEN_NAMES[state]}>{screen()}</ScreenBoundary>
        {state !== "loading" && <ReadyReport atOnce={firstScreen} />}
      </Suspense>
    </div>
  );

  function screen() {
    if (state === "loading") return <div className="h-full" />;
    if (state === "login") return <SignInScreen onLoggedIn={enterMain} />;
    if (state === "setup" || !record) {
      return <SetupWizard onComplete={onComplete} onSessionExpired={toLogin} onSwitchAccount={onSwitchAccount} />;
    }
    return (
      <MainScreen
        config={record}
        onConfigChange={setRecord}
        onLoggedOut={toLogin}
        onSessionExpired={toLogin}
        onReconfigure={onReconfigure}
      />
    );
  }
}

/** How long after the first report the other screens are read: the window is shown and drawn first. */
const PREFETCH_DELAY_MS = 200;

/**
 * Reports readiness once the screen beside it is drawn and its first effects have run; the
 * host acts on the first report. Mounted anew with every state, so a state left before its
 * timer fires reports nothing.
 *
 * The screen the app is mounted with (`atOnce`) reports from its effect instead. The entry
 * script draws it and runs its effects in one task, and WebKit lays the new page out before
 * any timer set then: a timer would make the window wait for that layout, while a report
 * sent at once lets the window be shown while the page is laid out.
 */
function ReadyReport({ atOnce }: { atOnce: boolean }) {
  // Taken when mounted: the report belongs to the screen as it was mounted. An effect run
  // again for the same screen (development's strict mode) sends no second report.
  const mode = useRef<"timer" | "now" | "sent">(atOnce ? "now" : "timer");
  useEffect(() => {
    let active = true;
    let prefetch = 0;
    const prefetchLater = () => {
      if (active) prefetch = window.setTimeout(() => void prefetchScreens(), PREFETCH_DELAY_MS);
    };
    const report = () => void uiReady().then(prefetchLater);
    let timer = 0;
    if (mode.current === "timer") timer = window.setTimeout(report, 0);
    else if (mode.current === "now") {
      mode.current = "sent";
      report();
    } else prefetchLater();
    return () => {
      active = false;
      window.clearTimeout(timer);
      window.clearTimeout(prefetch);
    };
  }, []);
  return null;
}
