// First of all: React's scheduler looks for setImmediate once, when it loads (see the module).
import "./bridge/immediate";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { hasSession } from "./api/session";
import { App } from "./App";
import { detectOs, effectsEnabled, installErrorForwarding, prepareDocument } from "./bridge/startup";
import { installDropGuard } from "./browser/drops";
import { installDragRegion } from "./host/dragRegion";
import { osVersion } from "./host/shell";
import "./ui/theme.css";

async function boot(): Promise<void> {
  // The first screen depends on the stored session, which the host reads from the keychain:
  // the question goes out first and is answered while the script draws the empty screen.
  // App asks once and takes this answer; its failure is App's to report, not an unhandled one.
  const session = hasSession();
  session.catch(() => undefined);
  installErrorForwarding();
  const os = detectOs(navigator.userAgent);
  // Only Windows needs the version (whether its window material exists); elsewhere nothing waits.
  const version = os === "windows" ? await osVersion().catch(() => null) : null;
  prepareDocument(os, effectsEnabled(os, version));
  installDragRegion(os);
  installDropGuard();
  const root = document.getElementById("root");
  if (!root) throw new Error("missing #root element");
  createRoot(root).render(
    <StrictMode>
      <App services={{ hasSession: () => session }} />
    </StrictMode>,
  );
}

void boot();
