/*
 * Holds the questions that agent runs and flow nodes put to the user, lists them as one queue and
 * passes the answers back. request_approval files a waiting entry in the run and returns a Later;
 * answer_agent takes the entry out and resolves its reply, which sets off the continuation that
 * pushes the events and settles that Later. answer_flow_node does the same for an entry in the
 * decisions table. pending_list gathers both kinds, and resolve routes an answer to the right one.
 * An entry is taken out before it is answered, so a second answer finds nothing.
 */
#include "runs/approvals.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"

namespace mv::runs {

json::Ordered PendingApproval::to_json() const { return json::write_record(*this); }

std::string shorten_line(std::string_view text, std::size_t n) {
  std::string_view t = unicode::trim(text);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) {
    t = t.substr(0, nl);
    if (t.ends_with('\r')) t.remove_suffix(1);
  }
  t = unicode::trim(t);
  if (unicode::count(t) <= n) return std::string(t);
  // The ellipsis comes on top of the n characters allowed.
  return unicode::truncate(t, n) + "\u2026";
}

app::Later<bool> request_approval(const LiveRunPtr& run, std::string tool, json::Value args, std::string preview) {
  auto outer = app::make_later<bool>();
  auto reply = app::make_later<bool>();
  const std::string id = uuid_v4();
  // The stop check and the new entry share one with_state call. A stopped run gets "no" at once,
  // with no entry and no events. The tool and preview are copied, because the event below still
  // needs them.
  const bool stopped = run->with_state([&](RunState& st) {
    if (run->stop.cancelled()) return true;
    st.approvals.emplace(id, WaitingApproval{tool, preview, time::now_rfc3339(), reply.second});
    return false;
  });
  if (stopped) {
    outer.second.resolve(false);
    return outer.first;
  }
  // The entry is in place before the event goes out, so an answer sent as soon as the event is
  // seen finds it. The continuation is attached after it, so ApprovalResolved cannot come first.
  push_event(*run, event::ApprovalRequest{id, std::move(tool), std::move(args), std::move(preview)});
  push_event(*run, event::Status{kWaitingApproval});
  // The waiting entry holds the reply's sender, so the continuation holds the run weakly: a run
  // dropped with an unanswered question is not kept alive by it.
  std::weak_ptr<LiveRun> weak = run;
  reply.first.then([weak, id, done = outer.second](Result<bool> r) {
    const bool allowed = r.ok() && *r;  // a reply channel dropped unanswered counts as "no"
    if (auto live = weak.lock()) {
      push_event(*live, event::ApprovalResolved{id, allowed});
      // A stopped run is not put back to running.
      if (!live->stop.cancelled()) push_event(*live, event::Status{kRunning});
    }
    done.resolve(allowed);
  });
  return outer.first;
}

bool await_approval(const app::Later<bool>& answer, const CancelToken* cancel) {
  // A token of our own is the wake-up: the answer cancels it, and so does the caller's token.
  CancelToken answered;
  auto result = std::make_shared<std::atomic<bool>>(false);
  answer.then([answered, result](Result<bool> r) {
    // Stored before the cancel that wakes the waiter, which could otherwise read the initial
    // false.
    result->store(r.ok() && *r);
    answered.cancel();
  });
  // Held only while this waits: a run that asks many times does not pile callbacks on its token.
  CancelToken::Subscription wake;
  if (cancel) wake = cancel->subscribe([answered] { answered.cancel(); });
  // The hour only splits the wait; the loop ends on an answer or the caller's cancel. After a
  // cancel with no answer the result is still false, so it counts as "no".
  while (!answered.wait_for(std::chrono::hours(1))) {}
  return result->load();
}

