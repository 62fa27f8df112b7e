/*
 * Acts on an arena after its agents ran: reads a contender's patch, applies it to the project,
 * throws the arena away, or cancels a run. Accept and discard share one path: take the operations
 * lock, load the work folder and record, check that the arena may change, act, then save. Accept
 * adds two gates before it touches the project, a snapshot comparison and a trial git apply. Stop
 * takes the register's lock instead, so it need not wait for an accept or discard under way.
 */
#include "arena_agents/review.hpp"

#include "arena_agents/capture.hpp"
#include "arena_agents/git.hpp"
#include "arena_agents/store.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/unicode.hpp"

namespace mv::arena_agents {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

Result<Arena> load(app::AppState& st, const std::string& id) {
  auto a = st.db.with([&](app::Connection& db) { return load_arena(db, id); });
  if (!a) return fail(ErrorCode::not_found, "No arena with id " + id + ".");
  return std::move(*a);
}

// The arena work folder and the stored arena, as accept and discard begin.
struct Loaded {
  fs::path work;
  Arena arena;
};
Result<Loaded> work_and_arena(app::AppState& st, const std::string& id) {
  auto work = arena_work_dir(st.data_dir);
  if (!work) return std::move(work).take_error();
  auto a = load(st, id);
  if (!a) return std::move(a).take_error();
  return Loaded{std::move(*work), std::move(*a)};
}

Status save(app::AppState& st, const Arena& a) {
  return st.db.with([&](app::Connection& db) { return save_arena(db, a); });
}

}  // namespace

Status ensure_open(const Arena& arena, const LiveTest& live) {
  if (arena.state == "discarded") return fail(ErrorCode::refused, "This arena was discarded.");
  if (arena.state == "accepted") return fail(ErrorCode::refused, "A contender was already accepted from this arena.");
  if (arena.state == "running")
    return fail(ErrorCode::refused, "The arena is still running. Stop it or wait for it to finish.");
  // The stored state alone does not prove that the worktrees are idle: the runner can give up
  // waiting for an agent and still close the arena. Each contender with a run id is therefore
  // asked about; an empty live function skips the question.
  for (const auto& c : arena.contenders)
    if (c.run_id && live && live(*c.run_id))
      return fail(ErrorCode::refused,
                  "Contender " + std::to_string(c.n) + "'s agent is still shutting down. Try again in a moment.");
  return {};
}

// Compares trees, not commits, because a stash commit made later has its own hash even when the
// files are the same. If the arena began on stash S1 and a fresh one is S2, then S1 and S2 differ,
// but their trees match as long as no tracked file changed. Untracked files do not enter the
// comparison.
Status check_start_snapshot(const fs::path& root, const std::string& base_commit, const std::string& head_at_start) {
  auto head = git_stdout(root, {"rev-parse", "--verify", "HEAD"});
  if (!head) return std::move(head).take_error();
  if (*head != head_at_start) return fail(ErrorCode::refused, "The project's HEAD moved since the arena started.");
  // A stash commit sits on no branch, so git may prune it once nothing refers to it. That case is
  // refused, as there is nothing left to compare with.
  auto start_tree = git_stdout(root, {"rev-parse", base_commit + "^{tree}"});
  if (!start_tree) return fail(ErrorCode::refused, "The arena's starting snapshot is gone from the repository.");
  // "stash create" builds a commit without touching the work tree or the stash list, and prints
  // nothing when there are no tracked changes. HEAD's tree stands in then.
  auto stash = git_stdout(root, {"stash", "create"});
  if (!stash) return std::move(stash).take_error();
  auto now_tree = git_stdout(root, {"rev-parse", (stash->empty() ? std::string("HEAD") : *stash) + "^{tree}"});
  if (!now_tree) return std::move(now_tree).take_error();
  if (*now_tree != *start_tree)
    return fail(ErrorCode::refused, "Tracked files in the project changed since the arena started.");
  return {};
}

Status apply_patch(const fs::path& root, const std::string& patch) {
  // The trial run rejects a patch that does not fit before any file is written. The nowarn option
  // overrides a git setting that would reject a patch for its whitespace.
  if (Status s = git_apply(root, {"--check", "--whitespace=nowarn"}, patch); !s) return s;
  return git_apply(root, {"--whitespace=nowarn"}, patch);
}

// Takes no lock and loads no record; the answer depends on the patch file alone. The text passes
// through lossy for display, whereas accept applies the raw bytes.
Result<std::string> agent_arena_diff(const fs::path& data_dir, const std::string& id, std::uint64_t n) {
  if (!is_uuid(id)) return fail(ErrorCode::invalid, "There is no saved diff for this contender.");
  auto work = arena_work_dir(data_dir);
  if (!work) return std::move(work).take_error();
  auto bytes = files::read_file(patch_path(*work, id, n), runner::kPatchCap + 1024 * 1024);
  if (!bytes) return fail(ErrorCode::not_found, "There is no saved diff for this contender.");
  return unicode::lossy(*bytes);
}

