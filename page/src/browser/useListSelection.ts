/*
 * Selection of several items of one list, the way a desktop file manager does
 * it: plain, Ctrl/Cmd and Shift clicks, arrow keys, select all, and a rubber
 * band dragged over the rows. The hook keeps the selected keys, the anchor and
 * the cursor; it draws nothing and never acts on the items.
 */
import { useCallback, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type RefObject } from "react";

/** The rubber band in the list's content coordinates (scroll offsets included). */
export interface Marquee {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** A drag starts once the pointer has moved this far from the press. */
export const MARQUEE_THRESHOLD_PX = 5;
/** The strip at the list's top and bottom edges in which a drag scrolls the list. */
export const AUTO_SCROLL_EDGE_PX = 24;
export const AUTO_SCROLL_STEP_PX = 12;

/** Presses on these never start a rubber band. */
const OPT_OUT = "button, a, input, [data-no-marquee]";
const ROW = "[data-select-key]";

export interface ModifierKeys {
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
}

export interface ListSelection {
  selected: ReadonlySet<string>;
  cursor: { readonly current: string | null };
  /** The cursor as of this drawing, for what the caller draws from it. */
  cursorKey: string | null;
  marquee: Marquee | null;
  click: (key: string, event: ModifierKeys) => void;
  step: (delta: 1 | -1, extend: boolean) => string | null;
  selectAll: () => void;
  clear: () => void;
  only: (key: string) => void;
  onMouseDown: (event: ReactMouseEvent<HTMLElement>) => void;
}

/** Every item from a to b, both included, in list order; b alone when either is not listed. */
export function rangeOf(items: readonly string[], a: string, b: string): string[] {
  const from = items.indexOf(a);
  const to = items.indexOf(b);
  if (from < 0 || to < 0) return [b];
  return items.slice(Math.min(from, to), Math.max(from, to) + 1);
}

/** The selection without keys that are no longer listed; the same set when nothing went. */
export function prune(selected: ReadonlySet<string>, items: readonly string[]): ReadonlySet<string> {
  if (selected.size === 0) return selected;
  const listed = new Set(items);
  let removed = false;
  for (const key of selected) {
    if (!listed.has(key)) {
      removed = true;
      break;
    }
  }
  if (!removed) return selected;
  return new Set([...selected].filter((key) => listed.has(key)));
}

/** Boxes that only touch count as apart; any real overlap counts. */
export function overlaps(box: Marquee, rect: Marquee): boolean {
  return (
    box.top < rect.top + rect.height &&
    box.top + box.height > rect.top &&
    box.left < rect.left + rect.width &&
    box.left + box.width > rect.left
  );
}

const EMPTY: ReadonlySet<string> = new Set();

export function useListSelection(items: readonly string[], listRef: RefObject<HTMLElement | null>): ListSelection {
  const [selected, setSelected] = useState<ReadonlySet<string>>(EMPTY);
  const [marquee, setMarquee] = useState<Marquee | null>(null);
  const [seenItems, setSeenItems] = useState(items);
  const itemsRef = useRef(items);
  const selectedRef = useRef(selected);
  const anchor = useRef<string | null>(null);
  const cursor = useRef<string | null>(null);
  const [cursorKey, setCursorKey] = useState<string | null>(null);
  const moveCursor = useCallback((key: string | null) => {
    cursor.current = key;
    setCursorKey(key);
  }, []);
  const suppressClick = useRef(false);

  // A new item list drops selected keys that it no longer holds, in the same render.
  let shown = selected;
  if (items !== seenItems) {
    setSeenItems(items);
    shown = prune(selected, items);
    if (shown !== selected) setSelected(shown);
  }

  useLayoutEffect(() => {
    itemsRef.current = items;
    selectedRef.current = shown;
  });

  const only = useCallback((key: string) => {
    anchor.current = key;
    moveCursor(key);
    setSelected(new Set([key]));
  }, [moveCursor]);

  const clear = useCallback(() => {
    anchor.current = null;
    moveCursor(null);
    setSelected(EMPTY);
  }, [moveCursor]);

  const selectAll = useCallback(() => setSelected(new Set(itemsRef.current)), []);

  const click = useCallback(
    (key: string, event: ModifierKeys) => {
      if (suppressClick.current) {
        suppressClick.current = false;
        return;
      }
      if (event.metaKey || event.ctrlKey) {
        anchor.current = key;
        moveCursor(key);
        setSelected((prev) => {
          const next = new Set(prev);
          if (next.has(key)) next.delete(key);
          else next.add(key);
          return next;
        });
      } else if (event.shiftKey && anchor.current !== null) {
        moveCursor(key);
        setSelected(new Set(rangeOf(itemsRef.current, anchor.current, key)));
      } else {
        only(key);
      }
    },
    [only, moveCursor],
  );

  const step = useCallback(
    (delta: 1 | -1, extend: boolean): string | null => {
      const list = itemsRef.current;
      if (list.length === 0) return null;
      const position = cursor.current === null ? -1 : list.indexOf(cursor.current);
      const target =
        position < 0 ? (delta > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, position + delta));
      const key = list[target];
      if (extend && anchor.current !== null) {
        moveCursor(key);
        setSelected(new Set(rangeOf(list, anchor.current, key)));
      } else {
        only(key);
      }
      return key;
    },
    [only, moveCursor],
  );

