/*
 * Keeps flows and templates as JSON files under one folder: the autosave in current.json, named
 * flows in saved/ and the user's templates in templates/. A display name is turned into a file
 * stem by sanitize_name, and a stem that comes back from a caller must pass check_file_name before
 * it becomes part of a path. Writes go through write_json_atomic. Flows are read by
 * read_flow_file, while templates, which wrap a flow in a name and blurb, have their own reader
 * and are listed after the built-in ones.
 */
#include "flows/files.hpp"

#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"

namespace mv::flows::files {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale. Slashes, dots and all bytes of
// non-ASCII characters are left out, which is why a sanitized stem cannot name another folder.
bool kept_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_';
}

// Cuts at the last dot only, so "a.b.json" gives "a.b".
std::string stem_of(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  return unicode::lossy(dot == std::string::npos ? name : name.substr(0, dot));
}

std::string os_text(int err) { return os_error_text(err); }

// A file that is already gone counts as a failure, not as success.
Status remove_file(const fs::path& path, const char* prefix) {
  if (::unlink(path.c_str()) != 0) return fail(ErrorCode::io, std::string(prefix) + os_text(errno));
  return {};
}

}  // namespace

json::Ordered SavedFlowInfo::to_json() const {
  return json::Ordered{{"file", file}, {"name", name}, {"nodes", nodes}, {"updated_at", updated_at}};
}

// "file" is null for built-in templates, which have no file to delete.
json::Ordered TemplateInfo::to_json() const {
  return json::Ordered{{"id", id},
                       {"name", name},
                       {"blurb", blurb},
                       {"category", category},
                       {"file", json::or_null(file)},
                       {"flow", flow.to_json()}};
}

// Drops other characters first and joins the words after that, so blanks left around a dropped
// character collapse: " My / Flow: v2" becomes "My Flow v2". Running it on its own result changes
// nothing, and check_file_name relies on that. The fallback is returned as given when nothing is
// left.
std::string sanitize_name(std::string_view name, std::string_view fallback) {
  std::string kept;
  for (char c : name)
    if (kept_char(c)) kept += c;
  std::string joined;
  std::size_t i = 0;
  while (i < kept.size()) {
    while (i < kept.size() && kept[i] == ' ') ++i;
    std::size_t j = i;
    while (j < kept.size() && kept[j] != ' ') ++j;
    if (j > i) {
      if (!joined.empty()) joined += ' ';
      joined.append(kept, i, j - i);
    }
    i = j;
  }
  if (joined.size() > 80) joined.resize(80);  // ASCII only: bytes are characters
  // A cut can leave a blank at the end; such a stem would fail check_file_name, so the flow
  // could be listed but neither loaded nor deleted.
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  if (joined.empty()) return std::string(fallback);
  return joined;
}

// Accepts only names that sanitize_name would leave alone: "../x" would become "x", so it is
// refused. The name comes without ".json", since a dot is refused too.
Status check_file_name(std::string_view file) {
  if (file.empty() || sanitize_name(file, "") != file) return fail(ErrorCode::invalid, kBadFileName);
  return {};
}

// Creates the folder when needed, so the first save works in an empty flows folder. Mode 0600 lets
// only the owner read or write the file.
Status write_json_atomic(const fs::path& target, std::string_view bytes) {
  if (target.has_parent_path()) {
    if (auto made = mv::files::make_dirs(target.parent_path()); !made)
      return fail(ErrorCode::io, "Could not create " + target.parent_path().string() + ": " + made.error());
  }
  auto s = mv::files::write_atomic(target, bytes, 0600);
  if (!s)
    return fail(ErrorCode::io,
                "Could not write " + target.string() + ": " + mv::files::write_failure_cause(s.error(), target));
  return {};
}

