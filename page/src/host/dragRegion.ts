/**
 * The window has no title bar of its own: pressing on a marked strip of the page
 * moves the window, and a double click toggles maximised. Only the marked
 * element itself counts, never its children, so headings, icons and buttons
 * inside a strip keep working as usual.
 */
import type { Os } from "../bridge/startup";
import { startDragging, toggleMaximize } from "./shell";

export const DRAG_REGION_ATTRIBUTE = "data-drag-region";
/** Spread onto an element to make it a drag strip. */
export const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "true" } as const;

const isMarked = (target: EventTarget | null): target is Element =>
  target instanceof Element && target.getAttribute(DRAG_REGION_ATTRIBUTE) === "true";

// Failures of the window services only mean the window did not move.
const quietly = (action: () => Promise<void>) => void action().catch(() => undefined);

export function installDragRegion(os: Os, target: Window = window): () => void {
  let pressAt: { x: number; y: number } | null = null;

  const onDown = (event: MouseEvent) => {
    if (event.button !== 0 || !isMarked(event.target)) return;
    if (event.detail === 1) {
      quietly(startDragging);
    } else if (event.detail === 2) {
      // macOS toggles when the second click is released without movement; elsewhere on the press.
      if (os === "macos") pressAt = { x: event.clientX, y: event.clientY };
      else quietly(toggleMaximize);
    }
  };
  const onUp = (event: MouseEvent) => {
    const press = pressAt;
    pressAt = null;
    if (!press || event.button !== 0 || event.detail !== 2 || !isMarked(event.target)) return;
    if (press.x === event.clientX && press.y === event.clientY) quietly(toggleMaximize);
  };
  const onMove = () => {
    pressAt = null;
  };

  target.addEventListener("mousedown", onDown);
  target.addEventListener("mouseup", onUp);
  target.addEventListener("mousemove", onMove);
  return () => {
    target.removeEventListener("mousedown", onDown);
    target.removeEventListener("mouseup", onUp);
    target.removeEventListener("mousemove", onMove);
  };
}
