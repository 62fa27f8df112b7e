/*
 * Keeps text-art sprites as one JSON file per id in a folder the caller names, and writes text
 * exports to a place under the home folder. Saving goes from a CustomSprite through
 * sprite_file_text to an atomic write; listing goes the other way, through parse_sprite_file for
 * each file. The id rule and the need for a "move" animation are checked on both ways, so a file
 * edited by hand has to meet the same rules as one saved here. Nothing is kept in memory between
 * calls.
 */
#include "images/sprites.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace mv::images::sprites {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKeys[] = {"id", "name", "facesRight", "fps", "motion", "anims"};

bool is_sprite_key(std::string_view k) { return std::find(std::begin(kKeys), std::end(kKeys), k) != std::end(kKeys); }

// True when the top-level object names one of the six keys twice (nested objects may repeat
// their names: a later animation of the same name wins).
bool repeats_a_key(std::string_view text) {
  // The parser's callback sees each key as it is read, before a second value can take the place of
  // the first. For {"id":"a","id":"b"} the second insert of "id" reports false and sets the flag.
  std::set<std::string> seen;
  bool repeated = false;
  auto cb = [&](int depth, json::Ordered::parse_event_t event, json::Ordered& parsed) {
    // Depth 1 means a key of the outer object; the names inside "anims" come at depth 2 and are
    // passed over.
    if (depth == 1 && event == json::Ordered::parse_event_t::key) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (is_sprite_key(k) && !seen.insert(k).second) repeated = true;
    }
    return true;
  };
  // Text that does not parse counts as repeating, so the one test in parse_sprite_file turns it
  // away as well.
  try {
    const auto whole = json::Ordered::parse(text.begin(), text.end(), cb);
    (void)whole;
  } catch (const std::exception&) { return true; }
  return repeated;
}

// The extension of the last component, ASCII-lower-cased; "" when it has none.
std::string export_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "..") return "";
  const auto dot = last.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".txt" gives "", while "notes.old.TXT"
  // gives "txt".
  if (dot == std::string_view::npos || dot == 0) return "";
  return text::ascii_lower(last.substr(dot + 1));
}

}  // namespace

CustomSprite CustomSprite::from_json(const json::Ordered& v) {
  json::Fields f(v, "struct CustomSprite");
  CustomSprite s;
  // The id, name and anims are required. The other three fall back to the same values as the
  // struct's own initialisers, so the two sets of defaults must be changed together.
  s.id = f.req<std::string>("id");
  s.name = f.req<std::string>("name");
  s.faces_right = f.opt_or<bool>("facesRight", true);
  s.fps = f.opt_or<double>("fps", 6.0);
  s.motion = f.opt_or<std::string>("motion", "walker");
  s.anims = f.req<std::map<std::string, Animation>>("anims");
  return s;
}

json::Ordered CustomSprite::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["name"] = name;
  o["facesRight"] = faces_right;
  o["fps"] = fps;
  json::Ordered a = json::Ordered::object();
  // Animations are written in the map's name order, whatever order they were added in, so equal
  // sprites give equal text.
  for (const auto& [k, frames] : anims) a[k] = frames;
  o["motion"] = motion;
  o["anims"] = std::move(a);
  return o;
}

// The id becomes a file name. With neither '.' nor '/' allowed, dir / (id + ".json") names an
// entry directly in dir, which save_sprite and delete_sprite depend on.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

fs::path sprites_dir() { return paths::dot_dir() / "sprites"; }

std::string sprite_file_text(const CustomSprite& s) { return json::write_pretty(s.to_json()); }

std::optional<CustomSprite> parse_sprite_file(std::string_view text) {
  auto parsed = json::parse(text);
  // The text is parsed a second time here because a finished object holds each key once and no
  // longer shows a repeat.
  if (!parsed || repeats_a_key(text)) return std::nullopt;
  auto s = json::try_decode<CustomSprite>(*parsed);
  if (!s || !is_valid_id(s->id) || !s->anims.count("move")) return std::nullopt;
  return std::move(*s);
}

Result<std::vector<CustomSprite>> list_sprites(const fs::path& dir) {
  std::vector<CustomSprite> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A folder that cannot be opened, such as one not created yet, gives an empty list and not an
  // error.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // The match is exact: "a.JSON" and a file named just ".json" are both passed over.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    auto bytes = files::read_regular_prefix(it->path(), kMaxSpriteFile);
    // A file that cannot be read or is over the limit is skipped, so one bad file does not hide
    // the rest.
    if (!bytes || bytes->longer) continue;
    if (auto s = parse_sprite_file(bytes->bytes)) out.push_back(std::move(*s));
  }
  // Names compare byte by byte, so "Zed" comes before "ant"; equal names stay in folder order.
  std::stable_sort(out.begin(), out.end(),
                   [](const CustomSprite& a, const CustomSprite& b) { return a.name < b.name; });
  return out;
}

Status save_sprite(const fs::path& dir, const CustomSprite& s) {
  // Both checks come before the folder is made, so a refused sprite leaves the disk untouched.
  if (!is_valid_id(s.id)) return fail(ErrorCode::invalid, "Sprite id may only contain letters, digits, '-' and '_'");
  if (!s.anims.count("move")) return fail(ErrorCode::invalid, "A sprite needs a \"move\" animation");
  if (auto made = files::make_dirs(dir); !made)
    return fail(ErrorCode::io, "Could not create the sprites folder: " + made.error());
  if (auto w = files::write_atomic(dir / (s.id + ".json"), sprite_file_text(s), 0600); !w) {
    return fail(ErrorCode::io, "Could not save the sprite: " + w.error());
  }
  return {};
}

Status delete_sprite(const fs::path& dir, std::string_view id) {
  if (!is_valid_id(id)) return fail(ErrorCode::invalid, "Invalid sprite id");
  const fs::path file = dir / (std::string(id) + ".json");
  // A file that is already gone counts as deleted, so repeating the call succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return fail(ErrorCode::io, "Could not delete the sprite: " + os_error_text(errno));
  }
  return {};
}

Status save_export(const fs::path& home, std::string_view path, std::string_view content) {
  const std::string ext = export_extension(path);
  if (ext != "txt" && ext != "html") return fail(ErrorCode::invalid, "Exports are saved as .txt or .html");
  const std::string shown(path);
  auto refuse = [&](const std::string& why) { return fail(ErrorCode::io, "Could not write " + shown + ": " + why); };
  // System calls stop at a NUL: "/h/a\0.txt" passes the extension test, yet lstat would look at
  // "/h/a". It must be refused before the first such call.
  if (path.find('\0') != std::string_view::npos) return refuse("the path holds a NUL character");
  const fs::path p(shown);
  if (!p.is_absolute()) return refuse("the path is not absolute");
  struct stat st {};
  // lstat looks at the last component itself, so a link is seen as a link. When it fails, usually
  // because the file is new, the folder checks below decide.
  if (::lstat(p.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return refuse("it is a link; choose the file itself");
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  }
  // The folder may lie behind links; the file itself may not, and the place must be in home.
  auto dir = files::resolve_within(home, p.parent_path());
  if (!dir) return refuse("choose a place inside your home folder (" + home.string() + ")");
  if (::stat(dir->c_str(), &st) != 0) return refuse(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return refuse(os_error_text(ENOTDIR));
  // The write uses the resolved folder that was just checked plus the bare file name, and does not
  // walk the given path's links again.
  if (auto w = files::write_atomic(*dir / p.filename(), content, 0600); !w)
    return refuse(files::write_failure_cause(w.error(), *dir / p.filename()));
  return {};
}

}  // namespace mv::images::sprites
