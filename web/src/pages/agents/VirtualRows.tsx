// A list that draws only the rows in and near the scroll box's view. Heights are measured as
// rows are drawn; rows never drawn count with an estimate.

import { memo, useLayoutEffect, useRef, useState, type ReactNode } from "react";

const ESTIMATE = 30;
const OVERSCAN = 600;

interface Props<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  render: (item: T, index: number) => ReactNode;
  /** The scrolling element the list sits in. */
  scroller: HTMLElement | null;
  /** Changes whenever an item changes in place. */
  version: number;
  /** Told when the last item is drawn: the list holds a page of something longer and may ask for the next. */
  onEnd?: () => void;
}

const Measured = memo(function Measured({ id, onSize, children }: { id: string; onSize: (id: string, h: number) => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    onSize(id, el.offsetHeight);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => onSize(id, el.offsetHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, [id, onSize]);
  return (
    <div ref={ref} className="vr-row">
      {children}
    </div>
  );
});

export function VirtualRows<T>({ items, keyOf, render, scroller, version, onEnd }: Props<T>) {
  const heights = useRef(new Map<string, number>());
  const host = useRef<HTMLDivElement | null>(null);
  const [, setTick] = useState(0);
  const [view, setView] = useState({ top: 0, height: 800 });
  const onSize = useRef((id: string, h: number) => {
    if (heights.current.get(id) === h) return;
    heights.current.set(id, h);
    setTick((t) => t + 1);
  }).current;

  useLayoutEffect(() => {
    if (!scroller) return;
    const read = () => {
      const offset = host.current ? host.current.offsetTop : 0;
      setView({ top: scroller.scrollTop - offset, height: scroller.clientHeight || 800 });
    };
    read();
    scroller.addEventListener("scroll", read, { passive: true });
    window.addEventListener("resize", read);
    return () => {
      scroller.removeEventListener("scroll", read);
      window.removeEventListener("resize", read);
    };
  }, [scroller]);

  // Offsets of the rows; a walk over the heights, far cheaper than drawing the rows.
  let y = 0;
  let first = -1;
  let last = -1;
  let before = 0;
  const from = view.top - OVERSCAN;
  const to = view.top + view.height + OVERSCAN;
  for (let i = 0; i < items.length; i++) {
    const h = heights.current.get(keyOf(items[i] as T)) ?? ESTIMATE;
    if (first < 0 && y + h >= from) {
      first = i;
      before = y;
    }
    if (y <= to) last = i;
    y += h;
  }
  const total = y;
  if (first < 0) {
    first = items.length;
    before = total;
  }
  const shown: ReactNode[] = [];
  let shownHeight = 0;
  for (let i = first; i <= last && i < items.length; i++) {
    const item = items[i] as T;
    const k = keyOf(item);
    shownHeight += heights.current.get(k) ?? ESTIMATE;
    shown.push(
      <Measured key={k} id={k} onSize={onSize}>
        {render(item, i)}
      </Measured>,
    );
  }
  void version;
  const atEnd = items.length === 0 || last >= items.length - 1;
  useLayoutEffect(() => {
    if (atEnd && onEnd) onEnd();
  }, [atEnd, onEnd, items.length]);
  return (
    <div ref={host} className="vr" style={{ paddingTop: before, paddingBottom: Math.max(0, total - before - shownHeight) }}>
      {shown}
    </div>
  );
}
