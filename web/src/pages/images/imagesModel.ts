// The images page's pure parts: preferences, progress and cut texts.

import type { ImageModel } from "../../client/images";

export type ImagePrefs = { model: string | null; ratio: string | null; count: number };

/** The stored preferences applied to the models offered now. */
export function applyPrefs(models: ImageModel[], stored: unknown): ImagePrefs {
  const p = (stored ?? {}) as { model?: unknown; ratio?: unknown; count?: unknown };
  const chosen = models.find((m) => m.id === p.model) ?? models[0] ?? null;
  const ratio = typeof p.ratio === "string" && chosen?.aspect_ratios.includes(p.ratio) ? p.ratio : null;
  const n = typeof p.count === "number" && Number.isFinite(p.count) ? Math.round(p.count) : 1;
  return { model: chosen?.id ?? null, ratio, count: Math.min(4, Math.max(1, n)) };
}

/** "50%" and " · about 3s left", or nothing while the server reports no progress. */
export function progressText(p: { progress: number; eta_secs: number | null } | null): string | null {
  if (!p || !(p.progress > 0)) return null;
  const eta = p.eta_secs != null && p.eta_secs > 0 ? ` · about ${Math.ceil(p.eta_secs)}s left` : "";
  return `${Math.round(p.progress * 100)}%${eta}`;
}

/** The first n characters, trimmed, with "…" when anything was cut. */
export function cut(text: string, n: number): string {
  const chars = [...text];
  if (chars.length <= n) return text;
  return chars.slice(0, n).join("").trim() + "…";
}

/** The models grouped by provider, in the order they came. */
export function groups(models: ImageModel[]): { label: string; models: ImageModel[] }[] {
  const out: { key: string; label: string; models: ImageModel[] }[] = [];
  for (const m of models) {
    let g = out.find((x) => x.key === m.provider_id);
    if (!g) {
      g = { key: m.provider_id, label: (m.local ? "LOCAL · " : "☁ ") + m.provider_name.toUpperCase(), models: [] };
      out.push(g);
    }
    g.models.push(m);
  }
  return out;
}

export type InputPicture = { path: string; name: string; src: string };

const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "webp"];

function extensionOf(name: string): string {
  return name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "";
}

/** The name an input picture shows: a path's file name ("dropped image" for a data address). */
export function inputName(path: string): string {
  return path.startsWith("data:") ? "dropped image" : (path.split("/").pop() ?? path);
}

/**
 * Files dropped in a browser, which gives no paths: each PNG, JPEG or WebP file (by its name)
 * read as a data address, at most `room` of them. The error names the first refusal.
 */
export async function readDropped(files: File[], room: number): Promise<{ paths: string[]; names: Record<string, string>; error: string }> {
  const paths: string[] = [];
  const names: Record<string, string> = {};
  let error = "";
  for (const f of files) {
    if (!IMAGE_EXTENSIONS.includes(extensionOf(f.name))) {
      error ||= `${f.name} is not a PNG, JPEG or WebP image.`;
      continue;
    }
    if (paths.length >= room) {
      error ||= "At most 4 input images.";
      break;
    }
    const address = await new Promise<string>((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result));
      r.onerror = () => reject(new Error(`Could not read ${f.name}.`));
      r.readAsDataURL(f);
    });
    paths.push(address);
    names[address] = f.name;
  }
  return { paths, names, error };
}

/**
 * Which of `paths` join the input pictures, in order: only PNG, JPEG and WebP files (or data
 * addresses), at most 4 in all, none twice. The error names the first refusal ("" when none).
 */
export function addInputs(current: InputPicture[], paths: string[]): { added: string[]; error: string } {
  const added: string[] = [];
  let error = "";
  for (const path of paths) {
    const name = inputName(path);
    if (!path.startsWith("data:") && !IMAGE_EXTENSIONS.includes(extensionOf(name))) {
      error ||= `${name} is not a PNG, JPEG or WebP image.`;
      continue;
    }
    if (current.length + added.length >= 4) {
      error ||= "At most 4 input images.";
      break;
    }
    if (current.some((c) => c.path === path) || added.includes(path)) continue;
    added.push(path);
  }
  return { added, error };
}
