// Markdown to sanitised HTML. Every Markdown text the pages show goes through here.

import DOMPurify from "dompurify";
import { Marked } from "marked";

export function escapeHtml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

const md = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    code({ text, lang }) {
      const word = (lang ?? "").trim().split(/\s+/)[0] || "text";
      return (
        `<div class="md-code"><div class="md-code-head"><span>${escapeHtml(word)}</span>` +
        `<button type="button" class="md-copy" data-copy="1" aria-label="Copy code">copy</button></div>` +
        `<pre><code>${escapeHtml(text)}</code></pre></div>`
      );
    },
  },
});

export function renderMarkdown(text: string): string {
  const html = md.parse(text, { async: false }) as string;
  return DOMPurify.sanitize(html, {
    ADD_ATTR: ["data-copy", "target"],
    FORBID_TAGS: ["style", "form", "input"],
    // Style attributes would be refused by the page's content-security policy anyway.
    FORBID_ATTR: ["style"],
  });
}
