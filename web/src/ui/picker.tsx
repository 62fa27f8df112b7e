// Folder and file pickers: the window shell's system dialog, or, where there is none (browser
// mode), the program's own picker of the home folder.

import { createRoot } from "react-dom/client";
import { call, errorText } from "../client/index";
import { FileBrowser } from "./FileBrowser";

export const NO_DIALOGS = "Dialogs are not available in browser mode.";

function inPagePicker(title: string, directory: boolean): Promise<string | null> {
  return new Promise((resolve) => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    const done = (path: string | null) => {
      root.unmount();
      host.remove();
      resolve(path);
    };
    root.render(<FileBrowser title={title} directory={directory} onDone={done} />);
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

/** One folder, or null when the user cancels. Other failures are thrown. */
export function pickFolder(title: string): Promise<string | null> {
  return pick(title, true);
}

/** One file, or null when the user cancels. Other failures are thrown. */
export function pickFile(title: string): Promise<string | null> {
  return pick(title, false);
}