Result<Flow> read_flow_file(const fs::path& path) {
  // A flow's nodes run commands and models: one another user can change is not read.
  if (auto trusted = mv::files::check_trusted(path, "The flow"); !trusted) return std::move(trusted).take_error();
  auto text = mv::files::read_whole(path, kFlowFileLimit);
  if (!text) return fail(ErrorCode::io, "Could not read " + path.string() + ": " + text.error());
  // Checked before parsing so that bad encoding gets its own message and not a JSON error.
  if (!unicode::is_valid(*text))
    return fail(ErrorCode::invalid, "Could not read " + path.string() + ": stream did not contain valid UTF-8");
  auto flow = Flow::from_text(*text);
  if (!flow) return fail(ErrorCode::invalid, path.string() + " is not a valid flow: " + flow.error());
  // Callers therefore get the flow after pruning, which may differ from what the file holds.
  prune_wires(*flow);
  return flow;
}

// A folder that cannot be opened, such as one not yet created, gives an empty list. An error
// midway ends the walk but keeps what was found.
std::vector<fs::path> list_json_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // A bare ".json" has no stem and is skipped; the extension must be in lower case.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the lists stable between calls.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

// Gives an empty string when the file cannot be examined, so a listing does not fail over a
// missing time.
std::string modified_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto t =
      std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return time::format_rfc3339(time::Nanos(t));
}

// Files that cannot be read as flows are left out silently, so one bad file does not hide the
// others. The name comes from the file's content and can differ from its stem.
std::vector<SavedFlowInfo> list_saved(const std::vector<fs::path>& paths) {
  std::vector<SavedFlowInfo> out;
  for (const auto& p : paths) {
    auto flow = read_flow_file(p);
    if (!flow) continue;
    out.push_back(SavedFlowInfo{stem_of(p), flow->name, flow->nodes.size(), modified_at(p)});
  }
  return out;
}

// Compares stems, not display names, because the stem decides which file is written: "Bug/Triage"
// and "BugTriage" clash.
std::optional<SavedFlowInfo> find_name_clash(const fs::path& flows_dir, const std::string& name,
                                             const std::optional<std::string>& opened_from) {
  const std::string stem = sanitize_name(name, "flow");
  const fs::path path = flows_dir / "saved" / (stem + ".json");
  // The flow was opened from this very file, so saving over it is an ordinary save.
  if (opened_from && *opened_from == stem) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto flow = read_flow_file(path);
  if (flow) return SavedFlowInfo{stem, flow->name, flow->nodes.size(), modified_at(path)};
  // An unreadable file still counts as a clash, under its stem and with 0 nodes, so that it is not
  // overwritten without the user's consent.
  return SavedFlowInfo{stem, stem, 0, modified_at(path)};
}

// A missing autosave and a broken one look the same to the caller: there is nothing to restore.
std::optional<Flow> autosave_get(const fs::path& flows_dir) {
  auto flow = read_flow_file(flows_dir / "current.json");
  if (!flow) return std::nullopt;
  return std::move(*flow);
}

Status autosave_set(const fs::path& flows_dir, const Flow& flow) {
  return write_json_atomic(flows_dir / "current.json", flow.serialize());
}

// When a flow was renamed since it was opened, this writes a new file and leaves the old one in
// place.
Result<SavedFlowInfo> save(const fs::path& flows_dir, const Flow& flow, const std::optional<std::string>& opened_from,
                           bool overwrite) {
  auto clash = find_name_clash(flows_dir, flow.name, opened_from);
  if (clash && !overwrite)
    return fail(ErrorCode::refused, "A different saved flow is already named \"" + clash->name +
                                        "\". Choose another name, or confirm the overwrite.");
  // Must use the same fallback and folder as find_name_clash, or the check would look at a
  // different file from the one written.
  const std::string stem = sanitize_name(flow.name, "flow");
  const fs::path path = flows_dir / "saved" / (stem + ".json");
  if (auto s = write_json_atomic(path, flow.serialize_file()); !s) return std::move(s).take_error();
  return SavedFlowInfo{stem, flow.name, flow.nodes.size(), modified_at(path)};
}

