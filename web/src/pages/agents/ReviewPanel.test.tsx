import { act } from "react";
import { afterEach, expect, it } from "vitest";
import type { AgentSession } from "../../client/agents";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { renderAt, settle } from "../../testing/render";
import { ReviewPanel } from "./ReviewPanel";

let unmount = () => {};
afterEach(() => unmount());

it("REVIEW CHANGES takes the focus, closes on Escape and hands the focus back to what opened it", async () => {
  fakeBackEnd({ review_hunks: () => ({ files: [], in_place: false, note: null }) });
  const opener = document.createElement("button");
  document.body.appendChild(opener);
  opener.focus();
  let closed = 0;
  const session = { summary: { id: "run-1" } } as unknown as AgentSession;
  ({ unmount } = await renderAt(<ReviewPanel s={session} onClose={() => closed++} onAsk={() => {}} />));
  await settle();
  const dialog = document.querySelector("[role=dialog][aria-label='REVIEW CHANGES']");
  expect(dialog?.contains(document.activeElement)).toBe(true);
  act(() => {
    document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  });
  expect(closed).toBe(1);
  unmount();
  unmount = () => {};
  expect(document.activeElement).toBe(opener);
  opener.remove();
});
