import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { SessionExpiredError } from "../api/session";
import { listenHost, syncOverview, uiActivity, windowVisible, type HostEvent } from "./host";
import { sameBesidesCheck, toOverview, type Overview } from "./records";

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
 * Keeps the latest value of something a long-lived effect calls, so that the
 * effect can read it without listing it as a dependency. A caller that passes a
 * new function on every render then never restarts a timer or a subscription.
 */
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}

/**
 * Calls `load` at once and then every `intervalMs` while `enabled`. A change of
 * the interval, of `enabled` or of `cycle` (a value that stands for what is
 * loaded, such as the number of pages asked for) starts over, so the change
 * takes effect with a load now and the next one a full interval later. The load
 * function itself is read at each tick: a new function from a re-render neither
 * restarts the poll nor loads by itself.
 */
export function usePolling(load: () => unknown, intervalMs: number, enabled: boolean, cycle?: unknown): void {
  const latest = useLatest(load);
  useEffect(() => {
    if (!enabled) return;
    const tick = () => void latest.current();
    tick();
    const timer = window.setInterval(tick, intervalMs);
    return () => window.clearInterval(timer);
  }, [latest, intervalMs, enabled, cycle]);
}

/**
 * Runs `handler` for every payload of a host event while mounted. The handler is
 * read at each event, so a new function from a re-render keeps the subscription.
 */
export function useHostEvent(event: string, handler: (payload: unknown) => void): void {
  const latest = useLatest(handler);
  useEffect(() => subscribe(event, ({ payload }) => latest.current(payload)), [event, latest]);
}

/**
 * A value that changes without drawing the component that keeps it: only what shows it
 * reads it, through `useWatched`, and only that is drawn again when it changes.
 */
export interface Watched<T> {
  get(): T;
  subscribe(onChange: () => void): () => void;
}

function watchedValue<T>(initial: T): Watched<T> & { set(value: T): void } {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    subscribe(onChange) {
      listeners.add(onChange);
      return () => void listeners.delete(onChange);
    },
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const onChange of [...listeners]) onChange();
    },
  };
}

/** The current value of a `Watched`; the component is drawn again when it changes. */
export function useWatched<T>(watched: Watched<T>): T {
  return useSyncExternalStore(watched.subscribe, watched.get);
}

export interface OverviewFeed {
  /**
   * The latest sync overview, or null before the first. The host sends one after every
   * poll of the engine, most of them the same but for `checkedAt`: such a record keeps
   * this object (and its `checkedAt`, that of the record that last changed something), so
   * that the main screen is not drawn again for a check that found nothing new.
   */
  overview: Overview | null;
  /** The `checkedAt` of the latest overview (0 before the first), for what shows it. */
  checkedAt: Watched<number>;
}

/** The latest sync overview: the first answer of `sync_overview`, then every "sync:overview" event. */
export function useOverview(): OverviewFeed {
  const [checkedAt] = useState(() => watchedValue(0));
  const [overview, setOverview] = useState<Overview | null>(null);
  useEffect(() => {
    let active = true;
    let eventSeen = false;
    let shown: Overview | null = null;
    const take = (next: Overview) => {
      checkedAt.set(next.checkedAt);
      if (shown && sameBesidesCheck(shown, next)) return;
      shown = next;
      setOverview(next);
    };
    void syncOverview().then((answer) => {
      if (active && !eventSeen && answer) take(answer);
    });
    const end = subscribe("sync:overview", ({ payload }) => {
      const next = toOverview(payload);
      if (!next) return;
      eventSeen = true;
      take(next);
    });
    return () => {
      active = false;
      end();
    };
  }, [checkedAt]);
  return { overview, checkedAt };
}

/**
 * Reloads after the engine reports changes: 800 ms and 4,000 ms after the last
 * event of a burst, so a burst costs two loads. Nothing is scheduled while
 * disabled, and disabling cancels what is pending.
 */
export function useSyncChangedReload(load: () => unknown, enabled = true): void {
  const latest = useLatest(load);
  useEffect(() => {
    if (!enabled) return;
    let timers: number[] = [];
    const cancel = () => {
      for (const t of timers) window.clearTimeout(t);
      timers = [];
    };
    const end = subscribe("sync:changed", () => {
      cancel();
      timers = SYNC_RELOAD_DELAYS_MS.map((delay) => window.setTimeout(() => void latest.current(), delay));
    });
    return () => {
      cancel();
      end();
    };
  }, [latest, enabled]);
}

/** How one run of a list load ended. */
export type LoadOutcome =
  /** The answer is now the list's value. */
  | "applied"
  /** The answer came, but a load started later had already put its own in place. */
  | "superseded"
  /** The load failed; the list keeps its last good value. */
  | "failed"
  /** The session has expired; sign-in has been asked for. */
  | "expired";

export interface ListLoad<T> {
  /** The last good answer, or undefined before the first one. */
  value: T | undefined;
  /** The failure of the latest load that failed after the last good answer, else null. */
  failure: unknown;
  /** True while at least one load is running. */
  loading: boolean;
  /** Starts a load; safe to call from timers, events and handlers alike. */
  reload: () => Promise<LoadOutcome>;
  /**
   * Puts a value in place as if a load started now had answered it, so that
   * answers of loads already running do not overwrite it.
   */
  replace: (value: T) => void;
}

export interface ListLoadOptions<T = unknown> {
  /** Called when a load fails because the session has expired. */
  onSessionExpired?: () => void;
  /**
   * Called with an answer that is about to become the list's value, in the same
   * update: state set here is drawn together with the new value, never a drawing apart.
   */
  onApplied?: (value: T) => void;
}

/**
 * The one way the page loads a list. Every load is numbered when it starts; an
 * answer is applied only when no load started after it has applied its own, so
 * overlapping loads (a poll and a change refresh, say) never step back to older
 * data. A failure keeps the last good value, and an expired session hands over
 * to sign-in. The fetch and the options are read when a load starts, so passing
 * new functions on every render changes nothing by itself.
 */
export function useListLoad<T>(fetch: () => Promise<T>, options: ListLoadOptions<T> = {}): ListLoad<T> {
  const latestFetch = useLatest(fetch);
  const latestOptions = useLatest(options);
  const [state, setState] = useState<{ value: T | undefined; failure: unknown }>({
    value: undefined,
    failure: null,
  });
  const [running, setRunning] = useState(0);
  const order = useRef({ started: 0, applied: 0 });
  const mounted = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const reload = useCallback(async (): Promise<LoadOutcome> => {
    const ticket = ++order.current.started;
    setRunning((n) => n + 1);
    try {
      const value = await latestFetch.current();
      if (ticket < order.current.applied) return "superseded";
      order.current.applied = ticket;
      if (mounted.current) {
        latestOptions.current.onApplied?.(value);
        setState({ value, failure: null });
      }
      return "applied";
    } catch (failure) {
      if (failure instanceof SessionExpiredError) {
        if (mounted.current) latestOptions.current.onSessionExpired?.();
        return "expired";
      }
      // A failure is news only when nothing newer has answered meanwhile.
      if (mounted.current && ticket >= order.current.applied) setState((prev) => ({ value: prev.value, failure }));
      return "failed";
    } finally {
      if (mounted.current) setRunning((n) => n - 1);
    }
  }, [latestFetch, latestOptions]);

  const replace = useCallback((value: T) => {
    const ticket = ++order.current.started;
    order.current.applied = ticket;
    setState({ value, failure: null });
  }, []);

  return { value: state.value, failure: state.failure, loading: running > 0, reload, replace };
}
