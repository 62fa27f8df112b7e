#pragma once
// Approvals: a run that needs the user's leave for a tool call registers the question on its
// LiveRun, announces it through its events and waits; the answer comes by run and approval id,
// through the approval queue (which also holds the flow nodes waiting for a human decision), or
// as "no" when the run is stopped. Every answering path removes the entry under its lock and
// replies after releasing it, so an approval is answered at most once.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime.hpp"
#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"

namespace mv::runs {

// A flow node waiting for a human decision (filled by the flow runner).
struct PendingDecision {
  std::string run_id;
  std::string node_id;
  std::string kind;  // "shell" for a shell-command approval; anything else is a gate
  std::string label;
  std::string note;
  std::string text;
  std::string since;
  app::Promise<bool> reply;
};

// The flow decisions waiting for an answer, keyed by (flow run id, node id); a managed state.
// `changed` is raised after each with() (app::work_signal in the program).
class FlowDecisions {
 public:
  using Key = std::pair<std::string, std::string>;
  explicit FlowDecisions(ChangeSignal changed = {}) : changed_(std::move(changed)) {}

  // Runs f on the table under its lock, to change it; raises the signal afterwards.
  template <class F>
  decltype(auto) with(F&& f) {
    struct Raise {
      const ChangeSignal& s;
      ~Raise() { s.raise(); }
    } raise{changed_};
    std::lock_guard lk(m_);
    return std::forward<F>(f)(table_);
  }
  // Runs f on the table under its lock, only to read it.
  template <class F>
  decltype(auto) read(F&& f) {
    std::lock_guard lk(m_);
    return std::forward<F>(f)(std::as_const(table_));
  }

 private:
  const ChangeSignal changed_;
  std::mutex m_;
  std::map<Key, PendingDecision> table_;
};

// One entry of the approval queue.
struct PendingApproval {
  std::string id;
  std::string kind;  // "agent", "gate" or "shell"
  std::string source;
  std::string tool;
  std::string summary;
  std::string detail;
  std::string since;
  std::optional<std::string> session_id;
  std::optional<std::string> approval_id;
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;

  json::Ordered to_json() const;
};

// Trimmed, up to its first line break, trimmed again, at most n characters ("…" added when cut).
std::string shorten_line(std::string_view text, std::size_t n);

// Asks the user; settles true when the call is allowed. Resolves false at once, with no event,
// when the run is already stopped.
app::Later<bool> request_approval(const LiveRunPtr& run, std::string tool, json::Value args, std::string preview);

// Blocks until the answer is there (true: allowed) or `cancel` fires (false). Takes the Later's
// one continuation, so each answer is awaited once. For callers on a thread of their own; a
// stop reaches a waiting request through stop_live_run.
bool await_approval(const app::Later<bool>& answer, const CancelToken* cancel = nullptr);

// "No pending approval with that id (it may already be resolved)." when it is not waiting.
Status answer_agent(LiveRun& run, const std::string& approval_id, bool allow);
// "Nothing is waiting on that node (it may already be resolved)."
Status answer_flow_node(FlowDecisions& decisions, const std::string& run_id, const std::string& node_id, bool allow);

// The queue: every waiting approval of the live runs and the flow decisions, oldest first.
std::vector<PendingApproval> pending_list(const LiveRuns& runs, FlowDecisions& decisions);
// The waiting approvals of one run (the eval runner allows them all).
std::vector<PendingApproval> pending_for_run(LiveRun& run);
Status resolve(const std::vector<PendingApproval>& queue, const std::string& id, bool allow, const LiveRuns& runs,
               FlowDecisions& decisions);

}  // namespace mv::runs
