// First of all: React's scheduler looks for setImmediate once, when it loads (see the module).
import "./bridge/immediate";
// Then the session question goes out before the rest of the script is evaluated.
import { storedSession } from "./sessionQuestion";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { detectOs, effectsEnabled, installErrorForwarding, prepareDocument } from "./bridge/startup";
import { readSetup } from "./bridge/storage";
import { installDropGuard } from "./browser/drops";
import { installDragRegion } from "./host/dragRegion";
import { osVersion } from "./host/shell";
import { loadScreenOf } from "./screens";
import "./ui/theme.css";

async function boot(): Promise<void> {
  // The first screen depends on the stored session, which the host reads from the keychain:
  // the question went out when the script began. App asks once and takes this answer.
  const session = storedSession;
  installErrorForwarding();
  const os = detectOs(navigator.userAgent);
  // Only Windows needs the version (whether its window material exists); elsewhere nothing waits.
  const version = os === "windows" ? await osVersion().catch(() => null) : null;
  prepareDocument(os, effectsEnabled(os, version));
  installDragRegion(os);
  installDropGuard();
  const root = document.getElementById("root");
  if (!root) throw new Error("missing #root element");
  // A computer already set up most likely opens on the main screen: its script is read while
  // the session question is out, not after the answer. Elsewhere it waits for the first screen.
  if (readSetup()) void loadScreenOf("main")?.catch(() => undefined);
  // The answer is usually in by the time the script has been read: without a session, the
  // sign-in screen is then the first one drawn, with no empty "loading" pass before it. An
  // answer still out after the script's own task is waited for by App, on the empty screen.
  const signedOut = await Promise.race([
    session.then(
      (stored) => !stored,
      () => false,
    ),
    new Promise<false>((resolve) => setTimeout(() => resolve(false), 0)),
  ]);
  // The first screen is drawn, and its effects run, within this task: the sign-in screen's
  // readiness report then goes out before WebKit's first layout of the page (see App).
  const app = createRoot(root);
  flushSync(() =>
    app.render(
      <StrictMode>
        <App services={{ hasSession: () => session }} signedOut={signedOut} />
      </StrictMode>,
    ),
  );
}

void boot();
