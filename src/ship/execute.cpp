#include "ship/execute.hpp"

#include <sys/stat.h>

#include <future>
#include <mutex>

#include "base/unicode.hpp"
#include "llm/errors.hpp"
#include "ship/plan.hpp"
#include "ship/proc.hpp"
#include "ship/pull_requests.hpp"
#include "ship/repo.hpp"
#include "ship/repo_lock.hpp"
#include "ship/ship_records.hpp"
#include "ship/source.hpp"

namespace mv::ship {

namespace fs = std::filesystem;

json::Ordered ShipResult::to_json() const {
  json::Ordered o = json::Ordered::object();
  json::Ordered s = json::Ordered::array();
  for (const auto& st : steps)
    s.push_back(json::Ordered{{"name", st.name}, {"state", st.state}, {"detail", st.detail}});
  o["steps"] = std::move(s);
  o["commit_sha"] = commit_sha ? json::Ordered(*commit_sha) : json::Ordered(nullptr);
  o["pr"] = pr_info_serialize(pr);
  o["error"] = error ? json::Ordered(*error) : json::Ordered(nullptr);
  return o;
}

namespace {

void step_done(ShipResult& r, std::string name, std::string detail) {
  r.steps.push_back({std::move(name), "done", std::move(detail)});
}
void step_skipped(ShipResult& r, std::string name, std::string detail) {
  r.steps.push_back({std::move(name), "skipped", std::move(detail)});
}
ShipResult step_failed(ShipResult& r, std::string name, std::string detail) {
  r.error = detail;
  r.steps.push_back({std::move(name), "failed", std::move(detail)});
  return r;
}

// The plan rebuilt under the lock of its repository, which `held` keeps from then on (`lock`
// keeps the mutex). A folder with a .git of its own is its repository's top folder (but where
// core.worktree points elsewhere), so the rebuild starts there at once, under that folder's lock,
// while git names the top folder; when git names another, that rebuild is dropped and made again
// there.
Result<Plan> rebuild_locked(const GitPrograms& progs, app::Database& db, const Req& req,
                            std::shared_ptr<std::mutex>& lock, std::unique_lock<std::mutex>& held,
                            std::vector<std::string>& staged_before) {
  std::error_code ec;
  const fs::path guess = fs::canonical(req.project_path, ec);
  if (!ec && fs::symlink_status(guess / ".git", ec).type() != fs::file_type::not_found && !ec) {
    lock = repository_lock(guess);
    held = std::unique_lock(*lock);
    auto root_f = std::async(std::launch::async, [&] { return git_require_repo(progs.git, req.project_path); });
    auto plan = build_ship_plan_at(progs, db, req, guess, &staged_before);
    auto root = root_f.get();
    if (!root) return std::move(root).take_error();
    if (*root == guess) return plan;
    held.unlock();
    staged_before.clear();
  }
  auto root = git_require_repo(progs.git, req.project_path);
  if (!root) return std::move(root).take_error();
  lock = repository_lock(*root);
  held = std::unique_lock(*lock);
  return build_ship_plan_at(progs, db, req, *root, &staged_before);
}

// The plan's push of `commit`, skipped when its record says it went through. A refusal is kept
// with the commit's record: the next SHIP of this run shows it and offers the push again,
// whoever closed the dialog. False when the push failed, which the step then says.
bool push_step(app::Database& db, const std::string& git, const Plan& plan, const std::string& commit,
               ShipResult& result) {
  auto rec = db.with([&](app::Connection& c) { return record_for_commit(c, plan.root, commit); });
  if (rec && rec->pushed_sha && *rec->pushed_sha == commit) {
    step_skipped(result, "push", "already pushed");
    return true;
  }
  const std::string ref = "refs/heads/" + plan.branch;
  const std::string mode =
      plan.force_with_lease ? "--force-with-lease=" + ref + ":" + plan.expected_sha.value_or("") : "-u";
  auto pushed = git_run_long(git, fs::path(plan.root), {"push", mode, "origin", ref + ":" + ref});
  if (!pushed || !pushed->success) {
    const std::string why = pushed ? llm::redact_secrets(pushed->err) : pushed.error();
    db.with([&](app::Connection& c) { set_record_push_refused(c, plan.root, commit, why); });
    step_failed(result, "push", why);
    return false;
  }
  db.with([&](app::Connection& c) { set_record_pushed(c, plan.root, commit); });
  step_done(result, "push", "origin/" + plan.branch);
  return true;
}

}  // namespace

Result<std::string> head_sha(const std::string& git, const fs::path& folder) {
  auto h = git_run(git, folder, {"rev-parse", "--verify", "HEAD"});
  if (!h) return fail(ErrorCode::refused, kNoCommitsText);
  return std::move(*h);
}

Status commit_selected(const std::vector<std::string>& files, const std::string& message, bool amend,
                       const fs::path& folder, const std::string& git) {
  // One add for every present file, one rm --cached for every tracked file that is gone.
  std::vector<std::string> present, missing;
  for (const auto& f : files) {
    struct stat sb {};
    (::lstat((folder / f).c_str(), &sb) == 0 ? present : missing).push_back(f);
  }
  if (!present.empty()) {
    std::vector<std::string> args = {"add", "--"};
    args.insert(args.end(), present.begin(), present.end());
    if (auto r = git_run(git, folder, args); !r) return std::move(r).take_error();
  }
  if (!missing.empty()) {
    std::vector<std::string> args = {"ls-files", "-z", "--"};
    args.insert(args.end(), missing.begin(), missing.end());
    auto listed = git_captured(git, folder, args, kGitLimit, true);
    if (!listed) return std::move(listed).take_error();
    if (!listed->success) return fail(ErrorCode::io, failure_text("git", args, *listed));
    const std::vector<std::string> tracked = nul_entries(listed->out);
    if (!tracked.empty()) {
      std::vector<std::string> rm = {"rm", "--cached", "-q", "--"};
      rm.insert(rm.end(), tracked.begin(), tracked.end());
      if (auto r = git_run(git, folder, rm); !r) return std::move(r).take_error();
    }
  }
  auto staged = staged_paths(git, folder);
  if (!staged) return std::move(staged).take_error();
  for (const auto& s : *staged)
    if (std::find(files.begin(), files.end(), s) == files.end())
      return fail(ErrorCode::refused, s + " is staged but was not selected. Nothing was committed.");
  auto msg = write_temp_message(message);
  if (!msg) return std::move(msg).take_error();
  std::vector<std::string> args = {"commit", "-q", "-F", msg->path().string()};
  if (amend) args.push_back("--amend");
  // Shipping is the user's own act: the repository's commit hooks run.
  auto out = git_captured(git, folder, args, kGitLimit, false);
  if (!out) return std::move(out).take_error();
  if (out->success) return {};
  return fail(ErrorCode::io, llm::redact_secrets(llm::redact_secrets(out->err) + "\n" + unicode::lossy(out->out)));
}

void restore_index(const std::string& git, const fs::path& folder, const std::optional<std::string>& tree,
                   const std::vector<std::string>& staged_before, const std::vector<std::string>& files) {
  if (tree) {
    (void)git_run(git, folder, {"read-tree", *tree});
    return;
  }
  std::vector<std::string> args = {"restore", "--staged", "--"};
  for (const auto& f : files)
    if (std::find(staged_before.begin(), staged_before.end(), f) == staged_before.end()) args.push_back(f);
  if (args.size() > 3) (void)git_run(git, folder, args);
}

Result<ShipResult> execute_ship_plan(app::AppState& st, const runs::LiveRuns& runs, const GitPrograms& progs, Req req,
                                     const Plan& shown, const std::string& shown_hash) {
  auto folder = resolve_ship_source(st, req.run_id, req.project_path);
  if (!folder) return std::move(folder).take_error();
  req.project_path = *folder;
  // An arena's folder is checked like any other: an arena id names no live run, the folder check still holds.
  if (req.run_id && !req.run_id->empty()) {
    if (auto live = runs.find(*req.run_id)) {
      const std::string state = live->with_state([](runs::RunState& s) { return s.summary.state; });
      if (state == runs::kRunning || state == runs::kWaitingApproval)
        return fail(ErrorCode::refused, "That agent run is still working. Wait for it to finish, then ship.");
    }
  }
  if (runs::folder_has_active_run(runs, *folder))
    return fail(ErrorCode::refused, "An agent is still working in this folder. Wait for it to finish, then ship.");
  if (shown_hash != shown.hash || plan_hash(shown) != shown_hash)
    return fail(ErrorCode::refused, "This plan was changed after you looked at it. Open SHIP again to review it.");

  std::shared_ptr<std::mutex> lock;
  std::unique_lock<std::mutex> held;
  std::vector<std::string> staged_before;
  auto plan_r = rebuild_locked(progs, st.db, req, lock, held, staged_before);
  if (!plan_r) return std::move(plan_r).take_error();
  const Plan& plan = *plan_r;
  if (plan.hash != shown_hash)
    return fail(
        ErrorCode::refused,
        "The repository changed since you looked at the plan (HEAD, the files or their contents, the branch, or "
        "the remote). Open SHIP again to review it.");

  const fs::path root(plan.root);
  const std::string run_key = ship_run_key(req);
  const std::string& git = progs.git;
  ShipResult result;
  std::string commit = plan.head;
  if (plan.commit) {
    // git's own words for a missing name or e-mail ("Author identity unknown … Please tell me who
    // you are") come after a failed commit; asked first, the step says what to set.
    if (!git_run(git, root, {"var", "GIT_AUTHOR_IDENT"}))
      return step_failed(result, "commit", std::string(kNoGitIdentity));
    if (plan.new_branch)
      if (auto sw = git_run(git, root, {"switch", "-c", plan.branch}); !sw)
        return step_failed(result, "commit", sw.error());
    // The index is saved to be read back if the commit fails. The rebuilt plan has just listed
    // what is staged: with nothing staged the index holds HEAD's tree, so HEAD is what to read back.
    std::optional<std::string> tree = plan.head;
    if (!staged_before.empty()) {
      auto tree_r = git_run(git, root, {"write-tree"});
      tree = tree_r ? std::optional<std::string>(*tree_r) : std::nullopt;
    }
    if (auto c = commit_selected(plan.files, plan.message, plan.amend, root, git); !c) {
      restore_index(git, root, tree, staged_before, plan.files);
      return step_failed(result, "commit", c.error());
    }
    auto sha = head_sha(git, root);
    if (!sha) return step_failed(result, "commit", sha.error());
    auto previous = st.db.with([&](app::Connection& db) { return record_for_commit(db, plan.root, plan.head); });
    ShipRecord rec;
    rec.run_key = run_key;
    rec.root = plan.root;
    rec.branch = plan.branch;
    rec.commit_sha = *sha;
    rec.files = plan.files;
    rec.message = plan.message;
    rec.via = req.via.empty() ? "desktop" : req.via;
    if (plan.amend && previous) {
      rec.pr_url = previous->pr_url;
      rec.pr_number = previous->pr_number;
      rec.pr_draft = previous->pr_draft;
    }
    st.db.with([&](app::Connection& db) { insert_ship_record(db, rec); });
    step_done(result, "commit", (plan.amend ? "amended " : "") + sha->substr(0, 8));
    commit = *sha;
  } else {
    step_skipped(result, "commit", "already committed");
  }
  result.commit_sha = commit;
  if (plan.push && !push_step(st.db, git, plan, commit, result)) return result;
  if (plan.pr != "none") {
    auto pr = open_or_update_pr(plan, progs, root);
    if (!pr) return step_failed(result, "pr", pr.error());
    st.db.with([&](app::Connection& db) { set_record_pr(db, plan.root, commit, *pr); });
    step_done(result, "pr", "#" + std::to_string(pr->number) + " " + pr->url);
    result.pr = std::move(*pr);
  }
  return result;
}

}  // namespace mv::ship
