#include "ollama/model_commands.hpp"

#include <memory>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "base/redact.hpp"
#include "ollama/local_runtime.hpp"
#include "ollama/pull.hpp"
#include "ollama/stream_events.hpp"
#include "providers/config.hpp"

namespace mv::ollama {

namespace {

// The runtime's address may carry a user name and password ("http://user:pass@host:11434"):
// every text these commands answer (the endpoint, a failure, a reply body quoted in one) is shown
// without them.
std::string shown(app::AppState& state, std::string_view text) {
  const auto base = providers::ollama_endpoint(state);
  return redact::error_text(text, std::nullopt, base ? std::string_view(*base) : std::string_view());
}

template <class T>
Result<T> shown(app::AppState& state, Result<T> r) {
  if (r) return r;
  const ErrorCode code = r.code();
  return fail(code, shown(state, r.error()));
}

}  // namespace

Status delete_model(app::AppState& state, const std::string& name) {
  auto base = providers::ollama_endpoint(state);
  if (!base) return std::move(base).take_error();
  auto client = shared_client(state);
  if (!client) return std::move(client).take_error();
  http::Request req;
  req.method = "DELETE";
  req.url = *base + "/api/delete";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::write(json::Value{{"model", name}});
  req.total_timeout = std::chrono::seconds(kDeleteLimitSeconds);
  auto out = client->send(req);
  if (!out) return fail(ErrorCode::unavailable, shown(state, request_error_text(out.failure(), *base)));
  if (out->status >= 200 && out->status <= 299) {
    state.activity_log("info", "models", "Deleted " + name);
    return {};
  }
  const std::string message = shown(state, error_text(out->status, out->body));
  state.activity_log("error", "models", "Delete of " + name + " failed: " + message);
  return fail(message);
}

namespace {

using app::AppHandle;
using app::AppState;
using StatePtr = std::shared_ptr<AppState>;

app::Later<OllamaStatus> ollama_status_cmd(const StatePtr& state, AppHandle& app) {
  return app.runtime().on_blocking([state] {
    OllamaStatus s = status(*state);
    s.endpoint = shown(*state, s.endpoint);
    if (s.error) s.error = shown(*state, *s.error);
    return s;
  });
}

app::Later<std::vector<OllamaModel>> list_models_cmd(const StatePtr& state, AppHandle& app) {
  return app.runtime().on_blocking([state] { return shown(*state, list_tags(*state)); });
}

app::Later<OllamaModelDetails> model_details_cmd(const StatePtr& state, AppHandle& app, std::string name) {
  return app.runtime().on_blocking([state, name = std::move(name)] { return shown(*state, show(*state, name)); });
}

app::Later<void> pull_model_cmd(const StatePtr& state, AppHandle& app, std::string name, app::ChannelPtr progress) {
  return app.runtime().on_blocking(
      [state, name = std::move(name), progress = std::move(progress)] { pull_model(*state, name, progress); });
}

void cancel_pull_cmd(AppState& state, const std::string& name) { state.cancel_by_key(pull_cancel_key(name)); }

app::Later<void> delete_model_cmd(const StatePtr& state, AppHandle& app, std::string name) {
  return app.runtime().on_blocking([state, name = std::move(name)] { return delete_model(*state, name); });
}

}  // namespace

void register_model_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.async("ollama_status", ollama_status_cmd, state<AppState>(), app_handle());
  table.async("list_models", list_models_cmd, state<AppState>(), app_handle());
  table.async("model_details", model_details_cmd, state<AppState>(), app_handle(), arg<std::string>("name"));
  table.async("pull_model", pull_model_cmd, state<AppState>(), app_handle(), arg<std::string>("name"),
              channel("onProgress"));
  table.sync("cancel_pull", cancel_pull_cmd, state<AppState>(), arg<std::string>("name"));
  table.async("delete_model", delete_model_cmd, state<AppState>(), app_handle(), arg<std::string>("name"));
}

}  // namespace mv::ollama
