/**
 * A `setImmediate` for the web view, made from the window's own `postMessage`.
 *
 * React's scheduler runs each piece of work it schedules (an effect, a render that
 * is not drawn at once) from a macrotask: through `setImmediate` when there is one,
 * otherwise through a `MessageChannel`. WebKit carries every message of a
 * `MessageChannel`, even between two ports of one page, through its network process:
 * a request, an answer and an acknowledgement, waking that process's threads and the
 * page's main thread once more for each. On a page that draws once a second that was
 * most of the network process's wake-ups. A message that the window posts to itself
 * stays in the web process.
 *
 * This module must be evaluated before React's scheduler, which looks for
 * `setImmediate` once, when it loads: the entry script imports it first.
 */

type Immediate = (callback: (...args: unknown[]) => void, ...args: unknown[]) => unknown;

interface ImmediateTarget {
  setImmediate?: Immediate;
  postMessage(message: unknown, targetOrigin: string): void;
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
}

/** Installs `setImmediate` on `target` unless it has one (Node, the unit tests' runner, has its own). */
export function installImmediate(target: ImmediateTarget): void {
  if (typeof target.setImmediate === "function") return;
  // A random text that no other message to this window carries.
  const token = `korvanel-immediate-${Math.random().toString(36).slice(2)}`;
  const queue: Array<() => void> = [];
  target.addEventListener("message", (event) => {
    if (event.data !== token) return;
    event.stopImmediatePropagation();
    // One callback a message: each runs in a task of its own, as with a real setImmediate.
    const next = queue.shift();
    if (next) next();
  });
  target.setImmediate = (callback, ...args) => {
    queue.push(() => callback(...args));
    // The message says nothing but the token, so any origin may see it.
    target.postMessage(token, "*");
    return undefined;
  };
}

if (typeof window !== "undefined") installImmediate(window as unknown as ImmediateTarget);
