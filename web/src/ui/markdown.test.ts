import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";

describe("markdown view", () => {
  it("renders code blocks with a head naming the language and a copy button", () => {
    const html = renderMarkdown("```ts extra\nconst a = 1 < 2;\n```\n\n    indented <b>");
    const doc = new DOMParser().parseFromString(html, "text/html");
    const heads = [...doc.querySelectorAll(".md-code-head span")].map((e) => e.textContent);
    expect(heads).toEqual(["ts", "text"]);
    expect(doc.querySelectorAll("button[data-copy]")).toHaveLength(2);
    expect(doc.querySelectorAll("pre code")[0]?.textContent).toBe("const a = 1 < 2;");
    expect(doc.querySelector("pre b")).toBeNull();
  });

  it("strips scripts, handlers, forms, inputs and style", () => {
    const html = renderMarkdown(
      '<script>alert(1)</script><img src=x onerror="alert(1)"><form><input></form><style>*{}</style><a href="javascript:alert(1)" target="_blank" style="color:red">x</a>',
    );
    expect(html).not.toMatch(/script|onerror|<form|<input|<style|javascript:|style=/i);
    expect(html).toContain('target="_blank"');
  });

  it("keeps single line breaks as soft breaks and renders tables", () => {
    const html = renderMarkdown("one\ntwo\n\n| a | b |\n|---|---|\n| 1 | 2 |");
    expect(html).not.toContain("<br");
    expect(html).toContain("<table>");
  });
});
