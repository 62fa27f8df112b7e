/*
 * Turns a request into a prepared arena and hands it to the run callback. The request is decoded
 * from an object or a positional array, then start_arena validates it, reserves the single running
 * slot, finds the repository, fixes the starting commit and has made_worktrees check out one
 * folder per contender. Between the reservation and the hand-over, each error return goes through
 * one helper that frees the slot. After that, the run context carries the slot register and is
 * responsible for the release.
 */
#include "arena_agents/start.hpp"

#include <system_error>

#include "arena_agents/git.hpp"
#include "arena_agents/store.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "cli/harness.hpp"

namespace mv::arena_agents {

namespace fs = std::filesystem;

ContenderReq ContenderReq::from_json(const json::Ordered& v) {
  ContenderReq c;
  // The array form is positional, harness then model, and may be shorter: missing elements keep
  // their defaults, as missing fields do in the object form.
  if (v.is_array()) {
    if (v.size() > 2)
      throw json::DecodeError("invalid length " + std::to_string(v.size()) + ", expected at most 2 elements");
    if (v.size() > 0) c.harness = runs::harness_from_json(v[0]);
    if (v.size() > 1) c.model = json::decode<std::string>(v[1]);
    return c;
  }
  const json::Fields f(v, "a contender");
  if (const auto* h = f.find("harness")) c.harness = runs::harness_from_json(*h);
  if (const auto* m = f.find("model")) c.model = json::decode<std::string>(*m);
  return c;
}

ArenaRequest ArenaRequest::from_json(const json::Ordered& v) {
  ArenaRequest r;
  if (v.is_array()) {
    // All five places are required here, so a caller without a verify command or timeout must
    // still fill them. The order of the elements is part of the format.
    if (v.size() != 5) throw json::DecodeError("invalid length " + std::to_string(v.size()) + ", expected 5 elements");
    r.project_path = json::decode<std::string>(v[0]);
    r.objective = json::decode<std::string>(v[1]);
    r.verify = json::decode<std::optional<std::string>>(v[2]);
    r.timeout_min = json::decode<std::optional<std::uint32_t>>(v[3]);
    r.contenders = json::decode<std::vector<ContenderReq>>(v[4]);
    return r;
  }
  const json::Fields f(v, "an arena request");
  r.project_path = f.req<std::string>("project_path");
  r.objective = f.req<std::string>("objective");
  r.verify = f.opt<std::string>("verify");
  r.timeout_min = f.opt<std::uint32_t>("timeout_min");
  r.contenders = f.req<std::vector<ContenderReq>>("contenders");
  return r;
}

// Returns the message for the first problem found, or nothing when the request is acceptable.
// Contender numbers in messages start at 1, matching the numbers made_worktrees assigns.
std::optional<std::string> validate_request(const ArenaRequest& req) {
  if (req.contenders.size() < 2 || req.contenders.size() > 3) return "Pick 2 or 3 contenders.";
  if (unicode::trim(req.objective).empty()) return "Describe what the agents should do.";
  if (unicode::trim(req.project_path).empty()) return "Choose a project first.";
  for (std::size_t i = 0; i < req.contenders.size(); ++i) {
    const auto& c = req.contenders[i];
    const std::string n = std::to_string(i + 1);
    const std::string_view model = unicode::trim(c.model);
    if (c.harness == runs::Harness::wren && model.empty()) return "Contender " + n + ": choose a model first.";
    if (c.harness == runs::Harness::gemini && !model.empty())
      return "Contender " + n + ": Gemini CLI runs on your signed-in Google account only; leave its model empty.";
    // is_local depends on this rule, since it counts every non-blank model of these harnesses as
    // local.
    if (c.harness != runs::Harness::wren && model.find("::") != std::string_view::npos)
      return "Contender " + n + ": " + cli::display_name(c.harness) +
             " can only be routed to a local Ollama model, not a cloud provider's model.";
  }
  return std::nullopt;
}

// Out-of-range values are pulled in, not refused: 3 becomes 5 minutes, 90 becomes 60, and no value
// gives 20.
std::chrono::milliseconds contender_limit(std::optional<std::uint32_t> timeout_min) {
  const std::uint32_t m = timeout_min ? std::clamp<std::uint32_t>(*timeout_min, 5, 60) : 20;
  return std::chrono::minutes(m);
}

namespace {

// Recognises the case by how the error text begins, so these strings must change together with the
// messages they match.
bool git_missing(const std::string& e) {
  return e.starts_with("Git is not installed") || e.starts_with("Could not run git");
}

// All or nothing on disk: if one contender fails, the worktrees made before it are removed too.
// The vector is not cleared then, so the caller must drop it.
Status made_worktrees(const fs::path& repo, const fs::path& arena_dir, const std::string& base,
                      std::vector<Contender>& made, const ArenaRequest& req) {
  for (std::size_t i = 0; i < req.contenders.size(); ++i) {
    Contender c;
    c.n = i + 1;
    c.harness = req.contenders[i].harness;
    c.model = std::string(unicode::trim(req.contenders[i].model));
    // The folder is named after the contender's number: the second one works in "2" under the
    // arena's folder.
    const fs::path tree = arena_dir / std::to_string(c.n);
    c.worktree = unicode::lossy(tree.string());
    // Runs at once and returns the reason for the first failing step, which lets one cleanup block
    // below serve all of them.
    auto cause = [&]() -> std::optional<std::string> {
      std::error_code ec;
      if (auto made = files::make_dirs(arena_dir); !made)
        return "Could not create " + arena_dir.string() + ": " + made.error();
      // The worktree and its entry in the project's .git/worktrees are the user's alone,
      // whatever the program's umask.
      ship::CaptureOptions private_files;
      private_files.umask = 077;
      // A detached checkout creates no branch, and it lets several worktrees stand on the same
      // commit, which git refuses for a shared branch.
      auto added =
          git_result(git_process(repo, {"-C", repo.string(), "worktree", "add", "--detach", tree.string(), base},
                                 kGitLimit, private_files),
                     "worktree", kGitLimit);
      if (!added) return added.error();
      // Both folders from one call: the worktree's own git folder, then the common one.
      auto both = git_stdout(tree, {"rev-parse", "--absolute-git-dir", "--path-format=absolute", "--git-common-dir"});
      if (!both) return both.error();
      // The first printed line is the worktree's own git folder and the second the common one, in
      // the order of the options above.
      const auto nl = both->find('\n');
      const std::string admin = both->substr(0, nl);
      const std::string common =
          nl == std::string::npos ? std::string() : std::string(unicode::trim(both->substr(nl + 1)));
      for (auto [printed, field] : {std::pair{&admin, &c.admin_dir}, std::pair{&common, &c.common_dir}}) {
        const fs::path canon = fs::canonical(*printed, ec);
        if (ec) return "Could not open " + *printed + ": " + ec.message();
        *field = unicode::lossy(canon.string());
      }
      return std::nullopt;
    }();
    if (cause) {
      // The failing contender is not in the vector yet, so its folder is removed separately. The
      // arena folder goes last, once its worktrees have been dealt with. Failures here are ignored
      // so that the original cause is what gets reported.
      const fs::path work = arena_dir.parent_path();
      (void)remove_worktree(repo, tree, work, "", "");
      for (const auto& m : made) (void)remove_worktree(repo, m.worktree, work, m.admin_dir, m.common_dir);
      (void)remove_inside_arena_folder(arena_dir, work);
      return fail(ErrorCode::other, "Could not create a worktree for contender " + std::to_string(c.n) + ": " + *cause);
    }
    made.push_back(std::move(c));
  }
  return {};
}

}  // namespace

// Calls the run callback on the current thread and returns the id only when it comes back, so a
// caller that must not wait has to move the context to another thread. The slot register pointer
// must not be null.
Result<std::string> start_arena(const fs::path& data_dir, const std::shared_ptr<runner::State>& slots_ptr,
                                const ArenaRequest& req, runner::Host host,
                                const std::function<void(runner::RunContext)>& run,
                                const std::function<CancelToken(const std::string& id)>& stop_for) {
  if (auto bad = validate_request(req)) return fail(ErrorCode::invalid, *bad);
  runner::State& slots = *slots_ptr;
  const std::string id = uuid_v4();
  // The same token goes into the register and the run context, which is how agent_arena_stop
  // reaches the running contenders.
  const CancelToken stop = stop_for ? stop_for(id) : CancelToken();
  {
    // Test and insertion share one lock, so two simultaneous starts cannot both find the register
    // empty.
    std::lock_guard lock(slots.mu);
    if (!slots.running.empty())
      return fail(ErrorCode::invalid, "An arena is already running. Stop it or wait for it to finish.");
    slots.running.emplace(id, stop);
  }
  // Every error return from here to the hand-over must use this; a slot left behind would block
  // all later starts.
  auto failed = [&](Error e) {
    runner::release_slot(slots, id);
    return e;
  };
  auto work = arena_work_dir(data_dir);
  if (!work) return failed(std::move(work).take_error());
  const std::string path(unicode::trim(req.project_path));
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return failed(fail(ErrorCode::invalid, path + " is not a folder."));
  // The chosen folder may lie deep inside a project; choosing its "src" folder still makes the
  // repository root the base for worktrees and patches.
  auto top = git_stdout(path, {"rev-parse", "--show-toplevel"});
  // A git that cannot be run is reported as such, instead of as a folder outside a repository.
  if (!top && git_missing(top.error())) return failed(std::move(top).take_error());
  if (!top || top->empty())
    return failed(
        fail(ErrorCode::invalid, path + " is not inside a git repository. The Agent Arena needs a git project."));
  const fs::path repo = fs::canonical(*top, ec);
  if (ec) return failed(fail(ErrorCode::io, "Could not open the repo folder " + *top + ": " + ec.message()));
  auto head = git_stdout(repo, {"rev-parse", "--verify", "HEAD"});
  if (!head)
    return failed(fail(ErrorCode::invalid, "This repository has no commits yet. Make a first commit, then try again."));
  // Captures uncommitted changes to tracked files without altering the project. Untracked files
  // are not included, so the agents will not see them.
  auto stash = git_stdout(repo, {"stash", "create"});
  if (!stash) return failed(std::move(stash).take_error());

  Arena a;
  a.id = id;
  a.project_root = unicode::lossy(repo.string());
  a.objective = std::string(unicode::trim(req.objective));
  if (req.verify && !unicode::trim(*req.verify).empty()) a.verify = std::string(unicode::trim(*req.verify));
  a.head_at_start = *head;
  a.dirty_at_start = !stash->empty();
  // With a clean project the base is HEAD itself. With edits it is the stash commit, so every
  // contender starts from the same edited files. Accept later compares the project with this
  // commit's tree.
  a.base_commit = a.dirty_at_start ? *stash : *head;
  a.created_at = time::now_rfc3339();
  a.state = "running";
  if (auto made = made_worktrees(repo, *work / id, a.base_commit, a.contenders, req); !made)
    return failed(std::move(made).take_error());

  // The record is read here because it is moved into the context just below.
  if (host.activity)
    host.activity("Agent arena started: " + std::to_string(a.contenders.size()) + " contenders on " + a.project_root);
  runner::RunContext ctx;
  ctx.arena = std::move(a);
  ctx.slots = slots_ptr;
  ctx.stop = stop;
  ctx.host = std::move(host);
  ctx.work = *work;
  ctx.limit = contender_limit(req.timeout_min);
  run(std::move(ctx));
  return id;
}

}  // namespace mv::arena_agents
