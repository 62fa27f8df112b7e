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
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"

namespace mv::runs {

// A flow node waiting for a human decision (filled by the flow runner); an entry of
// FlowDecisions, under its lock.
struct PendingDecision {
  std::string run_id;        // the flow run
  std::string node_id;       // the node in it; with run_id the entry's key
  std::string kind;          // "shell" for a shell-command approval; anything else is a gate
  std::string label;         // the node's label, shown as "Flow · {label}"
  std::string note;          // the short line of the queue
  std::string text;          // the whole question: the command, or the gate's text
  std::string since;         // RFC 3339, when it began to wait
  app::Promise<bool> reply;  // answered once, by the path that removed the entry
};

// The flow decisions waiting for an answer, keyed by (flow run id, node id); a managed state.
// `changed` is raised after each with() (app::work_signal in the program). Any thread.
class FlowDecisions {
 public:
  // (flow run id, node id)
  using Key = std::pair<std::string, std::string>;
  explicit FlowDecisions(ChangeSignal changed = {}) : changed_(std::move(changed)) {}

  // Runs f on the table under its lock, to change it; raises the signal afterwards, after the
  // lock (also when f throws). f must not wait or answer a reply.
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
  const ChangeSignal changed_;  // raised after each change, outside the lock
  std::mutex m_;                // guards table_
  std::map<Key, PendingDecision> table_;
};

// One entry of the approval queue: a copy made for the page, owned by the caller. An agent's
// entry has session_id and approval_id, a flow node's run_id and node_id; the other pair is
// empty (written as null).
struct PendingApproval {
  std::string id;                          // the queue's id: the approval id, or "{flow run}:{node}"
  std::string kind;                        // "agent", "gate" or "shell"
  std::string source;                      // "Agent · {objective, 70 characters}" or "Flow · {label}"
  std::string tool;                        // the tool's name; "shell" or "human gate" for a flow node
  std::string summary;                     // one line, 160 characters at most (shorten_line)
  std::string detail;                      // the whole question
  std::string since;                       // RFC 3339; the queue is oldest first
  std::optional<std::string> session_id;   // the live run (agent)
  std::optional<std::string> approval_id;  // the run's approval (agent)
  std::optional<std::string> run_id;       // the flow run (flow node)
  std::optional<std::string> node_id;      // the node (flow node)

  json::Ordered to_json() const;  // every member, in this order
};
BOOST_DESCRIBE_STRUCT(PendingApproval, (),
                      (id, kind, source, tool, summary, detail, since, session_id, approval_id, run_id, node_id))

// Trimmed, up to its first line break, trimmed again, at most n characters ("…" added when cut).
std::string shorten_line(std::string_view text, std::size_t n);

// Asks the user; settles true when the call is allowed. Resolves false at once, with no event,
// when the run is already stopped. Pushes the request and "waiting_approval" on the calling
// thread; the answer's events come on the answering thread.
app::Later<bool> request_approval(const LiveRunPtr& run, std::string tool, json::Value args, std::string preview);

// Blocks until the answer is there (true: allowed) or `cancel` fires (false). Takes the Later's
// one continuation, so each answer is awaited once. For callers on a thread of their own; a
// stop reaches a waiting request through stop_live_run.
bool await_approval(const app::Later<bool>& answer, const CancelToken* cancel = nullptr);

// "No pending approval with that id (it may already be resolved)." (not_found) when it is not
// waiting.
Status answer_agent(LiveRun& run, const std::string& approval_id, bool allow);
// "Nothing is waiting on that node (it may already be resolved)." (not_found)
Status answer_flow_node(FlowDecisions& decisions, const std::string& run_id, const std::string& node_id, bool allow);

// The queue: every waiting approval of the live runs and the flow decisions, oldest first (ties
// by id). Takes the registry lock, then each run's and the decisions' lock, one at a time.
std::vector<PendingApproval> pending_list(const LiveRuns& runs, FlowDecisions& decisions);
// The waiting approvals of one run (the eval runner allows them all), in approval id order.
std::vector<PendingApproval> pending_for_run(LiveRun& run);
// Answers the entry `id` of `queue`: "That approval was already answered." (not_found) when it
// is not in it, "That approval is missing its session or run, so it cannot be answered from the
// queue." (invalid) for an entry without its pair, else answer_agent's or answer_flow_node's.
Status resolve(const std::vector<PendingApproval>& queue, const std::string& id, bool allow, const LiveRuns& runs,
               FlowDecisions& decisions);

}  // namespace mv::runs
