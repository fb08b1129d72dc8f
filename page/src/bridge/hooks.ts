import { useEffect, useState } from "react";
import { listenHost, syncOverview, uiActivity, windowVisible, type HostEvent } from "./host";
import { toOverview, type Overview } from "./records";

/** At most one activity report per this many milliseconds. */
export const ACTIVITY_INTERVAL_MS = 60_000;
/** A burst of "sync:changed" reloads this long after its last event, and again at the second delay. */
export const SYNC_RELOAD_DELAYS_MS = [800, 4_000] as const;

/**
 * Subscribes for the lifetime of an effect. Ending the subscription waits for
 * the subscription itself, so one torn down before the host confirmed it is
 * still removed. A subscription that fails is not retried; its rejection is left
 * unhandled on purpose so that it reaches the host's log.
 */
function subscribe(event: string, handler: (event: HostEvent) => void): () => void {
  let ended = false;
  let unlisten: (() => void) | null = null;
  void listenHost(event, (received) => {
    if (!ended) handler(received);
  }).then((stop) => {
    if (ended) stop();
    else unlisten = stop;
  });
  return () => {
    ended = true;
    if (unlisten) {
      unlisten();
      unlisten = null;
    }
  };
}

/**
 * Whether the main window is visible. Starts as true so that polling runs until
 * the host has answered; an event that arrives before the first answer is newer
 * than it, so the answer is then dropped.
 */
export function useWindowVisible(): boolean {
  const [visible, setVisible] = useState(true);
  useEffect(() => {
    let active = true;
    let eventSeen = false;
    void windowVisible().then((answer) => {
      if (active && !eventSeen && typeof answer === "boolean") setVisible(answer);
    });
    const end = subscribe("window:visibility", ({ payload }) => {
      if (typeof payload !== "boolean") return;
      eventSeen = true;
      setVisible(payload);
    });
    return () => {
      active = false;
      end();
    };
  }, []);
  return visible;
}

/**
 * Reports user activity to the host, which holds back updates while the user is
 * active. Events inside the interval are dropped, not deferred, so the first
 * event after a quiet minute is always the one reported.
 */
export function useActivityHeartbeat(): void {
  useEffect(() => {
    let lastReport = 0;
    const onActivity = () => {
      const now = Date.now();
      if (now - lastReport < ACTIVITY_INTERVAL_MS) return;
      lastReport = now;
      void uiActivity();
    };
    window.addEventListener("pointerdown", onActivity);
    window.addEventListener("keydown", onActivity);
    return () => {
      window.removeEventListener("pointerdown", onActivity);
      window.removeEventListener("keydown", onActivity);
    };
  }, []);
}

/**
 * Calls `load` at once and then every `intervalMs` while `enabled`. Any change
 * of the three starts over, so a shorter interval takes effect with a load now.
 */
export function usePolling(load: () => unknown, intervalMs: number, enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    load();
    const timer = window.setInterval(load, intervalMs);
    return () => window.clearInterval(timer);
  }, [load, intervalMs, enabled]);
}

/** The latest sync overview: the first answer of `sync_overview`, then every "sync:overview" event. */
export function useOverview(): Overview | null {
  const [overview, setOverview] = useState<Overview | null>(null);
  useEffect(() => {
    let active = true;
    let eventSeen = false;
    void syncOverview().then((answer) => {
      if (active && !eventSeen && answer) setOverview(answer);
    });
    const end = subscribe("sync:overview", ({ payload }) => {
      const next = toOverview(payload);
      if (!next) return;
      eventSeen = true;
      setOverview(next);
    });
    return () => {
      active = false;
      end();
    };
  }, []);
  return overview;
}

/**
 * Reloads after the engine reports changes: 800 ms and 4,000 ms after the last
 * event of a burst, so a burst costs two loads. Nothing is scheduled while
 * disabled, and disabling cancels what is pending.
 */
export function useSyncChangedReload(load: () => unknown, enabled = true): void {
  useEffect(() => {
    if (!enabled) return;
    let timers: number[] = [];
    const cancel = () => {
      for (const t of timers) window.clearTimeout(t);
      timers = [];
    };
    const end = subscribe("sync:changed", () => {
      cancel();
      timers = SYNC_RELOAD_DELAYS_MS.map((delay) => window.setTimeout(() => load(), delay));
    });
    return () => {
      cancel();
      end();
    };
  }, [load, enabled]);
}
