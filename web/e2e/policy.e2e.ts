import { describe, expect, it } from "vitest";
import { NAV } from "../src/shell/nav";
import { useProgram } from "./fixture";
import { networkQuiet } from "./harness";

// Every page of the frame, opened in Chromium under the content-security policy the program
// sends: the console must carry no policy violation and the page no violation event.
describe("the content-security policy", () => {
  const mv = useProgram();

  it("is never violated on any page", async () => {
    const page = await mv.page();
    const violations: string[] = [];
    page.on("console", (m) => {
      if (/Content[- ]Security[- ]Policy|Refused to (load|execute|apply|connect)/i.test(m.text())) {
        violations.push(`${page.url()}: ${m.text()}`);
      }
    });
    await page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => {
        console.error(`Content-Security-Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    const paths = [...NAV.map((n) => n.path), "/settings/autopilot", "/no-such-page"];
    for (const path of paths) {
      const address = new URL(page.url());
      address.pathname = path;
      address.search = "";
      await page.goto(address.toString());
      await expect.poll(() => page.locator(".page").count()).toBeGreaterThan(0);
      // Let late scripts, styles and images of the page load.
      await networkQuiet(page);
    }
    expect(violations).toEqual([]);
    await page.close();
  });
});
