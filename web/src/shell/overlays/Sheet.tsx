// The modal of the setup and feedback sheets.

import { useId, type ReactNode } from "react";
import { useCssVars } from "../../ui/cssVars";
import { useModalKeys } from "../../ui/Dialog";

/** The shared modal of the sheets: a scrim, a dialog labelled by its title, focus kept inside. */
export function Sheet({ title, accent = "var(--mint)", width = 760, onClose, children }: { title: string; accent?: string; width?: number; onClose: () => void; children: ReactNode }) {
  const box = useModalKeys(onClose);
  const id = useId();
  const look = useCssVars<HTMLDivElement>({ "--sheet-accent": accent, "--sheet-width": `min(${width}px, calc(100vw - 48px))` });
  return (
    <div className="sheet-scrim" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={(el) => {
          box.current = el;
          look.current = el;
        }}
        className="sheet"
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        tabIndex={-1}
        data-autofocus
      >
        <h2 id={id} className="sr-only">
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}
