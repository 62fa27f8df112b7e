import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { PairCard } from "./PairCard";
import { usePairing } from "./pairing";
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
  try {
    const t = localStorage.getItem(TAB_KEY);
    if (TABS.some((x) => x.id === t)) return t as Tab;
  } catch {
    // Blocked storage counts as empty.
  }
  return "home";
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
  useEffect(() => {
    document.title = "Pair · Morrowvane Remote";
  }, []);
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

/** "/remote": the phone page, once this device is paired. */
export function RemotePage() {
  const pairing = usePairing();
  const [tab, setTab] = useState<Tab>(storedTab);
  const { check } = pairing;

  useEffect(() => {
    document.title = "Morrowvane Remote";
    void check();
    if ("serviceWorker" in navigator && window.location.protocol === "https:") {
      navigator.serviceWorker.register("/sw.js").catch(() => {});
    }
  }, [check]);

  const choose = (t: Tab) => {
    setTab(t);
    try {
      localStorage.setItem(TAB_KEY, t);
    } catch {
      // Blocked storage: the tab is not remembered.
    }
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
          <main className="phone-tab" data-tab={tab} />
          <nav className="phone-tabs" aria-label="Remote">
            {TABS.map((t) => (
              <button
                type="button"
                key={t.id}
                className={`btn ghost${tab === t.id ? " on" : ""}`}
                aria-pressed={tab === t.id}
                onClick={() => choose(t.id)}
              >
                {t.label}
              </button>
            ))}
          </nav>
        </>
      )}
    </div>
  );
}
