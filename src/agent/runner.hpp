#pragma once
// The built-in agent (harness "wren"): one model step at a time against one project folder.
//
// runner::run drives the step loop on the run task's thread: it offers the tools, builds the
// opening conversation, asks the model for one step, turns the reply into events, guards against
// replies that do nothing (empty replies, narration, the same call again and again, too many
// steps), runs the calls one by one through the dispatcher and feeds their results back. It ends
// the run with its closing events ("done", "stopped" or "failed").
//
// Stopping: a watcher reads the run's stop flag every 50 ms and cancels the run's stop token,
// which ends a model request, a command, an approval wait at once.
//
// The conversation is kept in a neutral form and written in the current target's form for each
// request, so a switch between a cloud provider and the local runtime keeps it valid.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "images/engine.hpp"
#include "providers/config.hpp"
#include "runs/live_runs.hpp"

namespace mv::app {
class AppState;
class StateRegistry;
}  // namespace mv::app

namespace mv::preview {
class PreviewRegistry;
}

namespace mv::agent {

// What the free-model fallback gives after a rate limit.
struct ModelSwitch {
  std::string model_id;
  providers::ModelTarget target;
  std::string note;
};
// Called with the models given up so far; another model, or the reason there is none.
using ModelFallback = std::function<Result<ModelSwitch>(const std::vector<std::string>& excluded)>;

// The address check of the web tool; tests put a loopback allow-list in place.
using AddressCheck = std::function<bool(const std::string& ip)>;

// A run's settings, copied into the runner at its start.
struct RunnerOptions {
  RunnerOptions(http::Client c, providers::ModelTarget t) : client(std::move(c)), target(std::move(t)) {}

  // Shared with the program (copies share the client's connections).
  http::Client client;
  providers::ModelTarget target;
  std::chrono::milliseconds answer_timeout{900000};
  std::chrono::milliseconds shell_limit{120000};
  std::chrono::milliseconds fetch_limit{15000};
  ModelFallback fallback;            // none: a rate limit fails the run
  std::vector<std::string> secrets;  // redacted from command output
  AddressCheck address_allowed;      // none: only public addresses
  // Cancelled when the program exits: the run stops, and its command's process group with it.
  std::optional<CancelToken> exit_token;
  // The provider of the run's image model, by provider id, read afresh for each image (none:
  // the image tool reports that image generation is not enabled).
  std::function<Result<images::ResolvedImageProvider>(const std::string& provider_id)> resolve_image;
  // The preview registry; without it view_preview is never offered.
  std::shared_ptr<preview::PreviewRegistry> previews;
};

// One call of a reply.
struct CallRequest {
  std::string id;  // the model-facing id
  std::string name;
  json::Value arguments = json::Value::object();
};

// The messages of a conversation, in no provider's form.
struct HistoryMessage {
  std::string role;  // "system", "user", "assistant", "tool"
  std::string content;
  std::string thinking;
  std::vector<CallRequest> calls;
  std::string tool_name;
  std::string tool_call_id;
  std::optional<std::string> image_png_base64;
};

// The message in the form the local runtime (local) or an OpenAI-style provider reads.
json::Ordered render_message(const HistoryMessage& m, bool local);

// What the running loop shares with the dispatcher.
struct RunContext {
  runs::LiveRunPtr run;
  RunnerOptions options;
  std::string model_id;
  std::filesystem::path root;  // canonical
  CancelToken stop;
  std::vector<std::string> excluded;
  std::optional<std::uint64_t> context_window;
  // A screenshot (base64 PNG) view_preview took, sent with the next request.
  std::optional<std::string> screenshot;
  // The reply's text events, held until the first call's event goes with them (or any other
  // event comes first): the store is woken once for the lot instead of once for each.
  std::vector<runs::AgentEvent> held;
};

// The summary of the done event: trimmed, a leading "done:" (any case) dropped.
std::string final_summary(std::string_view text);

// Runs the loop and posts the closing events.
void run(const runs::LiveRunPtr& run, RunnerOptions options);

// Fills the built-in worker slot with runner::run over the application's client, its provider
// keys and, for runs on a free model, the free-model fallback.
void register_builtin_worker(app::StateRegistry& states);

}  // namespace mv::agent
