#pragma once
// Sprites of the sprite studio: small animated text-art figures, one JSON file each in
// ~/.morrowvane/sprites, and the four quick studio commands that list, save, delete and export.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::images::sprites {

// One frame is a list of text rows; an animation a list of frames.
using Frame = std::vector<std::string>;
using Animation = std::vector<Frame>;

// One saved sprite. JSON keys: id, name, facesRight, fps, motion, anims (in this order).
struct CustomSprite {
  std::string id;
  std::string name;
  bool faces_right = true;
  double fps = 6.0;
  std::string motion = "walker";
  std::map<std::string, Animation> anims;  // ordered by name, so "idle" < "move" < "walk"
  static CustomSprite from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};

// The biggest sprite file read back; a longer one is left out of the list.
inline constexpr std::size_t kMaxSpriteFile = 4u << 20;

// 1 to 64 bytes, each an ASCII letter, an ASCII digit, '-' or '_'.
bool is_valid_id(std::string_view id);

// ~/.morrowvane/sprites (not created here).
std::filesystem::path sprites_dir();

// The file's text, pretty-printed with two-space indentation and no final line feed.
std::string sprite_file_text(const CustomSprite& s);

// One sprite file's text read back; nothing when it is not a sprite the list shows (a syntax
// error, text after the object, a required key missing, one of the six keys given twice, an id
// outside the rule, no "move" animation).
std::optional<CustomSprite> parse_sprite_file(std::string_view text);

// The commands' bodies.
Result<std::vector<CustomSprite>> list_sprites(const std::filesystem::path& dir);
Status save_sprite(const std::filesystem::path& dir, const CustomSprite& s);
Status delete_sprite(const std::filesystem::path& dir, std::string_view id);

// Writes an export the user chose a place for: the extension must be txt or html (any case);
// the path must be absolute, inside `home` once links on the way are followed, and not itself
// a link or anything but a regular file. The content goes to a new file beside it (O_EXCL),
// is flushed and renamed into place, so a failure leaves the old file whole.
Status save_export(const std::filesystem::path& home, std::string_view path, std::string_view content);

}  // namespace mv::images::sprites
