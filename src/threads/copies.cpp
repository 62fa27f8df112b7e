/*
 * Gives a run its own git worktree and branch, and later takes the worktree away again.
 * make_run_copy questions the repository, picks a free branch name and adds the worktree; its
 * record reaches the database only through record_copy, and discard_copy undoes a start that
 * failed. Every removal of a finished copy goes through remove_copy, which first has
 * checked_copy_path confirm the folder. Rows are not deleted on removal but given a removed_at
 * time, matched by path because several runs can share one copy. Git and disk work happen between
 * the short database calls, not inside them.
 */
#include "threads/copies.hpp"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/rows.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/os_error.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "llm/errors.hpp"
#include "ship/proc.hpp"
#include "ship/repo.hpp"
#include "ship/repo_lock.hpp"
#include "terminal/sessions.hpp"

namespace mv::threads {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoCommits = "This repository has no commits yet. Make a first commit, then try again.";

using ship::repository_lock;

// The id becomes a folder name under the copies folder, so separators and dots are refused. An
// empty id would name the copies folder itself.
bool usable_run_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string random_suffix() { return random_hex(3); }  // 6 lowercase hex digits, as a UUID's first 6

// Tells from git's error text that another git process held a lock. Such a clash passes with time,
// so make_run_copy retries with the same branch name instead of choosing a new one.
bool lock_conflict(const std::string& err) {
  return err.find(".lock': File exists") != std::string::npos || err.find("cannot lock ref") != std::string::npos;
}

// What one git call tells about the project's repository: its top folder (canonical), the
// commit HEAD names, and the branches that already begin with a copy's branch prefix
// ("refs/heads/mv/<slug>-...").
struct RepositoryFacts {
  // Canonical, so it can be compared with the canonical project folder.
  fs::path root;
  // Becomes the record's base_sha, the commit a review of the copy is compared with.
  std::string head;
  std::set<std::string> copy_branches;
};

// The views point into `out`, which must outlive them. A final newline adds no empty line, but an
// empty line in between is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> output_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    lines.push_back(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
  }
  return lines;
}

// Whether a copy's branch name ("mv/" and then letters, digits and dashes, not starting with a
// dash) certainly passes ship::check_branch_name, given the repository's remotes (the output
// of `git remote`): such a name breaks none of git's ref-name rules and none of the check's
// own, so only a remote named like its first part ("mv") could refuse it. Any other name is
// left to the full check.
bool usable_copy_branch(std::string_view name, std::string_view remotes) {
  constexpr std::string_view kPrefix = "mv/";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view rest = name.substr(kPrefix.size());
  if (rest.empty() || rest.front() == '-') return false;
  for (char c : rest)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  for (std::string_view line : output_lines(remotes)) {
    const std::string_view remote = unicode::trim(line);
    // The slash makes the whole first part count: for "mv/fix-1a2b3c" a remote "mv" matches, a
    // remote "m" does not.
    if (!remote.empty() && name.starts_with(std::string(remote) + "/")) return false;
  }
  return true;
}

Result<RepositoryFacts> query_repository(const std::string& git, const std::string& folder, const std::string& slug) {
  std::error_code ec;
  // The status is read without following a link, so a path whose last part is a symbolic link is
  // refused too.
  if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec)))
    return fail(ErrorCode::not_found, folder + " is not a folder.");
  // rev-parse answers in order and stops at the first argument it cannot answer: the top folder
  // is printed before HEAD is looked up, so a failure after a printed top is a repository
  // without commits.
  const std::vector<std::string> args = {"rev-parse", "--show-toplevel", "HEAD", "--symbolic-full-name",
                                         "--glob=refs/heads/mv/" + slug + "-*"};
  auto out = ship::git_captured(git, folder, args, ship::kGitLimit);
  // A missing git keeps its own message; any other failure to run is reported as a folder without
  // a repository.
  if (!out && out.error().find("is not installed") != std::string::npos) return std::move(out).take_error();
  if (!out) return fail(ErrorCode::invalid, "OWN BRANCH needs a git repository.");
  const std::vector<std::string_view> lines = output_lines(out->out);
  const bool has_top = !lines.empty() && !lines[0].empty() && lines[0].front() == '/';
  if (!has_top) return fail(ErrorCode::invalid, "OWN BRANCH needs a git repository.");
  if (!out->success || lines.size() < 2 || lines[1].empty()) return fail(ErrorCode::invalid, kNoCommits);
  RepositoryFacts facts;
  const std::string top(lines[0]);
  facts.root = fs::canonical(top, ec);
  if (ec) return fail(ErrorCode::io, "Could not open the repo folder " + top + ": " + os_error_text(ec.value()));
  facts.head = std::string(lines[1]);
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) facts.copy_branches.emplace(lines[i]);
  return facts;
}

}  // namespace