  const onMouseDown = useCallback(
    (event: ReactMouseEvent<HTMLElement>) => {
      const list = listRef.current;
      if (event.button !== 0 || !list) return;
      const target = event.target instanceof Element ? event.target : null;
      if (target?.closest(OPT_OUT)) return;
      const inRow = target?.closest(ROW) != null;
      const additive = event.metaKey || event.ctrlKey || event.shiftKey;
      const base = additive ? new Set(selectedRef.current) : new Set<string>();
      const startClient = { x: event.clientX, y: event.clientY };
      const toContent = (clientX: number, clientY: number) => {
        const box = list.getBoundingClientRect();
        return { x: clientX - box.left + list.scrollLeft, y: clientY - box.top + list.scrollTop };
      };
      const start = toContent(event.clientX, event.clientY);
      event.preventDefault();
      list.focus();
      let started = false;

      const onMove = (move: MouseEvent) => {
        if (!started) {
          const distance = Math.hypot(move.clientX - startClient.x, move.clientY - startClient.y);
          if (distance < MARQUEE_THRESHOLD_PX) return;
          started = true;
        }
        const at = toContent(move.clientX, move.clientY);
        const rect: Marquee = {
          left: Math.min(start.x, at.x),
          top: Math.min(start.y, at.y),
          width: Math.abs(at.x - start.x),
          height: Math.abs(at.y - start.y),
        };
        setMarquee(rect);
        const listBox = list.getBoundingClientRect();
        const next = new Set(base);
        for (const row of list.querySelectorAll<HTMLElement>(ROW)) {
          const key = row.dataset.selectKey;
          if (key === undefined) continue;
          const r = row.getBoundingClientRect();
          const box = {
            left: r.left - listBox.left + list.scrollLeft,
            top: r.top - listBox.top + list.scrollTop,
            width: r.width,
            height: r.height,
          };
          if (overlaps(box, rect)) next.add(key);
        }
        setSelected(next);
        if (move.clientY > listBox.bottom - AUTO_SCROLL_EDGE_PX) list.scrollTop += AUTO_SCROLL_STEP_PX;
        else if (move.clientY < listBox.top + AUTO_SCROLL_EDGE_PX) list.scrollTop -= AUTO_SCROLL_STEP_PX;
      };

      const onUp = () => {
        window.removeEventListener("mousemove", onMove);
        window.removeEventListener("mouseup", onUp);
        setMarquee(null);
        if (started) {
          // The click that this release produces is the end of the drag, not a click on a row;
          // a release that produces no click must not swallow a later one.
          suppressClick.current = true;
          window.setTimeout(() => {
            suppressClick.current = false;
          }, 0);
        } else if (!inRow && !additive) {
          clear();
        }
      };

      window.addEventListener("mousemove", onMove);
      window.addEventListener("mouseup", onUp);
    },
    // A new handler with every new selection, so that an additive drag starts from what is selected now.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [listRef, clear, shown],
  );

  return { selected: shown, cursor, cursorKey, marquee, click, step, selectAll, clear, only, onMouseDown };
}
