// The file id of a sprite's name. The back end takes ASCII letters, digits, "-" and "_" only
// (1 to 64 bytes), so every other run of characters, letters of other scripts included,
// becomes one "-": a sprite named "Füchsin" saves as "f-chsin" instead of being refused.
export function spriteSlug(name: string): string {
  const s = name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40)
    .replace(/-+$/g, "");
  return s || "sprite";
}
