// Folder and file pickers: the window shell's system dialog, or, where there is none (browser
// mode), the program's own picker of the home folder.

import { createRoot } from "react-dom/client";
import { platformSaveText } from "../client/core";
import { call, errorText } from "../client/index";
import { FileBrowser } from "./FileBrowser";

export const NO_DIALOGS = "Dialogs are not available in browser mode.";

function inPagePicker(title: string, directory: boolean, saveName?: string): Promise<string | null> {
  return new Promise((resolve) => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    const done = (path: string | null) => {
      root.unmount();
      host.remove();
      resolve(path);
    };
    root.render(<FileBrowser title={title} directory={directory} saveName={saveName} onDone={done} />);
  });
}

async function pick(title: string, directory: boolean): Promise<string | null> {
  let picked: unknown;
  try {
    picked = await call("plugin:dialog|open", { options: { directory, multiple: false, title } });
  } catch (e) {
    if (errorText(e) === NO_DIALOGS) return inPagePicker(title, directory);
    throw e;
  }
  if (Array.isArray(picked)) picked = picked[0];
  return typeof picked === "string" ? picked : null;
}

/**
 * Several folders or files at once from the system dialog (filtered by extension for files); in
 * browser mode the in-page picker gives one. Empty when the user cancels.
 */
export async function pickPaths(title: string, directory: boolean, extensions: string[] = []): Promise<string[]> {
  let picked: unknown;
  const filters = !directory && extensions.length ? [{ name: "Documents", extensions }] : undefined;
  try {
    picked = await call("plugin:dialog|open", { options: { directory, multiple: true, title, filters } });
  } catch (e) {
    if (errorText(e) !== NO_DIALOGS) throw e;
    picked = await inPagePicker(title, directory);
  }
  const list = Array.isArray(picked) ? picked : [picked];
  return list.filter((p): p is string => typeof p === "string" && p.trim() !== "").map((p) => p.trim());
}

/** One folder, or null when the user cancels. Other failures are thrown. */
export function pickFolder(title: string): Promise<string | null> {
  return pick(title, true);
}

/** One file, or null when the user cancels. Other failures are thrown. */
export function pickFile(title: string): Promise<string | null> {
  return pick(title, false);
}

/**
 * Asks where to save `suggestedName` (the window's save dialog with only the name preset, or in
 * browser mode the in-page picker of the home folder) and writes `text` there. The saved path,
 * or null when the user cancels; a failure to write is thrown.
 */
export async function saveText(suggestedName: string, text: string): Promise<string | null> {
  const picked = await pickSavePath(suggestedName);
  if (picked === null) return null;
  return platformSaveText(picked, text);
}

/**
 * Where to save `suggestedName`: the window's save dialog (with the given filters), or in
 * browser mode the in-page picker of the home folder with a name field. Null when cancelled.
 */
export async function pickSavePath(suggestedName: string, filters?: { name: string; extensions: string[] }[]): Promise<string | null> {
  let picked: unknown;
  try {
    picked = await call("plugin:dialog|save", { options: filters ? { defaultPath: suggestedName, filters } : { defaultPath: suggestedName } });
  } catch (e) {
    if (errorText(e) !== NO_DIALOGS) throw e;
    picked = await inPagePicker("SAVE AS", true, suggestedName);
  }
  return typeof picked === "string" && picked !== "" ? picked : null;
}