Status answer_agent(LiveRun& run, const std::string& approval_id, bool allow) {
  std::optional<WaitingApproval> entry = run.with_state([&](RunState& st) -> std::optional<WaitingApproval> {
    auto it = st.approvals.find(approval_id);
    if (it == st.approvals.end()) return std::nullopt;
    WaitingApproval w = std::move(it->second);
    st.approvals.erase(it);
    return w;
  });
  if (!entry) return fail(ErrorCode::not_found, "No pending approval with that id (it may already be resolved).");
  // Resolved outside with_state, since the continuation pushes events to the same run.
  entry->reply.resolve(allow);
  return {};
}

Status answer_flow_node(FlowDecisions& decisions, const std::string& run_id, const std::string& node_id, bool allow) {
  std::optional<PendingDecision> entry = decisions.with([&](auto& table) -> std::optional<PendingDecision> {
    auto it = table.find({run_id, node_id});
    if (it == table.end()) return std::nullopt;
    PendingDecision d = std::move(it->second);
    table.erase(it);
    return d;
  });
  if (!entry) return fail(ErrorCode::not_found, "Nothing is waiting on that node (it may already be resolved).");
  entry->reply.resolve(allow);
  return {};
}

std::vector<PendingApproval> pending_for_run(LiveRun& run) {
  const std::string source = "Agent \u00b7 " + shorten_line(run.config.objective, 70);
  return run.with_state([&](RunState& st) {
    std::vector<PendingApproval> out;
    // The map's key serves as both the queue id and approval_id, and the run's id as session_id;
    // the two flow ids stay unset.
    for (const auto& [id, w] : st.approvals)
      out.push_back(PendingApproval{id, "agent", source, w.tool, shorten_line(w.preview, 160), w.preview, w.since,
                                    run.id, id, std::nullopt, std::nullopt});
    return out;
  });
}

std::vector<PendingApproval> pending_list(const LiveRuns& runs, FlowDecisions& decisions) {
  std::vector<PendingApproval> out;
  for (const auto& run : runs.all()) {
    auto mine = pending_for_run(*run);
    out.insert(out.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  }
  decisions.read([&](const auto& table) {
    for (const auto& [key, d] : table) {
      const bool shell = d.kind == "shell";
      // The queue id joins the run and node ids, as in "r1:n2". An answer goes by the separate
      // fields, so the joined id is never split again.
      out.push_back(PendingApproval{d.run_id + ":" + d.node_id, shell ? "shell" : "gate", "Flow \u00b7 " + d.label,
                                    shell ? "shell" : "human gate", d.note, d.text, d.since, std::nullopt, std::nullopt,
                                    d.run_id, d.node_id});
    }
  });
  std::stable_sort(out.begin(), out.end(), [](const PendingApproval& a, const PendingApproval& b) {
    // Times are compared as text, which puts the oldest first when the stamps share one format;
    // equal times go by id, so the order does not depend on the tables.
    if (a.since != b.since) return a.since < b.since;
    return a.id < b.id;
  });
  return out;
}

Status resolve(const std::vector<PendingApproval>& queue, const std::string& id, bool allow, const LiveRuns& runs,
               FlowDecisions& decisions) {
  // The queue is a list made earlier, so an id found here may have been answered since;
  // answer_agent and answer_flow_node look again and then report not found.
  auto it = std::find_if(queue.begin(), queue.end(), [&](const PendingApproval& p) { return p.id == id; });
  if (it == queue.end()) return fail(ErrorCode::not_found, "That approval was already answered.");
  const char* missing = "That approval is missing its session or run, so it cannot be answered from the queue.";
  if (it->kind != "agent") {
    if (!it->run_id || !it->node_id) return fail(ErrorCode::invalid, missing);
    return answer_flow_node(decisions, *it->run_id, *it->node_id, allow);
  }
  if (!it->session_id || !it->approval_id) return fail(ErrorCode::invalid, missing);
  auto run = live_run_get(runs, *it->session_id);
  if (!run) return std::move(run).take_error();
  return answer_agent(**run, *it->approval_id, allow);
}

}  // namespace mv::runs