// The stored record's members, then where the run works and the computed `removed`.
json::Ordered ThreadInfo::to_json() const {
  json::Ordered o = json::write_record(record);
  o["root"] = root;
  o["removed"] = record.removed();
  return o;
}

json::Ordered CopyRemoval::to_json() const { return json::write_record(*this); }
json::Ordered ThreadProbe::to_json() const { return json::write_record(*this); }

fs::path copies_folder(const fs::path& data_dir) { return data_dir / "threads"; }

Result<RunCopy> make_run_copy(const std::string& git, app::Database& db, const fs::path& data_dir,
                              const std::string& run_id, const std::string& project_folder, const std::string& task,
                              const std::optional<std::string>& earlier_run) {
  // 1. An earlier run's copy is handed on as it is.
  if (earlier_run) {
    // Only the lookup runs under the database lock. An earlier run without a copy falls through,
    // and a new copy is made.
    auto earlier = db.with([&](app::Connection& c) { return ship::find_thread(c, *earlier_run); });
    if (earlier) {
      if (earlier->removed())
        return fail(ErrorCode::refused, "This run's copy was removed, so it cannot continue. Its branch " +
                                            earlier->branch + " is still in your repository.");
      // The new run keeps the earlier path, branch and base and changes only the run id, so two
      // rows can name one folder. `created` is false so that discard_copy leaves the earlier run's
      // work alone.
      RunCopy handed{*earlier, false};
      handed.record.run_id = run_id;
      return handed;
    }
  }
  if (!usable_run_id(run_id)) return fail(ErrorCode::invalid, "Not a usable run id.");

  const std::string slug = ship::branch_slug(task);
  // The first name tried takes its suffix from the run id; later ones are random.
  std::string suffix = ship::branch_suffix(run_id, 6);
  const std::string folder(unicode::trim(project_folder));
  // The remotes (for the branch-name check) are asked for beside the repository query.
  auto remotes_query =
      std::async(std::launch::async, [&git, folder] { return ship::git_run(git, folder, {"remote"}); });
  // If this returns early, the destructor of the std::async future waits for the remote query, so
  // the reference that query holds to `git` stays valid.
  auto repo = query_repository(git, folder, slug);
  if (!repo) return std::move(repo).take_error();
  const fs::path& root = repo->root;

  std::error_code ec;
  const fs::path project = fs::canonical(folder, ec);
  if (ec) return fail(ErrorCode::io, os_error_text(ec.value()));
  std::string subdir;
  // With root /w/app and project /w/app/web this gives "web"; for the top folder itself it stays
  // empty.
  if (project != root && files::is_within(root, project)) subdir = project.lexically_relative(root).generic_string();
  if (!subdir.empty()) {
    // A new worktree holds only what is committed, so a project folder unknown to HEAD would be
    // missing from it. ls-tree shows that by succeeding with empty output.
    auto tree = ship::git_run(git, root, {"ls-tree", "-d", "HEAD", "--", subdir});
    if (!tree || tree->empty())
      return fail(ErrorCode::invalid, "The folder " + subdir +
                                          " is not in your last commit, so a branch copy would not contain it. "
                                          "Commit it first, or launch without OWN BRANCH.");
  }

  const fs::path copies = copies_folder(data_dir);
  if (auto made = files::make_private_dirs(copies); !made)
    return fail(ErrorCode::io, "Could not create the copies folder: " + made.error());
  // Resolved after the folder is made, since canonical needs an existing path. checked_copy_path
  // resolves the same folder, so the recorded path will match there.
  const fs::path copies_canon = fs::canonical(copies, ec);
  if (ec) return fail(ErrorCode::io, os_error_text(ec.value()));
  const fs::path path = copies_canon / run_id;

  const std::shared_ptr<std::mutex> repo_lock = repository_lock(root);
  const auto remotes = remotes_query.get();
  // At most four names are tried. Within one name, lock clashes are retried separately below.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string branch = "mv/" + slug + "-" + suffix;
    // A name already known to be taken costs an attempt but no git call. The list may have aged
    // since the query, so git's own "already exists" is handled further down.
    if (repo->copy_branches.count("refs/heads/" + branch)) {
      suffix = random_suffix();
      continue;
    }
    // The quick check spares a git call; without the list of remotes, or for a name it cannot
    // vouch for, the full check decides.
    if (!(remotes && usable_copy_branch(branch, *remotes)))
      if (auto named = ship::check_branch_name(git, root, branch); !named) return std::move(named).take_error();

    std::string err;
    {
      // Held across the retries and their waits, so no other copy of this repository is added in
      // between.
      std::lock_guard lk(*repo_lock);
      for (int retry = 0;; ++retry) {
        auto added = ship::git_captured(git, root, {"worktree", "add", "-b", branch, path.string(), "HEAD"},
                                        ship::kLongLimit, /*no_hooks=*/true);
        if (!added) return std::move(added).take_error();
        if (added->success)
          return RunCopy{ThreadRecord{run_id, root.string(), subdir, path.string(), branch, repo->head,
                                      time::now_rfc3339(), std::nullopt},
                         true};
        // Retries 0 to 3 wait 150, 300, 450 and 600 ms, so a fifth clash is final after 1.5 s of
        // waiting. The folder, its worktree entry and the branch are cleared first, because
        // leftovers of a half-made copy would make the same command fail as already existing.
        if (retry < 4 && lock_conflict(added->err)) {
          (void)files::remove_tree(path);
          (void)ship::git_captured(git, root, {"worktree", "prune"}, ship::kLongLimit, true);
          (void)ship::git_captured(git, root, {"branch", "-D", branch}, ship::kLongLimit, true);
          std::this_thread::sleep_for(std::chrono::milliseconds(150 * (retry + 1)));
          continue;
        }
        err = llm::redact_secrets(added->err);
        break;
      }
    }
    // A failed add can leave a partial folder, and the next attempt uses the same path under
    // another branch name.
    if (fs::exists(path, ec) && checked_copy_path(data_dir, path.string())) (void)files::remove_tree(path);
    if (attempt == 3) return fail("Could not make the branch copy: " + err);
    // With the folder gone, the clash must be over the branch name, which a new suffix can cure.
    // If the folder is still there, a new name would not help and git's error is returned.
    if (err.find("already exists") != std::string::npos && !fs::exists(path, ec)) {
      suffix = random_suffix();
      continue;
    }
    return fail("Could not make the branch copy: " + err);
  }
  // Reached only when the fourth name was on the known list as well; a fourth failure of git
  // returns above.
  return fail(ErrorCode::refused, "Could not find a free branch name for the copy.");
}

