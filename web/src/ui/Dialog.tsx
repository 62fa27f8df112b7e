// Modal dialogs: the confirmation that names what it destroys, and the in-page folder path
// field that stands in for the system dialog in browser mode.

import { useEffect, useId, useRef, type ReactNode } from "react";

// What Tab and Shift+Tab move between inside a modal.
const FOCUSABLE =
  "button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex='0']";

/** Focus inside a modal: the first control on open, Escape cancels, Tab cycles, the focus returns on close. */
export function useModalKeys(onCancel: () => void) {
  const box = useRef<HTMLDivElement | null>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const el = box.current;
    const first = el?.querySelector<HTMLElement>("[data-autofocus]") ?? el?.querySelector<HTMLElement>("button, input");
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        cancel.current();
      } else if (e.key === "Tab" && el) {
        const items = [...el.querySelectorAll<HTMLElement>(FOCUSABLE)];
        if (items.length === 0) return;
        const i = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i === items.length - 1 ? 0 : i + 1;
        items[next]?.focus();
        e.preventDefault();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      before?.focus?.();
    };
  }, []);
  return box;
}

export function ConfirmDialog({
  title,
  body,
  confirmLabel,
  cancelLabel,
  danger = true,
  onConfirm,
  onCancel,
  other,
}: {
  title: string;
  body: ReactNode;
  confirmLabel: string;
  cancelLabel: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  /** A third choice, shown between the two. */
  other?: { label: string; onChoose: () => void };
}) {
  const box = useModalKeys(onCancel);
  const id = useId();
  return (
    <div className="modal-back" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div ref={box} className="dialog panel accent" role="alertdialog" aria-modal="true" aria-labelledby={`${id}-t`} aria-describedby={`${id}-b`}>
        <h2 className="dialog-title" id={`${id}-t`}>
          {title}
        </h2>
        <p className="dialog-body" id={`${id}-b`}>
          {body}
        </p>
        <div className="dialog-actions">
          <button type="button" className="btn ghost muted" data-autofocus onClick={onCancel}>
            {cancelLabel}
          </button>
          {other && (
            <button type="button" className="btn ghost" onClick={other.onChoose}>
              {other.label}
            </button>
          )}
          <button type="button" className={`btn ${danger ? "red" : ""}`} onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
