/*
 * Collects a repository's state for the ship panel into one ShipInfo and turns it into JSON.
 * gather_ship_info resolves the folder and the repository root first, since the later git and gh
 * calls run in that root. A folder, repository or status that cannot be read ends the gathering; a
 * later question that fails leaves its field empty, or a note for amending, so the panel still
 * opens. The order matters in places: the task feeds the suggested branch, that branch decides
 * whether an open pull request is looked up, and the records are read before the unpushed commit
 * is sought among them.
 */
#include "ship/info.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/settings.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "ship/draft.hpp"
#include "ship/plan.hpp"
#include "ship/proc.hpp"
#include "ship/records.hpp"

namespace mv::ship {

namespace fs = std::filesystem;

namespace {

// With a detached HEAD, symbolic-ref -q fails without a message, which becomes nullopt here; a
// branch that has no commits yet still gives its name.
std::optional<std::string> current_branch(const std::string& git, const fs::path& root) {
  auto b = git_run(git, root, {"symbolic-ref", "--short", "-q", "HEAD"});
  if (!b || b->empty()) return std::nullopt;
  return *b;
}

// A hint path as a repository-relative text, or nothing.
std::optional<std::string> hint_text(const fs::path& folder, const fs::path& root, const std::string& hint) {
  // Relative hints are taken from the folder, not the root: with root /r and folder /r/src, the
  // hint a.cpp becomes src/a.cpp. A hint containing ".." is dropped rather than resolved.
  const fs::path given(hint);
  fs::path rebuilt;
  for (const auto& part : given.is_absolute() ? given : folder / given) {
    if (part == ".") continue;
    if (part == "..") return std::nullopt;
    rebuilt /= part;
  }
  fs::path rel;
  if (files::is_within(root, rebuilt)) {
    rel = rebuilt.lexically_relative(root);
  } else {
    // The path may reach the root through a symlink, so its parent is resolved and tried again.
    // The last part is left unresolved, so a deleted file still matches and a changed symlink
    // stands for itself, not its target.
    std::error_code ec;
    const fs::path parent = fs::canonical(rebuilt.parent_path(), ec);
    if (ec || !files::is_within(root, parent / rebuilt.filename())) return std::nullopt;
    rel = (parent / rebuilt.filename()).lexically_relative(root);
  }
  std::string text = rel.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text == ".") return std::nullopt;
  return text;
}

}  // namespace

// Absent values are written as null instead of being left out, so the reader finds the same keys
// whatever the repository's state.
json::Ordered ShipInfo::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["root"] = root;
  o["branch"] = branch ? json::Ordered(*branch) : json::Ordered(nullptr);
  o["default_branch"] = default_branch;
  o["suggested_branch"] = suggested_branch;
  o["remote"] = remote_url ? json::Ordered{{"name", "origin"}, {"url", *remote_url}, {"display", remote_display}}
                           : json::Ordered(nullptr);
  o["gh"] = gh ? gh->to_json() : json::Ordered(nullptr);
  json::Ordered fl = json::Ordered::array();
  for (const auto& f : files) {
    json::Ordered e = f.entry.to_json();
    e["from_run"] = f.from_run;
    fl.push_back(std::move(e));
  }
  o["files"] = std::move(fl);
  o["recorded"] = recorded;
  o["bases"] = bases;
  o["amend"] = amend ? json::Ordered{{"sha", amend->first}, {"subject", amend->second}} : json::Ordered(nullptr);
  o["amend_note"] = amend_note ? json::Ordered(*amend_note) : json::Ordered(nullptr);
  o["repo"] = repo ? json::Ordered(*repo) : json::Ordered(nullptr);
  o["text_model"] = text_model ? json::Ordered(*text_model) : json::Ordered(nullptr);
  o["text_model_cloud"] = text_model_cloud;
  o["existing_pr"] = pr_info_serialize(existing_pr);
  json::Ordered rs = json::Ordered::array();
  for (const auto& r : records) rs.push_back(r.to_json());
  o["records"] = std::move(rs);
  o["unpushed"] = unpushed ? unpushed->to_json() : json::Ordered(nullptr);
  o["task"] = task;
  return o;
}