// The columns stand in the order in which make_run_copy fills ThreadRecord; a member added there
// needs its column and placeholder at the same position.
Status record_copy(app::Connection& db, const ThreadRecord& r) {
  try {
    SQLite::Statement st(
        db,
        "INSERT OR REPLACE INTO threads(run_id, repo_root, subdir, path, branch, base_sha, created_at, "
        "removed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
    app::bind_row(st, r);
    st.exec();
  } catch (const std::exception& e) { return fail(ErrorCode::io, app::db_error_text(e.what())); }
  return {};
}

void discard_copy(app::AppState& st, const ThreadRecord& rec, bool created) {
  // A copy handed on belongs to an earlier run and must survive this run's failed start.
  if (!created) return;
  (void)remove_copy("git", st.data_dir, rec, true);
  st.db.with([&](app::Connection& db) { mark_copy_removed(db, rec.path); });
}

// Resolves links first, then compares the parent folder. With data folder /d, "/d/threads/r1"
// passes, while "/d/threads", "/d/threads/r1/src" and a link in the copies folder that leads
// elsewhere are refused.
Result<fs::path> checked_copy_path(const fs::path& data_dir, const std::string& path) {
  auto refuse = [&]() -> Result<fs::path> {
    return fail(ErrorCode::outside, "Refusing to remove " + path + ": it is not a copy made by Morrowvane.");
  };
  std::error_code ec;
  fs::path copies = copies_folder(data_dir);
  if (fs::path c = fs::canonical(copies, ec); !ec) copies = c;
  const fs::path p(path);
  if (!p.is_absolute()) return refuse();
  // Dots are refused before resolving, because a path that no longer exists is compared below as
  // it was written.
  for (const auto& part : p)
    if (part == "." || part == "..") return refuse();
  fs::path canon = fs::canonical(p, ec);
  // A folder already gone cannot be resolved, yet must pass so that remove_copy can report it as
  // gone.
  if (ec) canon = p;
  // The empty file name catches a trailing slash: "/d/threads/" has the copies folder as its
  // parent but names no copy.
  if (canon.parent_path() != copies || canon.filename().empty()) return refuse();
  return canon;
}

// Matching by path marks the rows of all runs that share the copy, and rows already marked keep
// their first time.
void mark_copy_removed(app::Connection& db, const std::string& path) {
  (void)app::db_run(db, "UPDATE threads SET removed_at = ?1 WHERE path = ?2 AND removed_at IS NULL",
                    time::now_rfc3339(), path);
}

// A copy that is kept comes back as an outcome with `removed` false and a message; errors are for
// a refused path, a missing repository or a git call that could not be made or read.
Result<CopyRemoval> remove_copy(const std::string& git, const fs::path& data_dir, const ThreadRecord& rec, bool force) {
  auto folder = checked_copy_path(data_dir, rec.path);
  if (!folder) return std::move(folder).take_error();
  std::error_code ec;
  // Counts as removed, so that the caller marks the row.
  if (!fs::exists(*folder, ec)) return CopyRemoval{true, false, "The copy's folder was already gone."};
  auto status = ship::git_run(git, *folder, {"status", "--porcelain", "--untracked-files=all"});
  if (!status) return std::move(status).take_error();
  if (!force && !status->empty())
    return CopyRemoval{false, true, "This copy has unshipped changes: ship them or undo them first."};
  // The removal runs in the original repository, which keeps the list of its worktrees.
  if (!fs::is_directory(rec.repo_root, ec))
    return fail(ErrorCode::not_found, "The original repository folder is gone, so git cannot remove its copy.");
  std::vector<std::string> args = {"worktree", "remove"};
  // Without --force git checks for changes itself, which covers files written since the status
  // call above.
  if (force) args.push_back("--force");
  args.insert(args.end(), {"--", folder->string()});
  auto removed = ship::git_captured(git, rec.repo_root, args, ship::kLongLimit, /*no_hooks=*/true);
  if (!removed) return std::move(removed).take_error();
  if (removed->success)
    return CopyRemoval{true, false, "Copy removed. The branch " + rec.branch + " is still in your repository."};
  const std::string err = llm::redact_secrets(removed->err);
  // `dirty` is read from git's wording here, so a refusal over late changes looks to the caller
  // like the one found by the status call.
  return CopyRemoval{
      false, err.find("modified or untracked") != std::string::npos || err.find("contains") != std::string::npos,
      err.empty() ? "git could not remove the copy." : err};
}

// The order matters: refusals that need no git come first, then servers stop, then the folder
// goes, and the row and terminals follow only if it did.
Result<CopyRemoval> remove_thread_copy(app::AppState& st, const std::string& run_id, bool force, const FolderBusy& busy,
                                       const StopServers& stop_servers) {
  auto rec = st.db.with([&](app::Connection& db) { return ship::find_thread(db, run_id); });
  if (!rec) return fail(ErrorCode::not_found, "This run has no branch copy.");
  if (rec->removed()) return fail(ErrorCode::refused, "This copy was already removed.");
  // The callbacks are tested first because calling an empty std::function throws.
  if (busy && busy(rec->path)) return fail(ErrorCode::refused, "A run is still working in this copy. Stop it first.");
  if (stop_servers) stop_servers(ship::copy_work_folder(*rec).string());
  auto outcome = remove_copy("git", st.data_dir, *rec, force);
  if (!outcome) return outcome;
  // A copy that was kept stays live in the database and keeps its terminals.
  if (outcome->removed) {
    st.db.with([&](app::Connection& db) { mark_copy_removed(db, rec->path); });
    terminal::terminal_close_under(*terminal::terminal_state(st), rec->path);
  }
  return outcome;
}

std::optional<ThreadInfo> thread_info_for_run(app::AppState& st, const std::string& run_id) {
  auto rec = st.db.with([&](app::Connection& db) { return ship::find_thread(db, run_id); });
  // A removed copy still gets an answer; the `removed` member written by to_json tells the two
  // apart.
  if (!rec) return std::nullopt;
  ThreadInfo info{*rec, ship::copy_work_folder(*rec).string()};
  return info;
}

ThreadProbe probe_project(const std::string& git, const std::string& project_path) {
  auto root = ship::git_require_repo(git, project_path);
  if (!root) return ThreadProbe{false, false, root.error()};
  if (!ship::git_run(git, *root, {"rev-parse", "--verify", "HEAD"})) return ThreadProbe{false, false, kNoCommits};
  auto entries = ship::git_status_entries(git, *root);
  // `dirty` does not forbid a copy; it tells that the folder holds changes a copy made from HEAD
  // will lack. A status that cannot be read counts as not dirty.
  return ThreadProbe{true, entries && !entries->empty(), std::nullopt};
}

// Works in three steps so the disk is not touched under the database lock: collect the live paths,
// test them, then mark the missing ones. A path shared by two runs may come up twice; the second
// update finds no live row.
void mark_gone_copies(app::AppState& st) {
  std::vector<std::string> paths;
  st.db.with([&](app::Connection& db) {
    try {
      SQLite::Statement q(db, std::string("SELECT ") + ship::kThreadColumns + " FROM threads WHERE removed_at IS NULL");
      while (q.executeStep())
        if (auto r = ship::thread_from_row(q)) paths.push_back(r->path);
    } catch (const std::exception&) {}
  });
  std::vector<std::string> gone;
  for (const auto& p : paths) {
    std::error_code ec;
    // A folder that cannot be examined, for example for lack of permission, sets `ec` and is not
    // taken for gone.
    if (!fs::exists(p, ec) && !ec) gone.push_back(p);
  }
  if (gone.empty()) return;
  st.db.with([&](app::Connection& db) {
    for (const auto& p : gone) mark_copy_removed(db, p);
  });
}

}  // namespace mv::threads
