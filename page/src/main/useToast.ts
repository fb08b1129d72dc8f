import { useCallback, useEffect, useRef, useState } from "react";

/** How long a message stays at the bottom of the main area. */
export const TOAST_MS = 5_000;

/**
 * The one short message of the main area. A different text replaces the shown
 * one and gets its own time; the text already shown keeps its running timer.
 */
export function useToast(): [string | null, (text: string) => void] {
  const [toast, setToast] = useState<string | null>(null);
  const shown = useRef<string | null>(null);
  const timer = useRef<number | undefined>(undefined);

  useEffect(() => () => window.clearTimeout(timer.current), []);

  const showToast = useCallback((text: string) => {
    if (shown.current === text) return;
    window.clearTimeout(timer.current);
    shown.current = text;
    setToast(text);
    timer.current = window.setTimeout(() => {
      shown.current = null;
      setToast(null);
    }, TOAST_MS);
  }, []);

  return [toast, showToast];
}
