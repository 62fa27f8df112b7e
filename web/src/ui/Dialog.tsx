// Modal dialogs: the confirmation that names what it destroys, and the in-page folder path
// field that stands in for the system dialog in browser mode.

import { useEffect, useId, useRef, type HTMLAttributes, type ReactNode } from "react";

// What Tab and Shift+Tab move between inside a modal.
const FOCUSABLE =
  "button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex='0']";

// The open modals, the topmost last: only the topmost answers keys, so Escape in a confirmation
// closes the confirmation and not the dialog beneath it.
const open: object[] = [];

/**
 * Focus inside a modal: the first control (or the box) on open, Tab and Shift+Tab cycle inside,
 * Escape cancels, and the focus returns where it was on close. Pass `null` when the modal
 * handles Escape itself (a detail inside it closes first).
 */
export function useModalKeys<T extends HTMLElement = HTMLDivElement>(onCancel: (() => void) | null) {
  const box = useRef<T | null>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    const me = {};
    open.push(me);
    const before = document.activeElement as HTMLElement | null;
    const el = box.current;
    const first = el?.querySelector<HTMLElement>("[data-autofocus]") ?? el?.querySelector<HTMLElement>(FOCUSABLE);
    if (first) first.focus();
    else if (el) {
      if (!el.hasAttribute("tabindex")) el.tabIndex = -1;
      el.focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (open[open.length - 1] !== me) return;
      if (e.key === "Escape" && cancel.current) {
        e.stopPropagation();
        e.preventDefault();
        cancel.current();
      } else if (e.key === "Tab" && el) {
        const items = [...el.querySelectorAll<HTMLElement>(FOCUSABLE)];
        if (items.length === 0) {
          e.preventDefault();
          return;
        }
        const i = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i === -1 || i === items.length - 1 ? 0 : i + 1;
        items[next]?.focus();
        e.preventDefault();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      open.splice(open.indexOf(me), 1);
      if (before?.isConnected) before.focus();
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

/** The box of a modal, with the keys of `useModalKeys`; the rest is passed to the div. */
export function ModalBox({ onCancel, children, ...rest }: { onCancel: (() => void) | null; children?: ReactNode } & Omit<HTMLAttributes<HTMLDivElement>, "children">) {
  const box = useModalKeys(onCancel);
  return (
    <div ref={box} {...rest}>
      {children}
    </div>
  );
}
