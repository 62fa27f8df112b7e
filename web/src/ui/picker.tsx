// The folder picker: the window shell's dialog, or an in-page path field in browser mode.

import { createRoot } from "react-dom/client";
import { call, errorText } from "../client/index";
import { PathDialog } from "./Dialog";

export const NO_DIALOGS = "Dialogs are not available in browser mode.";

function pathPrompt(title: string): Promise<string | null> {
  return new Promise((resolve) => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    const done = (path: string | null) => {
      root.unmount();
      host.remove();
      resolve(path);
    };
    root.render(<PathDialog title={title} onDone={done} />);
  });
}

/** One folder, or null when the user cancels. Other failures are thrown. */
export async function pickFolder(title: string): Promise<string | null> {
  let picked: unknown;
  try {
    picked = await call("plugin:dialog|open", { options: { directory: true, multiple: false, title } });
  } catch (e) {
    if (errorText(e) === NO_DIALOGS) return pathPrompt(title);
    throw e;
  }
  if (Array.isArray(picked)) picked = picked[0];
  return typeof picked === "string" ? picked : null;
}