Result<ShipInfo> gather_ship_info(app::AppState& st, const runs::LiveRuns& runs, const GitPrograms& progs,
                                  Source source) {
  const std::string& git = progs.git;
  auto folder = resolve_ship_source(st, source.run_id, source.project_path);
  if (!folder) return std::move(folder).take_error();
  source.project_path = *folder;
  auto root_r = git_require_repo(git, *folder);
  if (!root_r) return std::move(root_r).take_error();
  const fs::path root = *root_r;
  std::optional<DraftRunInfo> run;
  if (source.run_id) run = draft_run_summary(st, runs, *source.run_id);
  ShipInfo info;
  if (source.task && !unicode::trim(*source.task).empty()) info.task = *source.task;
  else if (run) info.task = run->task;

  // Relative hints are joined to this folder and then compared with the root, so its symlinks are
  // resolved first; if that fails the folder is used as it is.
  std::error_code ec;
  fs::path canon = fs::canonical(*folder, ec);
  if (ec) canon = *folder;
  std::vector<std::string> hints;
  std::set<std::string> seen;
  auto add_hint = [&](const std::string& h) {
    if (auto t = hint_text(canon, root, h); t && seen.insert(*t).second) hints.push_back(*t);
  };
  for (const auto& h : source.hint_paths) add_hint(h);
  if (run)
    for (const auto& h : run->changed_files) add_hint(h);

  auto status = git_status_entries(git, root);
  if (!status) return std::move(status).take_error();
  // The run's record decides, not what is still changed: once the run's files are committed, the
  // user's own stay apart from them.
  info.recorded = !seen.empty();
  for (auto& e : *status) {
    ShipFile f{std::move(e), false};
    f.from_run = seen.contains(f.entry.path);
    info.files.push_back(std::move(f));
  }
  info.branch = current_branch(git, root);
  const std::string default_branch = origin_default_branch(git, root);
  const std::string cur = info.branch.value_or("");
  // Work already on a branch of its own stays there; on the default branch, main, master or a
  // detached HEAD a new name is made up.
  if (!cur.empty() && cur != default_branch && cur != "main" && cur != "master") {
    info.suggested_branch = cur;
  } else {
    const std::string first = "mv/" + branch_slug(info.task);
    std::string candidate = first;
    // Counts up until the name is free: if mv/fix and mv/fix-2 exist, the result is mv/fix-3.
    for (int n = 2; git_succeeds(git, root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + candidate}); ++n)
      candidate = first + "-" + std::to_string(n);
    info.suggested_branch = candidate;
  }
  const std::string target =
      source.branch && !unicode::trim(*source.branch).empty() ? *source.branch : info.suggested_branch;

  const std::optional<std::string> configured = git_config_get(git, root);
  if (auto url = git_run(git, root, {"remote", "get-url", "origin"})) {
    info.remote_url = url_without_credentials(*url);
    info.remote_display = remote_display(*url);
    const std::string host = url_host(configured ? *configured : *info.remote_url);
    info.gh = gh_auth_state(progs.gh, root, host);
  }
  if (configured) info.repo = github_repo_from_url(*configured);
  // An open pull request matters only when the ship would go to the branch that is checked out. A
  // lookup that fails is treated like finding none.
  if (info.gh && info.gh->installed && info.gh->authed && info.repo && !cur.empty() && cur == target) {
    auto pr = find_open_pr(progs, root, *info.repo, cur);
    if (pr && *pr) info.existing_pr = **pr;
  }
  if (info.branch) {
    // This contacts origin, because amend_check fetches the branch before it answers.
    auto rec = amend_check(git, root, st.db, *info.branch);
    if (rec) {
      // Without a newline find gives npos and substr keeps the whole message; a message with CRLF
      // line ends would otherwise leave a '\r' on the subject.
      std::string subject = rec->message.substr(0, rec->message.find('\n'));
      if (!subject.empty() && subject.back() == '\r') subject.pop_back();
      info.amend = std::make_pair(rec->commit_sha.substr(0, 8), subject);
    } else if (rec.error().find("not made by Ship") == std::string::npos) {
      info.amend_note = rec.error();
    }
  }
  const std::optional<std::string> model = draft_text_model(st, run);
  if (model) {
    info.text_model = *model;
    const auto sep = model->find("::");
    // Counts as cloud only with text on both sides of the first "::": "a::b" does, "::b" and "a::"
    // do not.
    info.text_model_cloud = sep != std::string::npos && sep > 0 && sep + 2 < model->size();
  }
  Req key_req;
  key_req.run_id = source.run_id;
  key_req.project_path = *folder;
  const std::string key = ship_run_key(key_req);
  info.records = st.db.with([&](app::Connection& db) { return list_ship_records(db, key); });
  if (auto head = git_run(git, root, {"rev-parse", "--verify", "HEAD"}))
    info.unpushed = unpushed_head(info.records, root.string(), info.branch, *head);
  info.root = root.string();
  info.default_branch = default_branch;
  // Full ref names keep a local branch called origin/x apart from a remote one. Once the prefixes
  // (11 and 20 characters) are cut, the set merges main and origin/main into one sorted entry, and
  // origin's HEAD pointer is left out.
  if (auto refs = git_run(git, root, {"for-each-ref", "--format=%(refname)", "refs/heads", "refs/remotes/origin"})) {
    std::set<std::string> names;
    for (std::string line : nonempty_lines(*refs)) {
      if (line.rfind("refs/heads/", 0) == 0) line.erase(0, 11);
      else if (line.rfind("refs/remotes/origin/", 0) == 0) line.erase(0, 20);
      if (!line.empty() && line != "HEAD") names.insert(line);
    }
    info.bases.assign(names.begin(), names.end());
  }
  return info;
}

}  // namespace mv::ship