Result<Arena> agent_arena_accept(app::AppState& st, runner::State& slots, const LiveTest& live, const std::string& id,
                                 std::uint64_t n) {
  std::lock_guard ops(slots.ops);
  auto loaded = work_and_arena(st, id);
  if (!loaded) return std::move(loaded).take_error();
  const fs::path work = std::move(loaded->work);
  Arena a = std::move(loaded->arena);
  if (Status s = ensure_open(a, live); !s) return std::move(s).take_error();
  // This points into a.contenders, so that vector must not change while the pointer is in use.
  // With duplicate numbers the first match wins.
  const Contender* c = nullptr;
  for (const auto& k : a.contenders)
    if (k.n == n && !c) c = &k;
  const std::string num = std::to_string(n);
  if (!c) return fail(ErrorCode::not_found, "There is no contender " + num + ".");
  const fs::path patch = patch_path(work, a.id, n);
  // These three refusals come before the patch is read, because a patch file can exist and still
  // not carry the contender's whole result.
  if (!c->nested_repos.empty())
    return fail(ErrorCode::refused,
                "Contender " + num + " contains a nested git repository at " + joined(c->nested_repos) +
                    ", which a patch cannot carry. Accept by hand from its worktree: " + c->worktree);
  if (!c->filtered_paths.empty())
    return fail(ErrorCode::refused,
                "Contender " + num +
                    " changed files that use a git filter (such as LFS): " + joined(c->filtered_paths) +
                    ". A patch would write the wrong content. Accept by hand from its worktree: " + c->worktree);
  if (c->patch_truncated)
    return fail(ErrorCode::refused, "Contender " + num +
                                        "'s changes are too large to apply from here (the saved patch is cut short). "
                                        "Review its worktree by hand: " +
                                        c->worktree);
  auto bytes = files::read_file(patch, runner::kPatchCap + 1024 * 1024);
  // An absent file and an empty one are different answers: the first means that no patch can be
  // read, the second that the contender changed nothing.
  if (!bytes) return fail(ErrorCode::not_found, "Contender " + num + " has no saved changes to apply.");
  if (bytes->empty())
    return fail(ErrorCode::refused, "Contender " + num + " changed nothing, so there is nothing to apply.");
  const std::string hint = "accept by hand: the patch is at " + patch.string();
  if (Status s = check_start_snapshot(a.project_root, a.base_commit, a.head_at_start); !s)
    return fail(ErrorCode::refused, "Your project changed since the arena started (" + s.error() +
                                        ") Commit or undo those changes, or " + hint);
  if (Status s = apply_patch(a.project_root, *bytes); !s)
    return fail(ErrorCode::other, "Could not apply contender " + num + "'s changes. Your project was not changed. (" +
                                      s.error() + ") You can " + hint);
  // "accepted" is stored before anything else happens, so a record that still says "done" never
  // stands beside a project that has the patch; if it cannot be stored, the patch comes out again.
  a.state = "accepted";
  a.accepted = n;
  if (Status saved = save(st, a); !saved) {
    // Reverses the same bytes that were just applied. The operations lock is still held, so no
    // other accept or discard can come between the two steps.
    if (Status back = git_apply(a.project_root, {"-R", "--whitespace=nowarn"}, *bytes); !back)
      return fail(ErrorCode::other, saved.error() + " The changes could not be taken out of the project again (" +
                                        back.error() + "); " + hint);
    return std::move(saved).take_error();
  }
  // A failed cleanup does not undo the accept. It is noted in the record, and startup_repair tries
  // again at the next launch while a worktree folder is still there.
  const auto errors = remove_worktrees(a, work);
  a.cleanup_error = errors.empty() ? std::nullopt : std::optional<std::string>(errors.front());
  if (Status saved = save(st, a); !saved) return std::move(saved).take_error();
  st.activity_log("info", "arena", "Agent arena " + a.state);
  return a;
}

Result<Arena> agent_arena_discard(app::AppState& st, runner::State& slots, const LiveTest& live,
                                  const std::string& id) {
  std::lock_guard ops(slots.ops);
  auto loaded = work_and_arena(st, id);
  if (!loaded) return std::move(loaded).take_error();
  const fs::path work = std::move(loaded->work);
  Arena a = std::move(loaded->arena);
  // Discarding a closed arena again removes nothing and keeps its state, so an accepted arena
  // stays accepted.
  if (a.state != "accepted" && a.state != "discarded") {
    if (Status s = ensure_open(a, live); !s) return std::move(s).take_error();
    const auto errors = remove_worktrees(a, work);
    // Unlike accept, discard fails if a worktree remains. The stored state is left as it was, so
    // the user can discard again.
    if (!errors.empty()) return fail(ErrorCode::io, "Could not remove every worktree: " + errors.front());
    a.cleanup_error.reset();
    a.state = "discarded";
  }
  if (Status saved = save(st, a); !saved) return std::move(saved).take_error();
  st.activity_log("info", "arena", "Agent arena " + a.state);
  return a;
}

// Only signals the token; the arena's own thread winds down and frees the slot later. An id that
// is not running is ignored.
void agent_arena_stop(runner::State& slots, const std::string& id) {
  std::lock_guard lock(slots.mu);
  if (auto it = slots.running.find(id); it != slots.running.end()) it->second.cancel();
}

}  // namespace mv::arena_agents
