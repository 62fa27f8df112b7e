#pragma once
// The arena runner: every contender of one arena as an ordinary agent run in its own worktree,
// waited for the way the eval runner waits (approvals allowed, a time limit, a grace after a
// stop), then its tokens and cost, its changes as a patch, and the arena's verify command in the
// check sandbox. Non-local contenders run at once; local ones one after another, beside them.
// The record is saved and sent after every change.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "arena_agents/records.hpp"
#include "base/cancel.hpp"
#include "evals/runner.hpp"

namespace mv::arena_agents::runner {

// The register of running arenas: the eval runner's shape (one lock over id → cancel token),
// so its release_slot serves both, and the operations lock that accept and discard hold for
// their whole run.
struct ArenaRunnerState : evals::runner::EvalRunnerState {
  std::mutex ops;
};
using State = ArenaRunnerState;
using evals::runner::release_slot;

// How the runner reaches the rest of the program.
struct Host {
  std::function<Result<runs::LiveRunPtr>(runs::AgentConfig)> start_agent;
  std::function<std::vector<usage::UsageRow>(const std::string& run_id)> run_usage;
  std::function<void(const Arena&)> save;  // failures go to standard error
  std::function<bool(const std::string& provider_id)> is_local_provider;
  std::function<void(const std::string& text)> activity;  // an "info" entry of source "arena"
  std::function<void(const json::Ordered&)> emit;
  std::chrono::milliseconds grace{30000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds progress_every{1500};
  std::chrono::milliseconds verify_limit{600000};
};

// One contender's run: made by the arena's thread and used by the contender's thread alone
// (stop may be cancelled from any thread).
struct RunContext {
  Arena arena;
  std::shared_ptr<State> slots;
  CancelToken stop;
  Host host;
  std::filesystem::path work;
  std::chrono::milliseconds limit{20 * 60 * 1000};
};

// Added to each contender's objective.
inline constexpr const char* kWorktreeNote =
    "\n\n(This folder is a git worktree made so several agents can attempt the same task side by side. Work only "
    "inside it. Do not change git history or branches; your file changes are collected from the folder. Stop when "
    "the task is done.)";

// A run's cost is partial when it is a number and some usage row has no price (no cost, or the
// "unpriced" source).
bool cost_partial(const std::vector<usage::UsageRow>& rows, const std::optional<double>& cost);

// Whether a contender's model runs on this machine.
bool is_local(runs::Harness harness, const std::string& model,
              const std::function<bool(const std::string&)>& local_provider);

// The whole arena on the calling thread; releases the slot at the end, whatever happens.
void run_arena(RunContext ctx);

}  // namespace mv::arena_agents::runner
