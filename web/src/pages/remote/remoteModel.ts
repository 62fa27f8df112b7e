// Remote's texts and small rules, shared by the desktop section and the phone's pages.

export type RemotePhase =
  | { state: "off" }
  | { state: "starting" }
  | { state: "running"; url: string; host: string; ip: string; port: number }
  | { state: "error"; message: string };

export interface RemoteDevice {
  id: string;
  name: string;
  paired_at: string;
  last_seen: string;
}

export interface RemoteStatus {
  enabled: boolean;
  status: RemotePhase;
  devices: RemoteDevice[];
}

export interface PairCode {
  url: string;
  svg: string;
  expires_in_secs: number;
}

export const LEAD =
  "Use your iPhone (or any browser on your tailnet) as a remote screen for this computer: chat with your models, start agents on your saved projects, watch them work and approve or deny their requests. Models, files and API keys stay here. It is served over HTTPS on your Tailscale address only, never on your local network or the internet.";
export const SWITCH_LABEL = "ALLOW REMOTE ACCESS OVER TAILSCALE";
export const SWITCH_HINT = "Off by default. Remembered, so the server starts with the app only if this is on.";
export const STARTING = "starting… asking Tailscale for an HTTPS certificate can take a few seconds.";
export const SCAN_NOTE = "Scan with the phone's camera (the phone must be on the same tailnet). The code works once.";
export const IPHONE_NOTE =
  "On iPhone: after pairing, tap Share → Add to Home Screen. If the home-screen app asks to pair again, show a new code here and paste the link into it.";
export const DEVICES_NOTE =
  "A paired device can chat, start agents on saved projects and answer approvals. It cannot change settings, see API keys or widen an agent's access (Read only / Ask / Auto stay as saved here). Revoking cuts it off immediately. Every remote action is written to Activity with the device name. Push notifications are not available yet.";
export const SCAN_HINT = "Scan the QR code on the computer, or paste its pairing link.";
export const PAIR_FROM_LINK = "This link pairs this device with your computer.";
export const PAIR_HOWTO =
  "On your computer open Settings → Remote → Pair a device, then scan the QR code with this phone’s camera, or paste the link below.";
export const PAIR_NOTE =
  "The code works once and expires after 5 minutes. After pairing, this device can chat, run agents on your saved projects and approve or deny their requests. It cannot change settings or see your API keys. You can revoke it any time on the computer.";

/** The status line under the switch; null when nothing is to be said. */
export function statusLine(s: RemoteStatus | null, switching: boolean): string | null {
  if (switching || s?.status.state === "starting") return STARTING;
  if (!s) return null;
  if (s.status.state === "running") return `● Listening on ${s.status.host} (${s.status.ip}:${s.status.port}) · Tailscale only`;
  if (s.status.state === "error") return `○ ${s.status.message}`;
  if (s.enabled) return "○ Not running.";
  return null;
}

/**
 * What the computer's own window says on the phone's page, "/remote": the phone server serves that
 * page to paired phones, at its address while it runs.
 */
export function servedByPhoneServer(s: RemoteStatus | null): string {
  if (s?.status.state === "running") return `This is the phone's page: the phone server serves it to your paired phones at ${s.status.url}/remote.`;
  return "This is the phone's page: the phone server serves it to your paired phones. The phone server is off: switch it on under Settings → REMOTE · PHONE.";
}

/** Seconds left until `expiry` (ms since the epoch), rounded, never below zero. */
export function secondsLeft(expiry: number, now: number): number {
  return Math.max(0, Math.round((expiry - now) / 1000));
}

/** "4:05" */
export function countdown(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

/** The secret of a pasted pairing link or bare code: after the first "#", trimmed. */
export function pairingSecret(input: string): string {
  const t = input.trim();
  const hash = t.indexOf("#");
  return (hash >= 0 ? t.slice(hash + 1) : t).trim();
}

/** A device name guessed from the browser. */
export function defaultDeviceName(userAgent: string): string {
  if (/iPhone/.test(userAgent)) return "iPhone";
  if (/iPad/.test(userAgent)) return "iPad";
  if (/Android/.test(userAgent)) return "Android phone";
  if (/Macintosh|Mac OS X/.test(userAgent)) return "Mac browser";
  if (/Windows/.test(userAgent)) return "Windows browser";
  return "Browser";
}

/** "3m", "2h", "5d" since an RFC 3339 time; "just now" under a minute. */
export function age(iso: string, now: number): string {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return "—";
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}
