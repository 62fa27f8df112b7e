import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackEnd } from "../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../testing/render";
import { FileBrowser, type BrowseListing } from "./FileBrowser";

const listing = (path: string, folders: string[] = []): BrowseListing => ({
  path,
  parent: path === "/home/me" ? null : "/home/me",
  home: "/home/me",
  entries: folders.map((f) => ({ name: f, path: `${path}/${f}`, directory: true })),
  truncated: false,
});

// Listings answered only when the test says so, by the path asked for.
function heldListings() {
  const waiting = new Map<string, (l: BrowseListing) => void>();
  fakeBackEnd({
    "plugin:dialog|browse": ({ path }) =>
      new Promise<BrowseListing>((resolve) => waiting.set(typeof path === "string" ? path : "/home/me", resolve)),
  });
  return async (path: string, l: BrowseListing) => {
    await act(async () => waiting.get(path)?.(l));
    await settle();
  };
}

let unmount = () => {};
afterEach(() => unmount());

async function typeInto(input: HTMLInputElement, text: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("file browser", () => {
  it("keeps a path typed before the first listing came, and saves there", async () => {
    const answer = heldListings();
    const picked: (string | null)[] = [];
    const r = await renderAt(<FileBrowser title="SAVE AS" directory saveName="log.txt" onDone={(p) => picked.push(p)} />);
    unmount = r.unmount;
    const [path] = [...r.host.querySelectorAll("input.field")] as HTMLInputElement[];
    await typeInto(path as HTMLInputElement, "/home/me/typed");
    await answer("/home/me", listing("/home/me", ["exports"]));
    expect(path?.value).toBe("/home/me/typed");
    expect(r.host.querySelector('[aria-label="Current folder"]')?.textContent).toBe("/home/me");
    await click(button(r.host, "Save"));
    expect(picked).toEqual(["/home/me/typed/log.txt"]);
  });

  it("shows the folder chosen last when an earlier listing answers after it", async () => {
    const answer = heldListings();
    const r = await renderAt(<FileBrowser title="Choose" directory onDone={() => {}} />);
    unmount = r.unmount;
    await answer("/home/me", listing("/home/me", ["slow", "fast"]));
    await click(button(r.host, "slow/"));
    await click(button(r.host, "fast/"));
    await answer("/home/me/fast", listing("/home/me/fast"));
    await answer("/home/me/slow", listing("/home/me/slow"));
    expect(r.host.querySelector('[aria-label="Current folder"]')?.textContent).toBe("/home/me/fast");
    expect((r.host.querySelector("input.field") as HTMLInputElement).value).toBe("/home/me/fast");
  });
});
