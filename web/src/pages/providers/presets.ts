// The provider presets offered when a provider is added. Other pages use `isLocalPreset` to tell
// the local image servers from cloud providers.

export type KeyNeed = "required" | "optional" | "none";

export interface Preset {
  id: string;
  name: string;
  baseUrl: string;
  key: KeyNeed;
  local: boolean;
  note: string;
}

export const PRESETS: Preset[] = [
  { id: "openai", name: "OpenAI", baseUrl: "https://api.openai.com/v1", key: "required", local: false, note: "" },
  { id: "deepseek", name: "DeepSeek", baseUrl: "https://api.deepseek.com/v1", key: "required", local: false, note: "" },
  {
    id: "moonshot",
    name: "Kimi (Moonshot)",
    baseUrl: "https://api.moonshot.ai/v1",
    key: "required",
    local: false,
    note: "Keys made on the China-region platform use https://api.moonshot.cn/v1 instead.",
  },
  { id: "openrouter", name: "OpenRouter", baseUrl: "https://openrouter.ai/api/v1", key: "required", local: false, note: "" },
  { id: "groq", name: "Groq", baseUrl: "https://api.groq.com/openai/v1", key: "required", local: false, note: "" },
  { id: "mistral", name: "Mistral", baseUrl: "https://api.mistral.ai/v1", key: "required", local: false, note: "" },
  { id: "xai", name: "xAI", baseUrl: "https://api.x.ai/v1", key: "required", local: false, note: "" },
  {
    id: "gemini",
    name: "Google Gemini",
    baseUrl: "https://generativelanguage.googleapis.com/v1beta/openai",
    key: "required",
    local: false,
    note: "",
  },
  { id: "together", name: "Together AI", baseUrl: "https://api.together.xyz/v1", key: "required", local: false, note: "" },
  {
    id: "anthropic",
    name: "Anthropic",
    baseUrl: "https://api.anthropic.com/v1",
    key: "required",
    local: false,
    note: "Anthropic calls its OpenAI-compatible endpoint a test layer, not for production.",
  },
  {
    id: "sdwebui",
    name: "Draw Things / Stable Diffusion WebUI",
    baseUrl: "http://127.0.0.1:7860",
    key: "none",
    local: true,
    note:
      "Makes images on this computer and sends nothing anywhere. Draw Things: turn on its API server with the HTTP protocol (default port 7860). Stable Diffusion WebUI and its variants: start them with the option --api.",
  },
  {
    id: "custom",
    name: "Custom",
    baseUrl: "http://127.0.0.1:1234/v1",
    key: "optional",
    local: false,
    note: "Any OpenAI-compatible server: LM Studio, vLLM, llama.cpp, ...",
  },
];

export function presetOf(id: string): Preset | undefined {
  return PRESETS.find((p) => p.id === id);
}

export function isLocalPreset(id: string): boolean {
  return presetOf(id)?.local === true;
}
