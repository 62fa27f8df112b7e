/*
 * Turns a request to ship into a Plan: the exact files, commit, push and pull request steps, with
 * a summary sentence and a hash. build_ship_plan finds the root and hands over to
 * build_ship_plan_at, which starts its local git questions in parallel, then reads the answers in
 * a fixed order so that the first refusal is predictable. The commit part is decided first, then
 * the push, then the pull request, each using what the earlier ones settled. The summary and the
 * hash come last because they are computed from the filled plan. Nothing is staged, committed or
 * pushed here, but amend_check does fetch from origin.
 */
#include "ship/plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <unordered_set>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "llm/errors.hpp"
#include "ship/proc.hpp"
#include "ship/repo.hpp"

namespace mv::ship {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

// Callers pass full names such as refs/heads/x, so a tag or a remote branch with the same short
// name cannot match.
bool ref_exists(const std::string& git, const fs::path& root, const std::string& ref) {
  return git_succeeds(git, root, {"rev-parse", "--verify", "--quiet", ref});
}

// The most paths handed to one hash-object call.
constexpr std::size_t kHashBatch = 1000;

}  // namespace

// --no-renames lists a staged rename as both its old and its new path, so each can be compared
// with the ticked files, and -z keeps unusual names unquoted. Cut output is an error rather than a
// shorter list, because a path lost from it would slip past the check for foreign staged work.
Result<std::vector<std::string>> staged_paths(const std::string& git, const fs::path& root) {
  const std::vector<std::string> args = {"diff", "--cached", "--name-only", "-z", "--no-renames"};
  auto out = git_captured(git, root, args, kGitLimit, true);
  if (!out) return std::move(out).take_error();
  if (!out->success) return fail(ErrorCode::io, failure_text("git", args, *out));
  if (out->out_cut)
    return fail(ErrorCode::io, "git's list of staged files passed 8 MiB, so it cannot be checked. Unstage some first.");
  return nul_entries(out->out);
}

// Gives one "path:state" text per file, in the order of the input, so that a later edit, deletion
// or retargeted link yields a different text. Without -w, hash-object only computes ids and stores
// nothing.
Result<std::vector<std::string>> hash_object_blobs(const std::string& git, const fs::path& root,
                                                   const std::vector<std::string>& files) {
  std::vector<std::string> out(files.size());
  // Indexes into files of those that need git; their slots in out stay empty until the batches
  // below fill them.
  std::vector<std::size_t> plain;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path full = root / files[i];
    struct stat sb {};
    // lstat looks at a link itself, so a link whose target is gone is not taken for a deleted
    // file.
    if (::lstat(full.c_str(), &sb) != 0) {
      out[i] = files[i] + ":deleted";
    } else if (S_ISLNK(sb.st_mode)) {
      // hash-object would follow the link and hash the file behind it, while git commits the
      // link's target path, so that path is recorded instead.
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      out[i] = files[i] + ":link:" + unicode::lossy(target);
    } else {
      plain.push_back(i);
    }
  }
  // Keeps the argument list of one call bounded: 2500 plain files go out as 1000, 1000 and 500.
  for (std::size_t start = 0; start < plain.size(); start += kHashBatch) {
    const std::size_t end = std::min(plain.size(), start + kHashBatch);
    std::vector<std::string> args = {"hash-object", "--"};
    for (std::size_t k = start; k < end; ++k) args.push_back(files[plain[k]]);
    auto ids = git_run(git, root, args);
    if (!ids) return std::move(ids).take_error();
    const std::vector<std::string> lines = nonempty_lines(*ids);
    // Ids are matched to files by position alone, so one line too few or too many would give files
    // the wrong ids.
    if (lines.size() != end - start) return fail(ErrorCode::io, "git hash-object gave a different number of ids.");
    for (std::size_t k = start; k < end; ++k) out[plain[k]] = files[plain[k]] + ":" + lines[k - start];
  }
  return out;
}

