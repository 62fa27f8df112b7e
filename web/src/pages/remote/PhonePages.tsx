import { useEffect, useState } from "react";
import { Link, useNavigate } from "react-router";
import { call, mode } from "../../client/index";
import { readStored, writeStored } from "../../client/storage";
import { useStore } from "../../client/store";
import { approvalsFeed, startApprovalsFeed } from "../../client/stores";
import { PairCard } from "./PairCard";
import { AgentsTab, ApproveTab, ChatTab, HomeTab } from "./PhoneTabs";
import { usePairing } from "./pairing";
import { servedByPhoneServer, type RemoteStatus } from "./remoteModel";
import "./remote.css";

const TAB_KEY = "mv.remote.tab";
const TABS = [
  { id: "home", label: "HOME" },
  { id: "approvals", label: "APPROVE" },
  { id: "chat", label: "CHAT" },
  { id: "agents", label: "AGENTS" },
] as const;
type Tab = (typeof TABS)[number]["id"];

function storedTab(): Tab {
  const t = readStored(TAB_KEY);
  return TABS.some((x) => x.id === t) ? (t as Tab) : "home";
}

function Header({ name }: { name?: string }) {
  return (
    <header className="phone-head">
      MORROWVANE <b>REMOTE</b>
      {name && <span className="mint"> ● {name}</span>}
    </header>
  );
}

/** The secret in the address's fragment, taken out of the address bar before anything shows. */
function takeFragment(): string {
  const hash = window.location.hash;
  if (!hash) return "";
  window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
  return hash.slice(1).trim();
}

/** "/pair": the pairing page a QR code opens. */
export function PairPage() {
  const [secret] = useState(takeFragment);
  const pairing = usePairing();
  const navigate = useNavigate();
  return (
    <div className="bare pg phone">
      <Header />
      <PairCard
        secret={secret}
        error={pairing.error}
        onPair={async (link, name) => {
          const ok = await pairing.pair(link, name);
          if (ok) void navigate("/remote");
          return ok;
        }}
      />
    </div>
  );
}

/** "/remote": on a phone, the phone's page; in the computer's own window, where to find it. */
export function RemotePage() {
  return mode() === "phone" ? <PhoneRemote /> : <ServedElsewhere />;
}

/** "/remote" in the computer's window or browser mode: the phone server, not this page, serves it. */
function ServedElsewhere() {
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  useEffect(() => {
    let live = true;
    call<RemoteStatus>("remote_status").then(
      (s) => live && setStatus(s),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="bare pg phone" data-phase="desktop">
      <Header />
      <p className="hint">{servedByPhoneServer(status)}</p>
      <p>
        <Link to="/settings">Open Settings</Link>
      </p>
    </div>
  );
}

/** The phone page, once this device is paired. */
function PhoneRemote() {
  const pairing = usePairing();
  const [tab, setTab] = useState<Tab>(storedTab);
  const [watching, setWatching] = useState<string | null>(null);
  const waiting = useStore(approvalsFeed, (f) => f.items.length);
  const { check } = pairing;
  const ready = pairing.phase === "ready";

  // One approvals poll for every tab that shows them, while this device is signed in.
  useEffect(() => (ready ? startApprovalsFeed() : undefined), [ready]);

  useEffect(() => {
    void check();
    if ("serviceWorker" in navigator && window.location.protocol === "https:") {
      navigator.serviceWorker.register("/sw.js").catch(() => {});
    }
  }, [check]);

  const choose = (t: Tab) => {
    setTab(t);
    writeStored(TAB_KEY, t);
  };
  const watch = (id: string | null) => {
    setWatching(id);
    if (id) choose("agents");
  };

  return (
    <div className="bare pg phone" data-phase={pairing.phase}>
      <Header name={pairing.phase === "ready" ? pairing.name : undefined} />
      {pairing.phase === "loading" && <p className="hint">connecting…</p>}
      {pairing.phase === "unpaired" && (
        <PairCard
          secret=""
          error={pairing.error}
          onPair={async (link, name) => {
            const ok = await pairing.pair(link, name);
            if (ok) await check();
            return ok;
          }}
        />
      )}
      {pairing.phase === "offline" && (
        <div className="phone-offline">
          <p className="red" role="alert">
            {pairing.error}
          </p>
          <button type="button" className="btn" onClick={() => void check()}>
            TRY AGAIN
          </button>
        </div>
      )}
      {pairing.phase === "ready" && (
        <>
          <main className="phone-tab" data-tab={tab}>
            {tab === "home" && <HomeTab onApprovals={() => choose("approvals")} onWatch={watch} />}
            {tab === "approvals" && <ApproveTab />}
            {tab === "chat" && <ChatTab />}
            {tab === "agents" && <AgentsTab watching={watching} onWatch={watch} onApprovals={() => choose("approvals")} />}
          </main>
          <nav className="phone-tabs" aria-label="Remote">
            {TABS.map((t) => (
              <button
                type="button"
                key={t.id}
                className={`btn ghost${tab === t.id ? " on" : ""}`}
                aria-pressed={tab === t.id}
                onClick={() => {
                  if (t.id === "agents") setWatching(null);
                  choose(t.id);
                }}
              >
                {t.label}
                {t.id === "approvals" && waiting > 0 && <span className="phone-badge"> {waiting}</span>}
              </button>
            ))}
          </nav>
        </>
      )}
    </div>
  );
}
