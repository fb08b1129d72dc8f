import { useEffect, useEffectEvent, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";

export interface ModalProps {
  open: boolean;
  onClose?: () => void;
  title?: string;
  children?: ReactNode;
  footer?: ReactNode;
  /** While true, Escape and the backdrop do nothing (an operation is under way). */
  dismissDisabled?: boolean;
}

const FOCUSABLE = "button, a[href], input, textarea";

export function Modal({ open, onClose, title, children, footer, dismissDisabled = false }: ModalProps) {
  const panelRef = useRef<HTMLDivElement>(null);
  // Reads the latest props when Escape is pressed, without re-creating the key listener on
  // every render.
  const onEscape = useEffectEvent(() => {
    if (!dismissDisabled) onClose?.();
  });

  // Focus moves in once when the dialog opens and goes back where it was when it closes.
  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement;
    panelRef.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => {
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onEscape();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);

  if (!open) return null;

  const dismiss = () => {
    if (!dismissDisabled) onClose?.();
  };

  return createPortal(
    <div
      role="dialog"
      aria-modal="true"
      aria-label={title}
      className="fixed inset-0 z-50 flex items-center justify-center p-6"
    >
      <div className="absolute inset-0 bg-black/25" onClick={dismiss} data-modal-backdrop="" />
      <div
        ref={panelRef}
        className="relative flex max-h-[calc(100vh-48px)] w-full max-w-[420px] flex-col rounded-xl bg-raised overlay-shadow"
      >
        <div className="min-h-0 flex-1 overflow-y-auto px-5 pt-5 pb-4">
          {title ? <h2 className="mb-1.5 text-[14px] font-semibold text-ink">{title}</h2> : null}
          {children}
        </div>
        {footer ? <div className="flex shrink-0 justify-end gap-2 px-5 pb-5">{footer}</div> : null}
      </div>
    </div>,
    document.body,
  );
}
