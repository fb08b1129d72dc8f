/*
 * Long folders draw only the rows near the visible part of the list; spacers of
 * the same height stand for the others, so the scroll bar and the row positions
 * stay true. While a rubber band is dragged, every row it covers stays drawn, so
 * that the band still finds the rows it started over after the list scrolled.
 */
import { useCallback, useLayoutEffect, useState, type RefObject } from "react";
import type { Marquee } from "./useListSelection";

export const ROW_HEIGHT = 46;
/** Lists up to this long are drawn whole. */
export const WINDOW_FROM_ROWS = 200;
/** Rows drawn beyond each edge of the visible part. */
const OVERSCAN = 30;

export interface RowWindow {
  from: number;
  to: number;
  onScroll: () => void;
  /** Scrolls the list the least that shows row `index`, drawn or not. */
  reveal: (index: number) => void;
}

export function useRowWindow(
  listRef: RefObject<HTMLElement | null>,
  containerRef: RefObject<HTMLElement | null>,
  count: number,
  marquee: Marquee | null,
): RowWindow {
  const [view, setView] = useState({ top: 0, height: 0, offset: 0 });

  const measure = useCallback(() => {
    const list = listRef.current;
    const container = containerRef.current;
    if (!list || !container) return;
    const next = { top: list.scrollTop, height: list.clientHeight, offset: container.offsetTop };
    setView((prev) => (prev.top === next.top && prev.height === next.height && prev.offset === next.offset ? prev : next));
  }, [listRef, containerRef]);

  useLayoutEffect(() => {
    measure();
    const list = listRef.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(list);
    return () => observer.disconnect();
  }, [listRef, measure]);

  const reveal = useCallback(
    (index: number) => {
      const list = listRef.current;
      const container = containerRef.current;
      if (!list || !container || index < 0) return;
      const top = container.offsetTop + index * ROW_HEIGHT;
      if (top < list.scrollTop) list.scrollTop = top;
      else if (top + ROW_HEIGHT > list.scrollTop + list.clientHeight) list.scrollTop = top + ROW_HEIGHT - list.clientHeight;
    },
    [listRef, containerRef],
  );

  if (count <= WINDOW_FROM_ROWS) return { from: 0, to: count, onScroll: measure, reveal };
  const top = view.top - view.offset;
  let from = Math.floor(top / ROW_HEIGHT) - OVERSCAN;
  let to = Math.ceil((top + Math.max(view.height, 1)) / ROW_HEIGHT) + OVERSCAN;
  if (marquee) {
    from = Math.min(from, Math.floor((marquee.top - view.offset) / ROW_HEIGHT));
    to = Math.max(to, Math.ceil((marquee.top + marquee.height - view.offset) / ROW_HEIGHT) + 1);
  }
  from = Math.max(0, Math.min(from, count));
  to = Math.max(from, Math.min(to, count));
  return { from, to, onScroll: measure, reveal };
}
