// Saving a studio export: the save dialog (one filter named after the extension), then the
// studio's own write command. The note to show, or "" when the user cancelled.

import { call, errorText } from "../../client/index";
import { pickSavePath } from "../../ui/picker";

export async function saveExport(name: string, ext: "txt" | "html", content: string): Promise<string> {
  const file = `${name}.${ext}`;
  let path: string | null;
  try {
    path = await pickSavePath(file, [{ name: ext.toUpperCase(), extensions: [ext] }]);
  } catch (e) {
    return `save failed: ${errorText(e)}`;
  }
  if (path === null) return "";
  try {
    await call("studio_save_text", { path, content });
    return `saved ${path.split("/").pop() ?? file}`;
  } catch (e) {
    return `save failed: ${errorText(e)}`;
  }
}

/** Copies text to the clipboard, or through a hidden text area when the clipboard is refused. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.className = "offscreen";
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}
