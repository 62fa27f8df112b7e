import { useLocation } from "react-router";
import { currentEntry } from "../shell/nav";
import { Panel } from "../ui/components";

/** The panel a route shows until its page is built. */
export function Coming() {
  const { pathname } = useLocation();
  const e = currentEntry(pathname);
  const known = e.path === "/" ? pathname.replace(/\/+$/, "") === "" : true;
  return (
    <div className="pg">
      <Panel title={known ? e.name : "NOT FOUND"} accent="var(--violet)">
        <p className="coming">{known ? "This page is coming in a later version." : `There is no page at ${pathname}.`}</p>
        <p className="hint">The rest of Morrowvane works as usual; pick another page in the sidebar.</p>
      </Panel>
    </div>
  );
}

/** Phone routes and the quick window, until their pages are built. */
export function BareComing() {
  const { pathname } = useLocation();
  return (
    <div className="bare pg">
      <Panel title="MORROWVANE" accent="var(--violet)">
        <p className="coming">{pathname.startsWith("/quick") ? "Quick ask is coming in a later version." : "The phone view is coming in a later version."}</p>
      </Panel>
    </div>
  );
}
