import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../client/bridge";
import { mode, phoneCall } from "../../client/index";
import { phoneToken, UNPAIRED_EVENT } from "../../client/phone";
import { defaultDeviceName, pairingSecret, SCAN_HINT } from "./remoteModel";

export type PairPhase = "loading" | "unpaired" | "offline" | "ready";

export interface Pairing {
  phase: PairPhase;
  name: string;
  error: string;
  check: () => Promise<void>;
  pair: (link: string, deviceName: string) => Promise<boolean>;
}

/** The page's pairing state: whether this browser is a paired device of the computer. */
export function usePairing(): Pairing {
  const [phase, setPhase] = useState<PairPhase>("loading");
  const [name, setName] = useState("");
  const [error, setError] = useState("");

  const check = useCallback(async () => {
    setError("");
    if (mode() === "phone" && !phoneToken()) {
      setPhase("unpaired");
      return;
    }
    try {
      const me = await phoneCall<{ name: string }>("remote_me");
      setName(me.name);
      setPhase("ready");
    } catch (e) {
      const text = errorText(e);
      if (text.startsWith("Not signed in")) {
        setPhase("unpaired");
      } else {
        setError(text);
        setPhase("offline");
      }
    }
  }, []);

  useEffect(() => {
    const onUnpaired = () => setPhase("unpaired");
    window.addEventListener(UNPAIRED_EVENT, onUnpaired);
    return () => window.removeEventListener(UNPAIRED_EVENT, onUnpaired);
  }, []);

  const pair = useCallback(async (link: string, deviceName: string) => {
    const secret = pairingSecret(link);
    if (!secret) {
      setError(SCAN_HINT);
      return false;
    }
    const n = deviceName.trim() || defaultDeviceName(navigator.userAgent);
    setError("");
    try {
      const device = await phoneCall<{ name: string }>("remote_pair", { secret, name: n });
      setName(device.name);
      setPhase("ready");
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  }, []);

  return { phase, name, error, check, pair };
}
