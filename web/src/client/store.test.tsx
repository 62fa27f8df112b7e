import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { renderAt } from "../testing/render";
import { Store, useStore } from "./store";

let unmount = () => {};
afterEach(() => unmount());

describe("useStore", () => {
  it("renders again only when the selected part changes", async () => {
    const store = new Store({ count: 1, other: "a" });
    let renders = 0;
    function Count() {
      renders += 1;
      const n = useStore(store, (v) => v.count);
      return <span className="n">{n}</span>;
    }
    const r = await renderAt(<Count />);
    unmount = r.unmount;
    const before = renders;
    await act(async () => store.patch({ other: "b" }));
    expect(renders).toBe(before);
    await act(async () => store.patch({ count: 2 }));
    expect(r.host.querySelector(".n")?.textContent).toBe("2");
    expect(renders).toBe(before + 1);
  });
});