Result<Flow> load(const fs::path& flows_dir, const std::string& file) {
  if (auto s = check_file_name(file); !s) return std::move(s).take_error();
  return read_flow_file(flows_dir / "saved" / (file + ".json"));
}

Status delete_saved(const fs::path& flows_dir, const std::string& file) {
  if (auto s = check_file_name(file); !s) return s;
  return remove_file(flows_dir / "saved" / (file + ".json"), "Could not delete the flow: ");
}

// The embedded text must be a valid JSON array whose entries have an id, name, blurb and flow,
// because the parse result is used without a check. It is parsed afresh on each call.
std::vector<TemplateInfo> builtin_templates() {
  std::vector<TemplateInfo> out;
  auto parsed = json::parse(builtin_text(), {.refuse_duplicates = true});
  for (const auto& b : *parsed) {
    out.push_back(TemplateInfo{"builtin." + b.at("id").get<std::string>(), b.at("name").get<std::string>(),
                               b.at("blurb").get<std::string>(), "BUILT-IN", std::nullopt,
                               Flow::from_json(b.at("flow"))});
  }
  return out;
}

namespace {

// Skips a file that fails any check, so one damaged template does not empty the list.
std::vector<TemplateInfo> user_templates(const std::vector<fs::path>& paths) {
  std::vector<TemplateInfo> out;
  for (const auto& p : paths) {
    if (!mv::files::check_trusted(p, "The template")) continue;
    auto text = mv::files::read_file(p, kFlowFileLimit);
    if (!text || !unicode::is_valid(*text)) continue;
    auto parsed = json::parse(*text, {.refuse_duplicates = true});
    if (!parsed || !parsed->is_object()) continue;
    // A missing or mistyped member raises DecodeError, which drops only this file.
    try {
      std::string name = json::decode<std::string>(required_member(*parsed, "name"));
      std::string blurb = json::decode<std::string>(required_member(*parsed, "blurb"));
      Flow flow = Flow::from_json(required_member(*parsed, "flow"));
      prune_wires(flow);
      const std::string stem = stem_of(p);
      out.push_back(TemplateInfo{"user." + stem, std::move(name), std::move(blurb), "MINE", stem, std::move(flow)});
    } catch (const json::DecodeError&) {}
  }
  return out;
}

}  // namespace

std::vector<TemplateInfo> templates(const fs::path& flows_dir) {
  auto out = builtin_templates();
  auto mine = user_templates(list_json_files(flows_dir / "templates"));
  out.insert(out.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  return out;
}

// The flow is copied so that it can take the template's name without changing the caller's. Names
// that reduce to the same stem share one file.
Result<TemplateInfo> template_save(const fs::path& flows_dir, const std::string& name_in, const std::string& blurb_in,
                                   const Flow& flow_in) {
  const std::string name(unicode::trim(name_in));
  if (name.empty()) return fail(ErrorCode::invalid, "Give the template a name.");
  if (flow_in.nodes.empty()) return fail(ErrorCode::invalid, "The flow is empty.");
  const std::string blurb(unicode::trim(blurb_in));
  const std::string stem = sanitize_name(name, "template");
  Flow flow = flow_in;
  flow.name = name;
  json::Ordered file{{"name", name}, {"blurb", blurb}, {"flow", flow.to_json()}};
  if (auto s = write_json_atomic(flows_dir / "templates" / (stem + ".json"), json::write_pretty(file)); !s)
    return std::move(s).take_error();
  return TemplateInfo{"user." + stem, name, blurb, "MINE", stem, std::move(flow)};
}

// Takes the bare stem from the template's "file" field, not its id: the dot in "user." would be
// refused.
Status template_delete(const fs::path& flows_dir, const std::string& file) {
  if (auto s = check_file_name(file); !s) return s;
  return remove_file(flows_dir / "templates" / (file + ".json"), "Could not delete the template: ");
}

}  // namespace mv::flows::files