// Lists the commits a push would carry along besides the plan's own, oldest first. They are
// counted from the branch's upstream, else from origin's base, else from the local base; with none
// of these, or when git log fails, the list is empty and the plan goes on.
std::vector<std::string> earlier_commits(const std::string& git, const fs::path& root, const std::string& branch,
                                         bool new_branch, const std::string& base, bool head_shipped) {
  std::string start;
  if (!new_branch) {
    auto up = git_run(git, root, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", branch + "@{upstream}"});
    if (up && !up->empty()) start = *up;
  }
  if (start.empty()) {
    if (ref_exists(git, root, "refs/remotes/origin/" + base)) start = "origin/" + base;
    else if (ref_exists(git, root, "refs/heads/" + base)) start = base;
    else return {};
  }
  auto log = git_run(git, root, {"log", "--reverse", "--format=%h %s", start + "..HEAD"});
  std::vector<std::string> lines = log ? nonempty_lines(*log) : std::vector<std::string>{};
  // After --reverse HEAD is the last line. When HEAD is the commit being kept or amended it
  // belongs to this ship, so of A, B and C only A and B are earlier.
  if (head_shipped && !lines.empty()) lines.pop_back();
  return lines;
}

// Decides whether HEAD may be replaced: Ship must have recorded it for this root, origin must have
// been asked just now, and no other remote branch may contain it. The panel uses it to offer
// amending and build_ship_plan_at to allow it.
Result<ShipRecord> amend_check(const std::string& git, const fs::path& root, app::Database& db,
                               const std::string& branch) {
  auto head = git_run(git, root, {"rev-parse", "--verify", "HEAD"});
  if (!head) return fail(ErrorCode::refused, kNoCommitsText);
  auto rec = db.with([&](app::Connection& c) { return record_for_commit(c, root.string(), *head); });
  if (!rec) return fail(ErrorCode::refused, "The last commit was not made by Ship, so it cannot be amended.");
  // The explicit refspec updates the remote-tracking ref, and its "+" does so even when the remote
  // branch was rewritten. build_ship_plan_at later reads that ref as the expected commit of its
  // force-push.
  auto fetched = git_captured(
      git, root, {"fetch", "--quiet", "origin", "+refs/heads/" + branch + ":refs/remotes/origin/" + branch}, kGitLimit,
      true);
  const std::string no_check = "Could not check the remote for newer commits (";
  if (!fetched) return fail(ErrorCode::unavailable, no_check + fetched.error() + "), so amending is not offered.");
  // A branch that is not on origin yet is fine, since nobody can have pushed to it. After any
  // other failure the tracking refs may be stale, so amending is refused.
  if (!fetched->success && fetched->err.find("couldn't find remote ref") == std::string::npos)
    return fail(ErrorCode::unavailable,
                no_check + llm::redact_secrets(trimmed(fetched->err)) + "), so amending is not offered.");
  auto contains = git_run(git, root, {"branch", "-r", "--contains", *head, "--format=%(refname)"});
  if (!contains) return fail(ErrorCode::io, "Could not tell where the last commit is: " + contains.error());
  // The commit may be on its own remote branch, which the force-push replaces. origin/HEAD is only
  // a pointer to a branch that is listed under its own name. Anywhere else, for example on
  // origin/main, the old commit would live on beside the amended one.
  for (const auto& line : nonempty_lines(*contains))
    if (line != "refs/remotes/origin/" + branch && line != "refs/remotes/origin/HEAD")
      return fail(ErrorCode::refused, "The last commit is already on another remote branch, so it cannot be amended.");
  return std::move(*rec);
}

// Builds the sentence the user agrees to: the steps joined by commas, then notes on what is easily
// overlooked. For two files it may read "Commit 2 files to new branch x, push to T."
std::string describe_plan_steps(const Plan& p) {
  std::vector<std::string> steps;
  std::string notes;
  if (!p.commit) {
    steps.push_back("Keep the commit already made on branch " + p.branch);
  } else {
    const std::string what = p.files.empty()
                                 ? "the staged work"
                                 : std::to_string(p.files.size()) + (p.files.size() == 1 ? " file" : " files");
    steps.push_back(std::string(p.amend ? "Amend the last commit with" : "Commit") + " " + what + " " +
                    (p.amend ? "on" : "to") + " " + (p.new_branch ? "new branch " : "branch ") + p.branch);
  }
  if (p.push) {
    std::vector<std::string> shown;
    for (const auto& u : p.push_urls) shown.push_back(remote_display(u));
    const std::string targets = text::join(shown, " and ");
    if (p.force_with_lease) {
      // An empty expected commit means the branch was not on origin at the fetch, and the
      // force-push then expects it to be absent still.
      const std::string lease = p.expected_sha && !p.expected_sha->empty() ? p.expected_sha->substr(0, 8) : "absent";
      steps.push_back("force-push to " + targets + " (this replaces the remote branch, but only if it still is " +
                      lease + ")");
    } else {
      steps.push_back("push to " + targets);
    }
    // Any difference from the single fetch address is spelled out, a second push address included,
    // because the commits then go somewhere the user may not expect.
    if (!(p.push_urls.size() == 1 && p.push_urls[0] == p.remote_url))
      notes += " Pushes go to " + targets + ", not " + remote_display(p.remote_url) +
               ", which is where origin fetches from.";
    if (!p.earlier.empty()) {
      // The number counts them all but only five are written out: with seven commits the note ends
      // in "and 2 more".
      const std::size_t n = p.earlier.size();
      notes += " Also pushes " + std::to_string(n) + " earlier commit" + (n == 1 ? "" : "s") + ": " +
               text::join(p.earlier, "; ", 5) + (n > 5 ? " and " + std::to_string(n - 5) + " more" : "") + ".";
    }
  }
  if (p.pr == "create") {
    steps.push_back(std::string("open a ") + (p.draft ? "draft" : "ready") + " PR into " + p.base + " in " + p.repo);
  } else if (p.pr == "update") {
    steps.push_back("update the open PR #" + std::to_string(p.pr_number.value_or(0)) + " in " + p.repo);
    if (p.pr_set_base) steps.push_back("move its base to " + *p.pr_set_base);
    if (p.pr_ready) steps.push_back(*p.pr_ready ? "mark it ready for review" : "turn it back into a draft");
  }
  return text::join(steps, ", ") + "." + notes;
}

Result<Plan> build_ship_plan(const GitPrograms& progs, app::Database& db, const Req& req) {
  auto root = git_require_repo(progs.git, req.project_path);
  if (!root) return std::move(root).take_error();
  return build_ship_plan_at(progs, db, req, *root);
}

// Takes a root that is already known. staged_out, when given, receives the paths staged before the
// ship, but only when the plan makes a commit; otherwise it is left untouched.
Result<Plan> build_ship_plan_at(const GitPrograms& progs, app::Database& db, const Req& req, const fs::path& root,
                                std::vector<std::string>* staged_out) {
  const std::string& git = progs.git;
  Plan plan;
  plan.root = root.string();
  const std::string branch = trimmed(req.branch);
  // Every git question below only reads, so they all run at once; their answers are looked at
  // in the order of the checks, so a refusal is the same as when they ran one after another.
  auto head_f = std::async(std::launch::async, [&] { return git_run(git, root, {"rev-parse", "--verify", "HEAD"}); });
  // The lambdas borrow local variables. A future from std::async waits in its destructor, so an
  // early return below blocks until the running git calls end, and whatever a lambda captures must
  // be declared above its future.
  auto status_f = std::async(std::launch::async, [&] { return git_status_entries(git, root); });
  auto staged_f = std::async(std::launch::async, [&] { return staged_paths(git, root); });
  auto current_f = std::async(std::launch::async, [&] {
    return git_run(git, root, {"symbolic-ref", "--short", "-q", "HEAD"});
  });
  auto branch_f = std::async(std::launch::async, [&] { return check_branch_name(git, root, branch); });
  // The ticked files' blob ids are taken while their submodule check runs: the files that pass
  // the checks without git are the plan's files unless that check refuses one, which ends the build.
  const auto texts = check_ship_path_list(git, root, req.files, false);
  // The paths that passed, without repeats and in ticked order. The hashing task reads this list
  // while the code goes on, so it must not change after that task starts.
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  for (const auto& t : texts)
    if (t && seen.insert(*t).second) candidates.push_back(*t);
  auto blobs_f = std::async(std::launch::async, [&] { return hash_object_blobs(git, root, candidates); });
  auto checked_f = std::async(std::launch::async, [&] {
    // Works on a copy that keeps one entry per requested file, which lets the loop below pair
    // checked[i] with req.files[i].
    auto checked = texts;
    drop_submodule_paths(git, root, checked);
    return checked;
  });
  auto head = head_f.get();
  if (!head) return fail(ErrorCode::refused, kNoCommitsText);
  plan.head = *head;
  auto current = current_f.get();
  const std::string cur = current ? *current : "";
  plan.branch = branch;
  if (auto ok = branch_f.get(); !ok) return std::move(ok).take_error();
  // With a detached HEAD cur is empty, so that also needs a new branch. A name that exists but is
  // not checked out is refused, as the plan only continues the current branch or creates one.
  if (cur.empty() || cur != plan.branch) {
    if (ref_exists(git, root, "refs/heads/" + plan.branch))
      return fail(ErrorCode::refused,
                  "A branch named " + plan.branch + " already exists. Pick another name, or switch to it first.");
    plan.new_branch = true;
  }
  if (req.action != "commit" && req.action != "push" && req.action != "pr")
    return fail(ErrorCode::invalid, "Unknown action \"" + req.action + "\".");
  // A file the one git call refused is checked again alone for its sentence.
  const auto checked = checked_f.get();
  std::unordered_set<std::string> kept;
  for (std::size_t i = 0; i < req.files.size(); ++i) {
    if (!checked[i]) {
      // Checked alone the file may pass, but the shared check did refuse it, so the build ends
      // either way.
      auto rel = check_ship_paths(git, root, req.files[i]);
      if (!rel) return std::move(rel).take_error();
      return fail(ErrorCode::refused, "Refusing " + req.files[i] + ": it could not be checked.");
    }
    if (kept.insert(*checked[i]).second) plan.files.push_back(*checked[i]);
  }
  auto status = status_f.get();
  if (!status) return std::move(status).take_error();
  // Looks at every entry, not only the ticked ones, because git refuses to commit while any path
  // is unmerged.
  for (const auto& e : *status)
    if (e.kind == "conflict")
      return fail(ErrorCode::refused, e.path + " has an unresolved merge conflict. Resolve it first.");
  std::vector<std::string> changed;
  changed.reserve(status->size());
  for (const auto& e : *status) changed.push_back(e.path);
  // has_change searches by halves, which works only on a sorted list.
  std::sort(changed.begin(), changed.end());
  auto has_change = [&](const std::string& p) { return std::binary_search(changed.begin(), changed.end(), p); };

  auto head_rec = db.with([&](app::Connection& c) { return record_for_commit(c, plan.root, plan.head); });
  if (head_rec && head_rec->branch != plan.branch) head_rec.reset();
  // Covers a second press after the commit went through but the push or pull request failed: HEAD
  // is Ship's own commit on this branch and none of the ticked files has changes left. The plan
  // then keeps that commit and goes on with the remaining steps.
  const bool nothing_new = !plan.new_branch && !plan.files.empty() && head_rec &&
                           std::none_of(plan.files.begin(), plan.files.end(), has_change);
  std::optional<Result<ShipRecord>> amend;
  // Asked here but judged only after the file and staging checks, so their refusals come first. It
  // must run before the push part, which reads the ref that its fetch updated.
  if (req.amend) amend.emplace(amend_check(git, root, db, plan.branch));
  // True when HEAD is this ship's own commit, either kept or about to be amended; earlier_commits
  // then leaves it out.
  bool head_shipped = nothing_new;
  if (!nothing_new) {
    // An amend may come without files, since it can change just the message.
    if (plan.files.empty() && !req.amend) return fail(ErrorCode::refused, "Tick at least one file to ship.");
    if (unicode::trim(req.message).empty()) return fail(ErrorCode::refused, "The commit message is empty.");
    for (const auto& f : plan.files)
      if (!has_change(f)) return fail(ErrorCode::refused, f + " has no changes to commit.");
    auto staged = staged_f.get();
    if (!staged) return std::move(staged).take_error();
    if (staged_out) *staged_out = *staged;
    // A commit takes in whatever is staged, so with a and b staged and only a ticked, b would be
    // committed unseen; the plan is refused instead.
    std::vector<std::string> foreign;
    for (const auto& s : *staged)
      if (!kept.contains(s)) foreign.push_back(s);
    if (!foreign.empty())
      return fail(ErrorCode::refused, "You already have staged changes that are not part of this ship (" +
                                          text::join(foreign, ", ", 5) +
                                          "). Unstage them (git restore --staged) or tick them, so Ship never commits "
                                          "someone else's staged work.");
    if (req.amend) {
      if (plan.new_branch) return fail(ErrorCode::refused, "Amending needs the branch the last commit is on.");
      if (!*amend) return std::move(*amend).take_error();
      head_shipped = true;
    }
    plan.commit = true;
    plan.amend = req.amend;
  }
  if (req.action != "commit") {
    auto fetch_url = remote_url_for(git, root);
    if (!fetch_url) return std::move(fetch_url).take_error();
    auto push = push_urls_for(git, root);
    if (!push) return std::move(push).take_error();
    plan.remote_url = url_without_credentials(*fetch_url);
    for (const auto& u : *push) plan.push_urls.push_back(url_without_credentials(u));
    // Taken over the addresses as read, before credentials are removed, so a change there shows
    // too, while the plan itself holds only the digest and the stripped addresses.
    plan.remote_fp = sha256_hex(*fetch_url + "\n" + text::join(*push, "\n"));
    plan.push = true;
    // Does not depend on plan.commit: after an amend whose push failed the commit is kept, yet the
    // remote still has the old one and needs the same guarded force-push.
    if (req.amend && amend && amend->ok()) {
      auto lease = git_run(git, root, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + plan.branch});
      plan.expected_sha = lease ? *lease : "";
      plan.force_with_lease = true;
    }
  }
  // A push needs the base too, as the starting point for the earlier commits, but only a pull
  // request puts it into the plan.
  std::string base = trimmed(req.base);
  if (base.empty() && req.action != "commit") base = origin_default_branch(git, root);
  if (req.action == "pr") plan.base = base;
  plan.pr = "none";
  if (req.action == "pr") {
    if (base == plan.branch)
      return fail(ErrorCode::refused, "The pull request's base is the same as its branch. Pick another base.");
    if (!ref_exists(git, root, "refs/heads/" + base) && !ref_exists(git, root, "refs/remotes/origin/" + base))
      return fail(ErrorCode::refused, "The base branch " + base + " does not exist here.");
    auto configured = git_config_get(git, root);
    auto repo = configured ? github_repo_from_url(*configured) : std::nullopt;
    if (!repo) return fail(ErrorCode::refused, pr_origin_error());
    plan.repo = *repo;
    // The sign-in is asked for the repository's own host, the part before the first slash: h/o/r
    // gives h.
    const GhState gh = gh_auth_state(progs.gh, root, plan.repo.substr(0, plan.repo.find('/')));
    if (!gh.installed || !gh.authed)
      return fail(ErrorCode::unavailable,
                  std::string(gh.installed ? "GitHub CLI is not signed in." : "GitHub CLI (gh) is not installed.") +
                      " Run: " + gh.hint.value_or(""));
    if (unicode::trim(req.pr_title).empty()) return fail(ErrorCode::refused, "The PR title is empty.");
    auto open = find_open_pr(progs, root, plan.repo, plan.branch);
    if (!open) return std::move(open).take_error();
    if (!*open) {
      plan.pr = "create";
    } else {
      const PrInfo& pr = **open;
      plan.pr = "update";
      plan.pr_number = pr.number;
      // A pull request whose base came back empty is left where it is, since there is nothing to
      // compare with.
      if (!pr.base.empty() && pr.base != base) plan.pr_set_base = base;
      // Stays unset when the draft state already matches the request, so an update then leaves it
      // alone.
      if (pr.is_draft && !req.draft) plan.pr_ready = true;
      else if (!pr.is_draft && req.draft) plan.pr_ready = false;
    }
  }
  if (req.action != "commit")
    plan.earlier = earlier_commits(git, root, plan.branch, plan.new_branch, base, head_shipped);
  // Every ticked file passed its checks, so the files hashed are the plan's own.
  auto blobs = plan.files == candidates ? blobs_f.get() : hash_object_blobs(git, root, plan.files);
  if (!blobs) return std::move(blobs).take_error();
  plan.blobs = std::move(*blobs);
  plan.message = trimmed(req.message);
  plan.pr_title = trimmed(req.pr_title);
  plan.pr_body = req.pr_body;
  plan.draft = req.draft;
  plan.summary = describe_plan_steps(plan);
  // Must stay the last assignment, so that the hash is taken from the finished plan.
  plan.hash = plan_hash(plan);
  return plan;
}

}  // namespace mv::ship
