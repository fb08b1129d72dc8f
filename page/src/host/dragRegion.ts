/**
 * The window has no title bar of its own: pressing on a marked strip of the page
 * moves the window, and a double click toggles maximised. Whatever the strip
 * holds drags with it (a heading, a logo, the text of a name), except controls:
 * buttons, links and fields inside a strip keep working as usual, and a part
 * marked with the attribute set to "false" (a header's actions) is left out.
 */
import type { Os } from "../bridge/startup";
import { startDragging, toggleMaximize } from "./shell";

export const DRAG_REGION_ATTRIBUTE = "data-drag-region";
/** Spread onto an element to make it a drag strip. */
export const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "true" } as const;
/** Spread onto a part of a strip that must not drag, though it holds no control. */
export const notDragRegion = { [DRAG_REGION_ATTRIBUTE]: "false" } as const;

const CONTROLS = "button, a[href], input, select, textarea, label, [role=button], [contenteditable=true]";

/** The press lies in a strip, and neither on a control nor in a part of it that opted out. */
const isMarked = (target: EventTarget | null): target is Element =>
  target instanceof Element &&
  target.closest(`[${DRAG_REGION_ATTRIBUTE}]`)?.getAttribute(DRAG_REGION_ATTRIBUTE) === "true" &&
  target.closest(CONTROLS) === null;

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
