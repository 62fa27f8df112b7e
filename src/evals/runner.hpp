#pragma once
// The eval runner: eval_start takes the one runner slot and starts a background thread that
// runs the chosen tasks one after the other. Each task gets a throwaway folder made from its
// files, an agent run there with every approval granted, its check files restored, Python module
// shadows removed, and its check in the sandbox; the EvalRun is saved after each task and every
// step goes out on the call's channel.
//
// A stop (eval_stop, or the program's exit through the cancel key "eval:<id>") tells the agent
// to stop and ends a check under way; an agent that has not ended within the grace is waited
// for once more, then the eval ends "stopped" with its folder kept and tracked until then, so
// the next task's agent never overlaps it and pruning never removes a folder in use.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/invoke.hpp"
#include "app/states.hpp"
#include "base/cancel.hpp"
#include "evals/runs.hpp"
#include "evals/sandbox.hpp"
#include "evals/suite.hpp"
#include "runs/live_runs.hpp"
#include "usage/rows.hpp"

namespace mv::app {
class AppState;
}

namespace mv::evals {

// The usage entries recorded with an agent run as their reference; empty when the read fails.
std::vector<usage::UsageRow> run_usage(app::AppState& st, const std::string& run_id);
struct UsageSum {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::optional<double> cost;  // over the priced entries; nothing when none is
};
UsageSum sum_cost(const std::vector<usage::UsageRow>& rows);

namespace runner {

// The one slot of the eval runner (and the arena's, with a state of its own): run id to stop.
struct EvalRunnerState {
  std::mutex mu;
  std::map<std::string, CancelToken> running;
  ChangeSignal changed;  // raised when an eval starts or ends (app::work_signal in the program)
};
// Takes the one eval slot for `id` (false when an eval already holds it).
bool claim_slot(EvalRunnerState& state, const std::string& id, CancelToken token);
// Removes the id's entry from the state's map.
void release_slot(EvalRunnerState& state, const std::string& id);

// How the runner starts agents; filled at start-up by the agent module's owner (start-up wires
// agent::start_run in, tests their own), because the agent module already depends on this one.
struct AgentDoor {
  std::function<Result<std::string>(const app::AppHandlePtr&, runs::AgentConfig)> start;
};

// What the runner reaches the rest of the program through.
struct EvalHost {
  std::function<Result<runs::LiveRunPtr>(runs::AgentConfig)> start_agent;
  std::function<std::vector<usage::UsageRow>(const std::string& run_id)> run_usage;
  std::function<Status(const EvalRun&)> persist_run;
  std::chrono::milliseconds grace{30000};
  std::chrono::milliseconds poll{100};
};
// The host over the application: agents through AgentDoor and the live-run registry, usage and
// saves through the main database. A failed save is written to standard error.
EvalHost app_host(const app::AppHandlePtr& app);

// How waiting for an eval's agent run ended.
struct WaitOutcome {
  bool cancelled = false;
  bool timed_out = false;
  bool finished = false;
};

// Waits for the run (woken by its events and its end, else every `poll`): grants its approvals,
// stops it at the deadline or on `stop`, and gives up a grace after the stop was asked for.
WaitOutcome wait_for_run(std::chrono::steady_clock::time_point start, std::chrono::milliseconds deadline,
                         std::chrono::milliseconds grace, std::chrono::milliseconds poll, runs::LiveRun& run,
                         const CancelToken& stop, const std::function<void()>& on_poll = {});

// The task's helpers: the files its check reads, the objective the agent gets, and the removal
// of what would shadow a check's modules.
std::vector<std::string> check_files(const Task& task);
std::string agent_objective(const Task& task);
void remove_module_shadows(const std::filesystem::path& folder, const Task& task);
// Removes folders of the work root beyond the 20 most recently modified; tracked folders and
// links are never removed.
void prune_work_root(const std::filesystem::path& root);

// Sends one eval event to the page; called on the eval's thread.
using EventSink = std::function<void(const json::Ordered&)>;

// One task; nothing when the eval was stopped during it. `end_eval` is set when the eval cannot
// go on (its agent did not stop).
std::optional<TaskResult> run_task(const EvalHost& host, const EventSink& emit, const std::string& eval_id,
                                   const Task& task, std::size_t index, runs::Harness harness, const std::string& model,
                                   const std::filesystem::path& work_root, const CancelToken& stop, bool& end_eval);

// An eval as the page asks for it.
struct EvalRequest {
  std::string model;
  std::string harness = "wren";
  std::optional<std::vector<std::string>> task_ids;
  std::optional<std::string> suite_path;
  std::string label;
  // Throws json::DecodeError for a member of the wrong type.
  static EvalRequest from_json(const json::Ordered& v);
};

// An eval ready to run: the suite cut to the chosen tasks.
struct EvalPlan {
  std::string id;
  Suite suite;  // the chosen tasks only
  std::string model;
  runs::Harness harness = runs::Harness::wren;
  std::string label;
  std::filesystem::path work_root;
};

// The whole eval on the calling thread: saves, events, activity entries, the slot's release.
void run_eval(const EvalHost& host, app::AppState& st, EvalRunnerState& slots, const EvalPlan& plan,
              const EventSink& emit, const CancelToken& stop);

// The commands.
Result<std::string> eval_start(const app::AppHandlePtr& app, EvalRunnerState& slots, const EvalRequest& req,
                               const app::ChannelPtr& channel);
void eval_stop(EvalRunnerState& state, const std::string& id);

}  // namespace runner
}  // namespace mv::evals
