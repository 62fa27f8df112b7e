#pragma once
// The flow runner: one run at a time, walking the nodes in validation's order along the live
// wires, each node executed through the flow host (models, agents, skills), a human decision
// (gates, shell commands) or a shell child. Every step goes out as an event; the end is a
// RunRecord, stored in the history and sent last.
//
// A run is one blocking call on a thread of its own (the run time's blocking pool). Every wait
// inside it (a model's stream, an agent's events, a decision, a shell child) takes the run's
// stop token, so a stop ends the node being worked at once; that node fails with "Stopped.".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "flows/history.hpp"
#include "flows/model.hpp"
#include "runs/approvals.hpp"

namespace mv::flows {

// The access an agent node's run gets.
enum class Access { read_only, ask, auto_ };

// What an agent node asks its host to run.
struct AgentNodeRequest {
  std::string project;
  std::string model;
  std::string objective;
  Access access = Access::read_only;
};

// The door through which a run's nodes reach models, agents and skills. Each call may wait and
// ends early (with any error) once `stop` is cancelled.
class FlowHost {
 public:
  virtual ~FlowHost() = default;
  // The model's answer; on_text gets the whole answer so far as it grows.
  virtual Result<std::string> complete(const std::string& model, const std::string& prompt,
                                       const std::function<void(const std::string&)>& on_text,
                                       const CancelToken& stop) = 0;
  // The agent's final text; on_event gets the run id and each event of the run.
  virtual Result<std::string> run_agent_node(
      const AgentNodeRequest& req, const std::function<void(const std::string&, const json::Ordered&)>& on_event,
      const CancelToken& stop) = 0;
  virtual Result<std::string> skill_text(const std::string& name) = 0;
};

// Sends one event to the page; called on the run's thread.
using Emit = std::function<void(const json::Ordered&)>;

// One run's context, made by its starter and used by the run's thread alone (stop and exiting
// may be cancelled from any thread).
struct FlowRunContext {
  std::string run_id;
  std::shared_ptr<FlowHost> host;
  std::shared_ptr<runs::FlowDecisions> decisions;
  CancelToken stop;
  Emit emit;  // never throws; an event that cannot be sent is dropped
  // Shell nodes: the run time limit of one command.
  std::chrono::milliseconds shell_limit{900'000};
  // Cancelled when the program exits: a shell group then gets KILL right after TERM, so the
  // run ends within the program's bounded exit.
  CancelToken exiting;
};

// A node's result: its output (or error) and, for a router, the port it chose.
struct NodeOutcome {
  bool ok = true;
  std::string text;  // the output, or the error
  std::optional<std::string> port;

  // The two ways a node ends.
  static NodeOutcome success(std::string out, std::optional<std::string> port = std::nullopt) {
    return {true, std::move(out), std::move(port)};
  }
  static NodeOutcome failure(std::string err) { return {false, std::move(err), std::nullopt}; }
};

// Lets a preview pass at most once per 80 ms; the first always passes.
class PreviewThrottle {
 public:
  bool allow();

 private:
  // Guards last_; allow() may be called from any thread.
  std::mutex m_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

namespace runner {

// Limits of the texts a run keeps: an event's, a stored record's; and the stop's sentence.
inline constexpr std::size_t kEventChars = 20000;
inline constexpr std::size_t kRecordChars = 8000;
inline constexpr const char* kStopped = "Stopped.";

// Texts that leave the run (events, records, log lines, decisions) pass the shared redaction;
// the wires carry the whole text.
std::string shown(std::string_view text);

// The last n characters (all of a shorter text).
std::string tail_chars(std::string_view text, std::size_t n);
std::string fill_input(const std::string& tmpl, const std::string& input);
std::optional<std::uint64_t> parse_hex_seed(std::string_view text);
struct Ingredients {
  std::string domain, twist, constraint;
};
Ingredients idea_ingredients(std::uint64_t seed);
std::string idea_prompt(const Ingredients& ing, const std::string& input);

// Asks for a human decision; true when allowed (false when denied, replaced or stopped).
bool register_decision(FlowRunContext& ctx, const FlowNode& node, const std::string& kind, const std::string& note,
                       const std::string& text);

// Runs a shell node on the run's thread, its group killed on a stop; a failure is in the
// outcome, never thrown.
NodeOutcome run_shell(FlowRunContext& ctx, const FlowNode& node, const std::string& input);

// The body of a run; returns the record it sent last. `save` stores it (its error goes into
// the record's save_error); `log_activity` writes an activity entry.
struct RunHooks {
  std::function<Status(const RunRecord&)> save;
  std::function<void(const std::string& level, const std::string& text)> log_activity;
  std::function<void()> release_slot;  // empties the running-flow slot
};
RunRecord run(FlowRunContext& ctx, const Flow& flow, const RunHooks& hooks);

}  // namespace runner

}  // namespace mv::flows
