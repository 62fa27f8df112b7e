// Files dropped on the desktop window: the shell's drag events, as a hover flag and the dropped
// paths. Browser mode gets none (a browser does not reveal dropped files' paths).

import { useEffect, useRef } from "react";
import { isNative, listen } from "../client/index";

export function useWindowDrops(onHover: (over: boolean) => void, onDrop: (paths: string[]) => void): void {
  const handlers = useRef({ onHover, onDrop });
  handlers.current = { onHover, onDrop };
  useEffect(() => {
    if (!isNative()) return;
    const offs = [
      listen("platform://drag-enter", () => handlers.current.onHover(true)),
      listen("platform://drag-over", () => handlers.current.onHover(true)),
      listen("platform://drag-leave", () => handlers.current.onHover(false)),
      listen("platform://drag-drop", (p) => {
        handlers.current.onHover(false);
        const paths = (p as { paths?: unknown })?.paths;
        if (Array.isArray(paths)) handlers.current.onDrop(paths.filter((x): x is string => typeof x === "string"));
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);
}
