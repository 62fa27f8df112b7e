import { useState } from "react";
import { Panel } from "../../ui/components";
import { defaultDeviceName, PAIR_FROM_LINK, PAIR_HOWTO, PAIR_NOTE } from "./remoteModel";

/** "PAIR THIS DEVICE": the link (from the address, or pasted), the device's name and PAIR. */
export function PairCard({
  secret,
  error,
  onPair,
}: {
  secret: string;
  error: string;
  onPair: (link: string, name: string) => Promise<boolean>;
}) {
  const [link, setLink] = useState("");
  const [name, setName] = useState(() => defaultDeviceName(navigator.userAgent));
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    try {
      await onPair(secret || link, name);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel title="PAIR THIS DEVICE" accent="var(--violet)">
      {secret ? (
        <p>{PAIR_FROM_LINK}</p>
      ) : (
        <>
          <p>{PAIR_HOWTO}</p>
          <label className="field">
            <span>PAIRING LINK</span>
            <input value={link} onChange={(e) => setLink(e.target.value)} autoComplete="off" />
          </label>
        </>
      )}
      <label className="field">
        <span>DEVICE NAME</span>
        <input value={name} maxLength={40} onChange={(e) => setName(e.target.value)} />
      </label>
      {error && (
        <p className="red" role="alert">
          {error}
        </p>
      )}
      <button type="button" className="btn" disabled={busy || !name.trim()} onClick={() => void submit()}>
        PAIR
      </button>
      <p className="hint">{PAIR_NOTE}</p>
    </Panel>
  );
}
