// Fails the build when the built entry document holds anything a strict content-security policy
// would block: inline scripts, style elements, style attributes or inline event handlers.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const file = fileURLToPath(new URL("../dist/index.html", import.meta.url));
const html = readFileSync(file, "utf8");
const problems = [];

for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
  if (!/\bsrc\s*=/.test(m[1] ?? "")) problems.push("an inline <script> without src");
  else if ((m[2] ?? "").trim() !== "") problems.push("a <script src> with inline code");
}
if (/<style\b/i.test(html)) problems.push("a <style> element");
if (/\sstyle\s*=/i.test(html)) problems.push("a style= attribute");
if (/\son[a-z]+\s*=/i.test(html)) problems.push("an inline event handler attribute");
if (/javascript:/i.test(html)) problems.push("a javascript: address");

if (problems.length > 0) {
  console.error(`dist/index.html is not clean under a strict content-security policy:\n- ${problems.join("\n- ")}`);
  process.exit(1);
}
console.log("dist/index.html: no inline script or style");
