/*
 * Long folders draw only the rows near the visible part of the list in full;
 * the others are bare boxes of the same height, so that scrolling, the rubber
 * band and the keys find every row where it would be.
 */
import { useCallback, useLayoutEffect, useState, type RefObject } from "react";

export const ROW_HEIGHT = 46;
/** Lists up to this long are drawn whole. */
export const WINDOW_FROM_ROWS = 200;
/** Rows drawn in full beyond each edge of the visible part. */
const OVERSCAN = 30;

export interface RowWindow {
  from: number;
  to: number;
  onScroll: () => void;
}

export function useRowWindow(
  listRef: RefObject<HTMLElement | null>,
  containerRef: RefObject<HTMLElement | null>,
  count: number,
): RowWindow {
  const [range, setRange] = useState({ from: 0, to: 2 * OVERSCAN });

  const measure = useCallback(() => {
    const list = listRef.current;
    const container = containerRef.current;
    if (!list || !container) return;
    const top = list.scrollTop - container.offsetTop;
    const from = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
    const to = Math.ceil((top + list.clientHeight) / ROW_HEIGHT) + OVERSCAN;
    setRange((prev) => (prev.from === from && prev.to === to ? prev : { from, to }));
  }, [listRef, containerRef]);

  useLayoutEffect(() => {
    measure();
    const list = listRef.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(list);
    return () => observer.disconnect();
  }, [listRef, measure]);

  if (count <= WINDOW_FROM_ROWS) return { from: 0, to: count, onScroll: measure };
  return { from: Math.min(range.from, count), to: Math.min(range.to, count), onScroll: measure };
}
