import { useEffect, useRef, useState } from "react";
import { errorText } from "../../client/bridge";
import { call } from "../../client/index";
import { usePoll } from "../../client/poll";
import { Panel, Toggle } from "../../ui/components";
import { useAlive } from "../useAlive";
import "./remote.css";
import {
  age,
  countdown,
  DEVICES_NOTE,
  IPHONE_NOTE,
  LEAD,
  type PairCode,
  type RemoteStatus,
  SCAN_NOTE,
  secondsLeft,
  statusLine,
  SWITCH_HINT,
  SWITCH_LABEL,
} from "./remoteModel";

/** The desktop's Remote section: the switch, the server's state, pairing and the paired devices. */
export function RemotePanel() {
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [switching, setSwitching] = useState(false);
  const [error, setError] = useState("");
  const [code, setCode] = useState<{ url: string; svg: string; expiry: number } | null>(null);
  const [left, setLeft] = useState(0);
  const [copied, setCopied] = useState(false);
  const [armed, setArmed] = useState<string | null>(null);
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useAlive();

  usePoll(() => {
    call<RemoteStatus>("remote_status")
      .then((s) => alive.current && setStatus(s))
      .catch((e) => alive.current && setError(errorText(e)));
  }, 2000);

  useEffect(
    () => () => {
      if (armTimer.current) clearTimeout(armTimer.current);
      call("remote_pair_cancel").catch(() => {});
    },
    [],
  );

  useEffect(() => {
    if (!code) return;
    const tick = () => {
      const s = secondsLeft(code.expiry, Date.now());
      setLeft(s);
      if (s === 0) setCode(null);
    };
    tick();
    const t = setInterval(tick, 500);
    return () => clearInterval(t);
  }, [code]);

  const toggle = async (on: boolean) => {
    setError("");
    setCode(null);
    setSwitching(true);
    try {
      const s = await call<RemoteStatus>("remote_set_enabled", { enabled: on });
      if (alive.current) setStatus(s);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setSwitching(false);
    }
  };

  const pairStart = async () => {
    setError("");
    try {
      const c = await call<PairCode>("remote_pair_start");
      if (alive.current) setCode({ url: c.url, svg: c.svg, expiry: Date.now() + c.expires_in_secs * 1000 });
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const pairCancel = () => {
    setCode(null);
    call("remote_pair_cancel").catch(() => {});
  };

  const copy = async () => {
    if (!code) return;
    try {
      await navigator.clipboard.writeText(code.url);
      setCopied(true);
      setTimeout(() => alive.current && setCopied(false), 1500);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const revoke = async (id: string) => {
    if (armed !== id) {
      setArmed(id);
      if (armTimer.current) clearTimeout(armTimer.current);
      armTimer.current = setTimeout(() => alive.current && setArmed(null), 4000);
      return;
    }
    setArmed(null);
    try {
      const s = await call<RemoteStatus>("remote_revoke", { id });
      if (alive.current) setStatus(s);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const line = statusLine(status, switching);
  const running = status?.status.state === "running";
  const now = Date.now();
  return (
    <Panel title="REMOTE · PHONE" accent="var(--violet)">
      <p className="hint">{LEAD}</p>
      <Toggle
        checked={status?.enabled ?? false}
        label={SWITCH_LABEL}
        hint={SWITCH_HINT}
        disabled={switching || !status}
        onchange={(v) => void toggle(v)}
      />
      {line && (
        <p className={`remote-status ${running ? "mint" : "amber"}`} role="status">
          {line}
        </p>
      )}
      {running && (
        <div className="remote-pair">
          <button type="button" className="btn" disabled={code !== null} onClick={() => void pairStart()}>
            PAIR A DEVICE
          </button>
          {code && (
            <div className="remote-code">
              <img
                className="remote-qr"
                alt="Pairing QR code"
                src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(code.svg)}`}
              />
              <p>valid for {countdown(left)}</p>
              <p className="hint">{SCAN_NOTE}</p>
              <button type="button" className="btn ghost" onClick={() => void copy()}>
                {copied ? "COPIED" : "COPY LINK"}
              </button>
              <button type="button" className="btn ghost muted" onClick={pairCancel}>
                CANCEL
              </button>
              <p className="hint">{IPHONE_NOTE}</p>
            </div>
          )}
        </div>
      )}
      <h3 className="sub">PAIRED DEVICES</h3>
      {status && status.devices.length === 0 && <p className="hint">No devices are paired.</p>}
      {status?.devices.map((d) => (
        <div className="remote-device" key={d.id}>
          <span className="name">{d.name}</span>
          <span className="hint">
            paired {age(d.paired_at, now)} · last seen {age(d.last_seen, now)}
          </span>
          <button type="button" className="btn ghost red" onClick={() => void revoke(d.id)}>
            {armed === d.id ? "CONFIRM REVOKE" : "REVOKE"}
          </button>
        </div>
      ))}
      <p className="hint">{DEVICES_NOTE}</p>
      {error && (
        <p className="red" role="alert">
          {error}
        </p>
      )}
    </Panel>
  );
}
