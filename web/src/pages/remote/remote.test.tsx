import { afterEach, describe, expect, it } from "vitest";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { RemotePage } from "./PhonePages";
import { RemotePanel } from "./RemotePanel";
import { age, countdown, defaultDeviceName, pairingSecret, type RemoteStatus, secondsLeft, statusLine } from "./remoteModel";

let unmount = () => {};
afterEach(() => unmount());

const running: RemoteStatus = {
  enabled: true,
  status: { state: "running", url: "https://pc.tail1.ts.net:47821", host: "pc.tail1.ts.net", ip: "100.64.0.1", port: 47821 },
  devices: [{ id: "d1", name: "Pocket", paired_at: "2026-01-01T00:00:00Z", last_seen: "2026-01-01T00:00:00Z" }],
};

describe("remote texts", () => {
  it("says what the server is doing", () => {
    expect(statusLine(running, false)).toBe("● Listening on pc.tail1.ts.net (100.64.0.1:47821) · Tailscale only");
    expect(statusLine({ ...running, status: { state: "error", message: "Nope." } }, false)).toBe("○ Nope.");
    expect(statusLine({ ...running, status: { state: "off" } }, false)).toBe("○ Not running.");
    expect(statusLine({ ...running, enabled: false, status: { state: "off" } }, false)).toBeNull();
    expect(statusLine(running, true)).toMatch(/^starting… asking Tailscale/);
  });

  it("reads links, names and times", () => {
    const links: [string, string][] = [
      [" https://pc.tail1.ts.net:47821/pair#abc \n", "abc"],
      ["abc", "abc"],
      ["x# abc ", "abc"],
      ["   ", ""],
    ];
    for (const [input, secret] of links) expect(pairingSecret(input)).toBe(secret);
    expect(defaultDeviceName("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)")).toBe("iPhone");
    expect(defaultDeviceName("Mozilla/5.0 (Linux; Android 14)")).toBe("Android phone");
    expect(defaultDeviceName("Mozilla/5.0 (X11; Linux x86_64)")).toBe("Browser");
    expect(countdown(299)).toBe("4:59");
    expect(countdown(5)).toBe("0:05");
    expect(secondsLeft(10_000, 10_600)).toBe(0);
    expect(secondsLeft(10_000, 9_400)).toBe(1);
    expect(age("2026-01-01T00:00:00Z", Date.parse("2026-01-01T02:30:00Z"))).toBe("2h ago");
  });
});

describe("remote panel", () => {
  it("shows a code with its countdown and revokes only on the second press", async () => {
    let status = running;
    const sent = fakeBackEnd({
      remote_status: () => status,
      remote_pair_start: () => ({ url: "https://pc.tail1.ts.net:47821/pair#s", svg: "<svg/>", expires_in_secs: 300 }),
      remote_pair_cancel: () => null,
      remote_revoke: () => {
        status = { ...running, devices: [] };
        return status;
      },
    });
    const r = await renderAt(<RemotePanel />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("● Listening on pc.tail1.ts.net");
    await click(button(r.host, "PAIR A DEVICE"));
    expect(r.host.querySelector("img.remote-qr")?.getAttribute("src")).toBe("data:image/svg+xml;charset=utf-8,%3Csvg%2F%3E");
    expect(r.host.textContent).toMatch(/valid for (5:00|4:59)/);
    expect(button(r.host, "PAIR A DEVICE")?.disabled).toBe(true);

    await click(button(r.host, "REVOKE"));
    expect(sent.some((m) => m.cmd === "remote_revoke")).toBe(false);
    await click(button(r.host, "CONFIRM REVOKE"));
    expect(sent.filter((m) => m.cmd === "remote_revoke").map((m) => m.args)).toEqual([{ id: "d1" }]);
    expect(r.host.textContent).toContain("No devices are paired.");

    await click(button(r.host, "CANCEL"));
    expect(r.host.querySelector("img.remote-qr")).toBeNull();
    await settle();
    r.unmount();
    unmount = () => {};
    expect(sent.filter((m) => m.cmd === "remote_pair_cancel").length).toBe(2);
  });
});

describe("the phone's page in the computer's own window", () => {
  it.each([
    ["on", running, "This is the phone's page: the phone server serves it to your paired phones at https://pc.tail1.ts.net:47821/remote."],
    [
      "off",
      { ...running, enabled: false, status: { state: "off" } } as RemoteStatus,
      "This is the phone's page: the phone server serves it to your paired phones. The phone server is off: switch it on under Settings → REMOTE · PHONE.",
    ],
  ])("says the phone server serves it (%s), and asks for nothing only a phone has", async (_, status, said) => {
    const sent = fakeBackEnd({ remote_status: () => status });
    const r = await renderAt(<RemotePage />, "/remote");
    unmount = r.unmount;
    await settle();
    expect(r.host.querySelector(".hint")?.textContent).toBe(said);
    expect(r.host.textContent).not.toContain("not found");
    expect(sent.map((m) => m.cmd)).toEqual(["remote_status"]);
  });
});
