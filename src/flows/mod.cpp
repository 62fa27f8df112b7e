/*
 * Connects the flow commands to the code that does the work, and keeps the state shared between
 * them. One slot in the application state holds the running flow: flow_run claims it, flow_stop
 * and on_exit cancel through it, and the run's release hook empties it. Drafting a flow has a
 * cancel token of its own, apart from that slot. The file commands only supply the flows folder
 * and pass on to the files functions, and the history commands borrow the database for one call.
 * The commands reach callers through register_flow_commands.
 */
#include "flows/mod.hpp"

#include <thread>

#include "app/app_state.hpp"
#include "autopilot/candidates.hpp"
#include "autopilot/entry.hpp"
#include "base/ids.hpp"
#include "base/unicode.hpp"
#include "flows/describe.hpp"
#include "flows/files.hpp"
#include "flows/history.hpp"
#include "flows/host.hpp"
#include "flows/model.hpp"
#include "flows/runner.hpp"
#include "runs/approvals.hpp"

namespace mv::flows {

namespace {

using app::AppHandle;
using app::AppHandlePtr;

// Raised once, by the program's exit.
struct FlowExit {
  CancelToken token;
};
CancelToken exit_token(app::AppState& state) {
  // Created on first use and kept in the application's parts, so a flow run and on_exit get the
  // same token whichever asks first.
  return state.parts.get_or_manage<FlowExit>([] { return std::make_shared<FlowExit>(); })->token;
}

// The drafting cancel flag: one for the program. Each request clears it (a fresh token) once its
// model is chosen; flow_describe_cancel raises the current one, ending every call in flight.
struct DescribeCancel {
  // Guards the replacing and the raising of token, which happen on different threads.
  std::mutex m;
  CancelToken token;
};
std::shared_ptr<DescribeCancel> describe_cancel(AppHandle& app) {
  return app.states().get_or_manage<DescribeCancel>([] { return std::make_shared<DescribeCancel>(); });
}

app::AppState& app_state(AppHandle& app) { return *app.state<app::AppState>(); }
std::filesystem::path flows_dir(AppHandle& app) { return app_state(app).data_dir / "flows"; }

Status flow_validate(const Flow& flow) {
  // On success validate returns an order for the nodes; this command only needs to know that there
  // is one.
  auto order = validate(flow);
  if (!order) return std::move(order).take_error();
  return {};
}

// Starts a flow and returns its run id without waiting for it to finish; progress arrives through
// on_event. Validation comes before the claim, so a flow that cannot run does not occupy the slot.
Result<std::string> flow_run(AppHandlePtr app, const Flow& flow, app::ChannelPtr on_event) {
  if (auto order = validate(flow); !order) return std::move(order).take_error();
  auto state = app->state<app::AppState>();
  const std::string run_id = uuid_v4();
  CancelToken stop;
  // Testing and filling the slot are one step inside a single with call; split in two, two starts
  // could both find it empty.
  const bool claimed = state->running_flow.with([&](std::optional<app::RunningFlow>& slot) {
    if (slot) return false;
    slot = app::RunningFlow{run_id, stop};
    return true;
  });
  if (!claimed) return fail(ErrorCode::refused, "A flow is already running. Stop it first.");
  const ChangeSignal work_changed = app::work_signal(app->states());
  // Raised here when the slot is taken and again when it is released, so watchers learn of both
  // changes.
  work_changed.raise();
  state->activity_log("info", "flows",
                      "Flow \"" + flow.name + "\" started (" + std::to_string(flow.nodes.size()) + " nodes)");
  auto ctx = std::make_shared<FlowRunContext>();
  ctx->run_id = run_id;
  ctx->host = std::make_shared<host::AppFlowHost>(app, state, run_id);
  ctx->decisions = app->state<runs::FlowDecisions>();
  if (!ctx->decisions) ctx->decisions = std::make_shared<runs::FlowDecisions>(work_changed);
  ctx->stop = stop;
  // Separate from stop: stop ends this run alone, while exiting tells the runner that the whole
  // program is leaving.
  ctx->exiting = exit_token(*state);
  ctx->emit = [on_event](const json::Ordered& e) {
    // A listener that has gone away must not end the run, so a failed send is dropped.
    try {
      if (on_event) on_event->send(e);
    } catch (const std::exception&) {}
  };
  // The task copies what it needs, since flow_run returns while it works. The hooks may capture by
  // reference because they refer to the task's own copies, which last until runner::run returns.
  app->runtime().blocking([state, ctx, flow, work_changed] {
    runner::RunHooks hooks;
    hooks.release_slot = [&] {
      state->running_flow.with([&](std::optional<app::RunningFlow>& slot) {
        // The run id is compared so that a release clears only its own claim; a second or late
        // call cannot empty the slot of a run started since.
        if (slot && slot->run_id == ctx->run_id) slot.reset();
      });
      work_changed.raise();
    };
    hooks.log_activity = [&](const std::string& level, const std::string& text) {
      state->activity_log(level, "flows", text);
    };
    hooks.save = [&](const RunRecord& rec) {
      // The database is held only while the record is stored and the table trimmed, not for the
      // whole run.
      return state->db.with([&](app::Connection& db) { return history::save_record(db, rec); });
    };
    runner::run(*ctx, flow, hooks);
  });
  return run_id;
}

Status flow_stop(AppHandle& app, const std::string& run_id) {
  const bool ok = app_state(app).running_flow.with([&](std::optional<app::RunningFlow>& slot) {
    if (!slot || slot->run_id != run_id) return false;
    // Only raises the token. The slot stays filled until the run winds down and releases it, so a
    // new flow is still refused in between.
    slot->stop.cancel();
    return true;
  });
  if (!ok) return fail(ErrorCode::not_found, "That run is not active.");
  return {};
}

Status flow_decide(runs::FlowDecisions& decisions, const std::string& run_id, const std::string& node_id, bool allow) {
  return runs::answer_flow_node(decisions, run_id, node_id, allow);
}

Result<std::vector<RunRecord>> flow_history(AppHandle& app, std::optional<std::uint32_t> limit) {
  return app_state(app).db.with(
      [&](app::Connection& db) { return history::list(db, limit.value_or(static_cast<std::uint32_t>(kHistoryKept))); });
}

Status flow_history_clear(AppHandle& app) {
  return app_state(app).db.with([&](app::Connection& db) { return history::clear(db); });
}

std::optional<Flow> flow_autosave_get(AppHandle& app) { return files::autosave_get(flows_dir(app)); }
Status flow_autosave_set(AppHandle& app, const Flow& flow) { return files::autosave_set(flows_dir(app), flow); }
std::vector<files::SavedFlowInfo> flow_saved_list(AppHandle& app) {
  return files::list_saved(files::list_json_files(flows_dir(app) / "saved"));
}
std::optional<files::SavedFlowInfo> flow_save_check(AppHandle& app, const Flow& flow,
                                                    std::optional<std::string> opened_from) {
  return files::find_name_clash(flows_dir(app), flow.name, opened_from);
}
Result<files::SavedFlowInfo> flow_save(AppHandle& app, const Flow& flow, std::optional<std::string> opened_from,
                                       bool overwrite) {
  auto saved = files::save(flows_dir(app), flow, opened_from, overwrite);
  // Logged only when the save went through; a refusal or a name clash goes back to the caller
  // alone.
  if (saved) app_state(app).activity_log("info", "flows", "Saved flow " + flow.name);
  return saved;
}
Result<Flow> flow_load(AppHandle& app, const std::string& file) { return files::load(flows_dir(app), file); }
Status flow_delete_saved(AppHandle& app, const std::string& file) { return files::delete_saved(flows_dir(app), file); }
std::vector<files::TemplateInfo> flow_templates(AppHandle& app) { return files::templates(flows_dir(app)); }
Result<files::TemplateInfo> flow_template_save(AppHandle& app, const std::string& name, const std::string& blurb,
                                               const Flow& flow) {
  return files::template_save(flows_dir(app), name, blurb, flow);
}
Status flow_template_delete(AppHandle& app, const std::string& file) {
  return files::template_delete(flows_dir(app), file);
}

// Drafts a flow from a description on a blocking thread, as the model calls can take minutes. The
// arguments are copied into the task, which outlives this call.
app::Later<describe::FlowDraft> flow_describe(AppHandlePtr app, const std::string& description,
                                              std::optional<std::string> model_arg) {
  return app->runtime().on_blocking([app, description, model_arg]() -> Result<describe::FlowDraft> {
    auto state = app->state<app::AppState>();
    // A model name of only blanks counts as none and leaves the choice to the autopilot.
    std::string model = model_arg ? std::string(unicode::trim(*model_arg)) : std::string();
    if (model.empty()) {
      auto pick = autopilot::pick(autopilot::AutopilotTask::draft, autopilot::global_mode(*state),
                                  autopilot::candidates(*state));
      if (!pick) return fail(ErrorCode::not_found, "No model to draft with. Pick one, or install an Ollama model.");
      model = pick->model;
    }
    auto flag = describe_cancel(*app);
    // The request keeps its own handle on the token, so the lock covers just the swap and a cancel
    // can get in while the model is working.
    CancelToken cancel;
    {
      std::lock_guard lk(flag->m);
      flag->token = cancel;
    }
    // The source "flow_describe" does more than label the usage: call_model tests for it and then
    // limits the reply to 65536 bytes and a local model to 4096 predicted tokens. Renaming it here
    // alone would lift those limits.
    host::AppFlowHost host(app, state, "describe-" + uuid_v4(), "flow_describe");
    std::optional<std::string> home;
    // An unset HOME, or one that is not valid Unicode, leaves home empty, and drafting goes on
    // without it.
    if (const char* h = std::getenv("HOME"); h && unicode::is_valid(h)) home = h;
    auto r = describe::run_request(host, model, description, home, cancel);
    if (r) {
      state->activity_log("info", "flows",
                          "Drafted flow \"" + r->flow.name + "\" with " + model + " (" +
                              std::to_string(r->flow.nodes.size()) + " nodes, " + std::to_string(r->attempts) +
                              " attempt(s))");
    } else {
      // Keeps the activity entry to one line: "Bad reply\r\nmore" is cut at the line feed, then
      // loses its carriage return and logs "Bad reply". With no line feed, find gives npos and the
      // whole message stays. The caller still gets the full error.
      std::string first = r.error().substr(0, r.error().find('\n'));
      if (!first.empty() && first.back() == '\r') first.pop_back();
      state->activity_log("warn", "flows", "Describe failed with " + model + ": " + first);
    }
    return r;
  });
}

void flow_describe_cancel(AppHandle& app) {
  auto flag = describe_cancel(app);
  // Held while cancelling so that a request starting at this moment cannot swap the token halfway
  // through.
  std::lock_guard lk(flag->m);
  flag->token.cancel();
}

}  // namespace

// Binds each command name to its function. The bindings are listed in the order of the function's
// parameters, and the quoted keys are what callers send, so "runId" fills run_id. A parameter
// bound with opt may be left out and arrives as an empty optional.
void register_flow_commands(app::CommandTable& table) {
  using namespace mv::app;
  // Registered as async, like flow_describe, since its work goes on in the runtime's blocking
  // pool; the sync commands finish within the call.
  table.async("flow_run", flow_run, app_handle(), arg<Flow>("flow"), channel("onEvent"));
  table.sync("flow_stop", flow_stop, app_handle(), arg<std::string>("runId"));
  table.sync("flow_decide", flow_decide, state<runs::FlowDecisions>("decisions"), arg<std::string>("runId"),
             arg<std::string>("nodeId"), arg<bool>("allow"));
  table.sync("flow_validate", flow_validate, arg<Flow>("flow"));
  table.sync("flow_autosave_get", flow_autosave_get, app_handle());
  table.sync("flow_autosave_set", flow_autosave_set, app_handle(), arg<Flow>("flow"));
  table.sync("flow_saved_list", flow_saved_list, app_handle());
  table.sync("flow_save_check", flow_save_check, app_handle(), arg<Flow>("flow"), opt<std::string>("openedFrom"));
  table.sync("flow_save", flow_save, app_handle(), arg<Flow>("flow"), opt<std::string>("openedFrom"),
             arg<bool>("overwrite"));
  table.sync("flow_load", flow_load, app_handle(), arg<std::string>("file"));
  table.sync("flow_delete_saved", flow_delete_saved, app_handle(), arg<std::string>("file"));
  table.sync("flow_templates", flow_templates, app_handle());
  table.sync("flow_template_save", flow_template_save, app_handle(), arg<std::string>("name"),
             arg<std::string>("blurb"), arg<Flow>("flow"));
  table.sync("flow_template_delete", flow_template_delete, app_handle(), arg<std::string>("file"));
  table.sync("flow_history", flow_history, app_handle(), opt<std::uint32_t>("limit"));
  table.sync("flow_history_clear", flow_history_clear, app_handle());
  table.async("flow_describe", flow_describe, app_handle(), arg<std::string>("description"), opt<std::string>("model"));
  table.sync("flow_describe_cancel", flow_describe_cancel, app_handle());
}

// Ends a running flow when the program closes, and waits for it at most limit. If the time runs
// out it returns all the same, so a stuck node cannot hold up the exit.
void on_exit(app::AppState& state, std::chrono::milliseconds limit) {
  // Raised before the run's own stop, so a runner woken by that stop already sees that the program
  // is exiting. It is raised even with no flow running, so a flow started later gets a token that
  // is already cancelled.
  exit_token(state).cancel();
  const bool running = state.running_flow.with([](std::optional<app::RunningFlow>& slot) {
    if (!slot) return false;
    slot->stop.cancel();
    return true;
  });
  if (!running) return;
  // The steady clock keeps the wait correct when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // An empty slot is the sign that the run has let go. The slot is looked at briefly every 10 ms
    // and not held during the sleep, because the release hook needs it to clear the claim.
    if (!state.running_flow.with([](std::optional<app::RunningFlow>& slot) { return slot.has_value(); })) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mv::flows
