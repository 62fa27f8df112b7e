// The page table of the sidebar, in default order.

export interface NavEntry {
  path: string;
  name: string;
  subtitle: string;
}

export const NAV: NavEntry[] = [
  { path: "/", name: "MISSION CONTROL", subtitle: "overview of your local models, agents and machine" },
  { path: "/chat", name: "CHAT", subtitle: "talk to a local or cloud model" },
  { path: "/agents", name: "AGENTS", subtitle: "coding agents working inside your projects" },
  { path: "/flows", name: "FLOWS", subtitle: "drag, wire and route agents visually" },
  { path: "/library", name: "LIBRARY", subtitle: "chat with your own documents" },
  { path: "/ideas", name: "IDEA WREN", subtitle: "seeded project generator" },
  { path: "/images", name: "IMAGE STUDIO", subtitle: "generate and edit images with Gemini or OpenAI" },
  { path: "/studio", name: "ASCII STUDIO", subtitle: "make and export ascii animations" },
  { path: "/sprites", name: "SPRITE LAB", subtitle: "draw creatures, or prompt a model to" },
  { path: "/visualizer", name: "VISUALIZER", subtitle: "music in ascii" },
  { path: "/skills", name: "SKILLS", subtitle: "know-how your agents can load" },
  { path: "/mcp", name: "MCP TOOLS", subtitle: "plug external tools into your agents" },
  { path: "/arena", name: "ARENA", subtitle: "one prompt, many models, you judge" },
  { path: "/evals", name: "EVALS", subtitle: "measure a model or harness on a fixed set of coding tasks" },
  { path: "/lab", name: "MODEL LAB", subtitle: "can it drive an agent? how fast?" },
  { path: "/models", name: "MODELS", subtitle: "download, inspect and remove Ollama models" },
  { path: "/projects", name: "PROJECTS", subtitle: "folders your agents are allowed to touch" },
  { path: "/performance", name: "PERFORMANCE", subtitle: "live CPU, memory, disk and network" },
  { path: "/activity", name: "ACTIVITY", subtitle: "event log for this machine" },
  { path: "/appearance", name: "APPEARANCE", subtitle: "palette, backdrop shaders and display effects" },
  { path: "/settings", name: "SETTINGS", subtitle: "Ollama endpoint, cloud providers, model defaults and agent policy" },
];

export const PATHS = NAV.map((e) => e.path);
export const LOCKED = new Set(["/", "/settings"]);

export function navEntry(path: string): NavEntry {
  return NAV.find((e) => e.path === path) ?? (NAV[0] as NavEntry);
}

/** The entry a route belongs to: "/" only matches itself, others also match paths below them. */
export function currentEntry(route: string): NavEntry {
  const p = route.replace(/\/+$/, "") || "/";
  if (p === "/") return NAV[0] as NavEntry;
  return NAV.find((e) => e.path !== "/" && (p === e.path || p.startsWith(`${e.path}/`))) ?? (NAV[0] as NavEntry);
}

/** Position in the default table, 1-based. */
export function defaultPosition(path: string): number {
  return PATHS.indexOf(path) + 1;
}

/** Pages with a title of their own. */
const TITLES: Record<string, string> = {
  "/chat": "Chat · Morrowvane",
  "/agents": "Agents · Morrowvane",
  "/flows": "Flows · Morrowvane",
  "/library": "Library · Morrowvane",
  "/ideas": "Idea Wren · Morrowvane",
  "/images": "Image Studio · Morrowvane",
  "/skills": "Skills · Morrowvane",
  "/mcp": "MCP Tools · Morrowvane",
  "/arena": "Arena · Morrowvane",
  "/evals": "Evals · Morrowvane",
  "/lab": "Model Lab · Morrowvane",
  "/models": "Models · Morrowvane",
  "/projects": "Projects · Morrowvane",
};

/** The phone's pages, drawn without the frame, are named for the phone. */
const PHONE_TITLES: Record<string, string> = { "/pair": "Pair · Morrowvane Remote", "/remote": "Morrowvane Remote" };

export function windowTitle(route: string): string {
  const phone = PHONE_TITLES[route.replace(/\/+$/, "")];
  if (phone) return phone;
  const own = TITLES[currentEntry(route).path];
  if (own) return own;
  return `Morrowvane Vesk Edition · ${currentEntry(route).name}`;
}
