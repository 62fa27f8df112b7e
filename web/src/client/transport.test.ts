import { beforeEach, describe, expect, it } from "vitest";
import { TOKEN_KEY, takeBridgeToken } from "./transport";

describe("browser-mode token", () => {
  beforeEach(() => {
    sessionStorage.clear();
    history.replaceState(null, "", "/");
  });

  it("takes the token from the fragment, keeps it for reloads and clears the address", () => {
    history.replaceState(null, "", "/activity?x=1#token=abc123");
    expect(takeBridgeToken(window)).toBe("abc123");
    expect(sessionStorage.getItem(TOKEN_KEY)).toBe("abc123");
    expect(location.hash).toBe("");
    expect(location.pathname + location.search).toBe("/activity?x=1");
    // A reload has no fragment any more, but the same session.
    expect(takeBridgeToken(window)).toBe("abc123");
  });

  it("finds nothing without a fragment or a kept token", () => {
    history.replaceState(null, "", "/#other=1");
    expect(takeBridgeToken(window)).toBeNull();
    expect(location.hash).toBe("#other=1");
  });
});
