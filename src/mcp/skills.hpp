#pragma once
// Skills: folders holding a SKILL.md (front matter with a name and a description, then
// instructions) that agents load with use_skill. Two roots: ~/.morrowvane/skills
// ("Morrowvane") and ~/.claude/skills ("Claude Code", when the setting include_claude_skills
// allows it). Nothing is cached: every listing walks the folders afresh.
//
// Only regular files are read, and no further than the limits (40,000 bytes for an agent,
// 200,000 for the page, 8000 bytes looked at for zero bytes): a FIFO or device named SKILL.md is
// skipped, never opened for reading.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}

namespace mv::mcp {

namespace fs = std::filesystem;

// A skill: a folder with a SKILL.md, from our own library or Claude Code's.
struct Skill {
  std::string id;
  std::string name;
  std::string description;
  std::string dir;
  std::string source;

  // {id, name, description, dir, source}.
  json::Ordered to_json() const;
};

// The sources a skill comes from.
inline constexpr const char* kOwnSource = "Morrowvane";
inline constexpr const char* kClaudeSource = "Claude Code";

// ~/.morrowvane/skills and ~/.claude/skills; fail with kNoHome without a home folder.
Result<fs::path> skills_dir();
Result<fs::path> claude_skills_dir();

// The name and description of a SKILL.md's front matter (absent keys stay empty).
struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};
FrontMatter parse_front_matter(std::string_view text);

// The skills below root (none when it is no folder), and those of every source. find_skill fails
// with ErrorCode::not_found "That skill is no longer in the library. Rescan."
std::vector<Skill> scan_skills_dir(const fs::path& root, const std::string& source);
std::vector<Skill> list_skills(bool include_claude);
// include_claude_skills, true unless a boolean false is stored.
bool include_claude_setting(app::AppState& st);
Result<Skill> find_skill(app::AppState& st, const std::string& id);

// The text of a skill's file (SKILL.md when none is named), for an agent.
Result<std::string> read_skill_file(const fs::path& folder, const std::optional<std::string>& file);
// The names directly inside the folder but SKILL.md and hidden ones, sorted.
std::vector<std::string> list_skill_files(const fs::path& folder);

// What shows a path in the file manager; handed in by start-up (tests record the calls).
struct Opener {
  std::function<Status(const fs::path&)> reveal;       // an existing path, selected in its folder
  std::function<Status(const fs::path&)> open_folder;  // an existing folder
};

// Makes "my-skill-<n>" in the own skills folder (the first free n; the folder's creation is the
// claim, so two at once never share one) with a template SKILL.md, shows it, and answers the
// folder.
Result<fs::path> create_skill(const Opener& opener);

// Shows the path selected; a path that does not exist yet opens its parent (made when missing).
Status reveal_path(const Opener& opener, const fs::path& path);
// Opens a folder; anything that is not a folder is refused, never opened or run.
Status open_folder(const Opener& opener, const fs::path& path);

}  // namespace mv::mcp
