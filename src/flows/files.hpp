#pragma once
// Flow files under <data>/flows: the autosaved flow being edited ("current.json"), the flows the
// user saved by name ("saved/<stem>.json") and the user's templates ("templates/<stem>.json"),
// with the eleven built-in templates beside them. Every write replaces its file whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "flows/model.hpp"

namespace mv::flows::files {

namespace fs = std::filesystem;

// A flow or template file larger than this is refused when read.
inline constexpr std::size_t kFlowFileLimit = 8u << 20;
inline constexpr const char* kBadFileName = "That is not a valid flow file name.";

// A saved flow file as the list shows it.
struct SavedFlowInfo {
  std::string file;
  std::string name;
  std::size_t nodes = 0;
  std::string updated_at;
  json::Ordered to_json() const;
};

// A template: a built-in one (no file) or one the user saved.
struct TemplateInfo {
  std::string id;
  std::string name;
  std::string blurb;
  std::string category;  // "BUILT-IN" or "MINE"
  std::optional<std::string> file;
  Flow flow;
  json::Ordered to_json() const;
};

// Letters, digits, space, "-" and "_" kept; blanks joined; at most 80 characters, with a blank
// left at the cut dropped too; the fallback when nothing is left.
std::string sanitize_name(std::string_view name, std::string_view fallback);
Status check_file_name(std::string_view file);
// Replaces the file whole (a temporary beside it, flushed, renamed over it).
Status write_json_atomic(const fs::path& target, std::string_view bytes);
// The flow of a file, with dangling wires dropped.
Result<Flow> read_flow_file(const fs::path& path);
// The "*.json" entries of a folder, in byte order; nothing when it cannot be listed.
std::vector<fs::path> list_json_files(const fs::path& folder);
std::vector<SavedFlowInfo> list_saved(const std::vector<fs::path>& paths);
std::optional<SavedFlowInfo> find_name_clash(const fs::path& flows_dir, const std::string& name,
                                             const std::optional<std::string>& opened_from);
// A file's modification time as RFC 3339 (UTC, "+00:00"); empty when it cannot be read.
std::string modified_at(const fs::path& path);

// The built-in templates: their embedded text, and the records read from it. Never fail.
std::string_view builtin_text();
std::vector<TemplateInfo> builtin_templates();

// The commands' bodies over a flows folder.
std::optional<Flow> autosave_get(const fs::path& flows_dir);
Status autosave_set(const fs::path& flows_dir, const Flow& flow);
Result<SavedFlowInfo> save(const fs::path& flows_dir, const Flow& flow, const std::optional<std::string>& opened_from,
                           bool overwrite);
Result<Flow> load(const fs::path& flows_dir, const std::string& file);
Status delete_saved(const fs::path& flows_dir, const std::string& file);
std::vector<TemplateInfo> templates(const fs::path& flows_dir);
Result<TemplateInfo> template_save(const fs::path& flows_dir, const std::string& name, const std::string& blurb,
                                   const Flow& flow);
Status template_delete(const fs::path& flows_dir, const std::string& file);

}  // namespace mv::flows::files
