import { useCallback, useEffect, useRef, useState } from "react";
import { getServerIdentity } from "./api/client";
import { hasSession, signOut } from "./api/session";
import { failureText, uiLog, uiReady } from "./bridge/host";
import { useActivityHeartbeat } from "./bridge/hooks";
import { startupCheck, type StartupDeps } from "./bridge/startup";
import { forgetSetup, readSetup, type SetupRecord } from "./bridge/storage";
import { MainScreen } from "./main/MainScreen";
import { SignInScreen } from "./onboarding/SignInScreen";
import { SetupWizard } from "./onboarding/SetupWizard";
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
}

export function App({ services }: AppProps) {
  // Fixed for the life of the app: the services given at mount are the ones it uses.
  const [deps] = useState<AppServices>(() => ({ ...defaultServices, ...services }));
  const [state, setState] = useState<AppState>("loading");
  const [record, setRecord] = useState<SetupRecord | null>(null);
  const mounted = useRef(true);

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
  }, [deps]);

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
  }, [deps, enterMain]);

  // Report readiness once the new screen is drawn and its first effects have run; the host acts on the first report.
  useEffect(() => {
    if (state === "loading") return;
    const timer = window.setTimeout(() => void uiReady(), 0);
    return () => window.clearTimeout(timer);
  }, [state]);

  const toLogin = useCallback(() => setState("login"), []);
  const onComplete = useCallback((next: SetupRecord) => {
    setRecord(next);
    setState("main");
  }, []);
  const onSwitchAccount = useCallback(async () => {
    await deps.signOut();
    setRecord(null);
    setState("login");
  }, [deps]);
  const onReconfigure = useCallback(() => {
    setRecord(null);
    setState("setup");
  }, []);

  // One boundary per application state: a screen that fails to draw logs why and offers to
  // draw it again, instead of leaving the window blank.
  return (
    <div className="h-full" data-app-state={state}>
      <ScreenBoundary key={state} screen={SCREEN_NAMES[state]}>
        {screen()}
      </ScreenBoundary>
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
