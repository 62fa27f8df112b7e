import { act, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { click, renderAt } from "../testing/render";
import { ConfirmDialog, ModalBox } from "./Dialog";

const key = (k: string, shift = false) =>
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey: shift, bubbles: true, cancelable: true }));
  });
const focused = () => (document.activeElement as HTMLElement | null)?.textContent || document.activeElement?.getAttribute("aria-label");

// A page with an opener, a dialog of three controls, and a confirmation over it.
function Page() {
  const [open, setOpen] = useState(false);
  const [ask, setAsk] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>OPEN</button>
      {open && (
        <ModalBox onCancel={() => setOpen(false)} role="dialog" aria-label="Box">
          <button onClick={() => setAsk(true)}>ONE</button>
          <button disabled>OFF</button>
          <input aria-label="TWO" />
          <button>THREE</button>
        </ModalBox>
      )}
      {ask && <ConfirmDialog title="Sure?" body="" confirmLabel="YES" cancelLabel="NO" onConfirm={() => setAsk(false)} onCancel={() => setAsk(false)} />}
    </>
  );
}

let unmount = () => {};
afterEach(() => unmount());

describe("modal focus", () => {
  it("takes focus, keeps Tab inside both ways, closes on Escape and gives the focus back", async () => {
    ({ unmount } = await renderAt(<Page />));
    const opener = [...document.querySelectorAll("button")].find((b) => b.textContent === "OPEN")!;
    opener.focus();
    await click(opener);
    expect(focused()).toBe("ONE");
    const order: (string | null | undefined)[] = [];
    for (let i = 0; i < 3; i++) {
      key("Tab");
      order.push(focused());
    }
    expect(order).toEqual(["TWO", "THREE", "ONE"]);
    key("Tab", true);
    expect(focused()).toBe("THREE");
    key("Escape");
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("answers keys only in the topmost modal: Escape closes the confirmation, not the dialog under it", async () => {
    ({ unmount } = await renderAt(<Page />));
    await click([...document.querySelectorAll("button")].find((b) => b.textContent === "OPEN"));
    await click([...document.querySelectorAll("button")].find((b) => b.textContent === "ONE"));
    expect(focused()).toBe("NO");
    key("Tab");
    expect(focused()).toBe("YES");
    key("Tab");
    expect(focused()).toBe("NO");
    key("Escape");
    expect(document.querySelector("[role=alertdialog]")).toBeNull();
    expect(document.querySelector("[role=dialog]")).not.toBeNull();
    expect(focused()).toBe("ONE");
    key("Escape");
    expect(document.querySelector("[role=dialog]")).toBeNull();
  });

  it("focuses the box itself when it holds no control", async () => {
    ({ unmount } = await renderAt(<ModalBox onCancel={() => {}} role="dialog" aria-label="Picture" />));
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Picture");
  });
});
