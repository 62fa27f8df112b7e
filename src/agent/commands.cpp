/*
 * Binds the page's agent commands to the functions that do the work. Each handler takes the
 * application state or the live-run registry from the app handle, passes its arguments on and
 * returns the outcome as a status, a result or JSON. Handlers that hand their work to the
 * runtime's blocking threads return a Later and are registered as async; the others answer
 * directly and are registered as sync. The Codec specializations at the top let the table read
 * access modes and harnesses from a call's JSON arguments.
 */
#include "agent/commands.hpp"

#include <algorithm>

#include "agent/checkpoints.hpp"
#include "agent/continue.hpp"
#include "agent/delete.hpp"
#include "agent/flight.hpp"
#include "agent/start.hpp"
#include "app/app_state.hpp"
#include "app/invoke.hpp"
#include "app/runtime.hpp"
#include "autopilot/entry.hpp"
#include "base/json_append.hpp"
#include "base/json_record_text.hpp"
#include "base/unicode.hpp"
#include "cli/detect.hpp"
#include "cli/signin.hpp"
#include "preview/registry.hpp"
#include "runs/approvals.hpp"
#include "runs/sessions.hpp"
#include "runs/store.hpp"
#include "ship/thread_record.hpp"

namespace mv::json {
// Must be declared before the first use that would instantiate Codec for this type, which here is
// the registration of agent_follow_up further down.
template <>
struct Codec<runs::AccessMode> {
  static runs::AccessMode read(const Ordered& v) { return runs::access_from_json(v); }
};
template <>
struct Codec<runs::Harness> {
  static runs::Harness read(const Ordered& v) { return runs::harness_from_json(v); }
};
}  // namespace mv::json

namespace mv::agent {

using runs::AgentConfig;

namespace {

// Throws std::logic_error when the state was never registered. The reference returned does not own
// the state, since the local handle ends with this call.
app::AppState& app_state(app::AppHandle& app) {
  auto st = app.state<app::AppState>();
  if (!st) throw std::logic_error("the application state is not registered");
  return *st;
}
runs::LiveRuns& live_runs(app::AppHandle& app) {
  auto live = app.state<runs::LiveRuns>();
  if (!live) throw std::logic_error("the live-run registry is not registered");
  return *live;
}

// Returns at once with a Later; the run's id, or the error of the start, arrives when the blocking
// work is done.
app::Later<std::string> agent_start(app::AppHandlePtr app, AgentConfig config, app::ChannelPtr on_event) {
  auto st = app->state<app::AppState>();
  // The handles are captured by value so that they live until the work runs. The lambda is mutable
  // because the config is changed and then moved into start_run.
  return app->runtime().on_blocking([app, st, config = std::move(config), on_event]() mutable {
    // Only wren with a blank model has one chosen here: "  " trims to nothing and counts as blank.
    // A named model, or another harness, goes to start_run as it came.
    if (config.harness == runs::Harness::wren && unicode::trim(config.model).empty() && st) {
      // The choice carries values both ways: it goes in with the config's model and auto_free, and
      // both are read back after the call.
      autopilot::AgentModelChoice choice{true, config.model, config.auto_free};
      autopilot::choose_for_agent(*st, choice);
      config.model = choice.model;
      config.auto_free = choice.auto_free;
    }
    // A page that went away must not end the run: a failing send is dropped. The event goes as
    // its written text: a harness run sends hundreds of thousands, and a tree built, copied and
    // written for each was half of the reading thread's time.
    runs::EventListener listener = [on_event](const runs::AgentEvent& e) {
      try {
        on_event->send_written(e.serialize());
      } catch (const std::exception&) {}
    };
    return start_run(app, std::move(config), std::move(listener));
  });
}

// An unknown id and a run that has already finished get the same not_found answer.
Status agent_stop(app::AppHandle& app, const std::string& id) {
  auto run = live_runs(app).find(id);
  // A run whose task has ended stays registered for reading, but there is nothing left to stop.
  if (!run || run->finished.load()) return fail(ErrorCode::not_found, runs::no_session_text(id));
  runs::stop_live_run(*run);
  return {};
}

// Looks only among the live runs. The first star takes the run pointer out of the Result, the
// second reaches the run itself.
Status agent_approve(app::AppHandle& app, const std::string& id, const std::string& approval_id, bool allow) {
  auto run = runs::live_run_get(live_runs(app), id);
  if (!run) return std::move(run).take_error();
  return runs::answer_agent(**run, approval_id, allow);
}

// Needs both sources, because a run may be in the live registry or only in the database.
std::vector<runs::AgentSessionSummary> agent_list(app::AppHandle& app) {
  return runs::run_store::list_runs(app_state(app), live_runs(app));
}

// One page of the run's events (from seq `from`, at most `limit` and the page's byte limit), with
// the run's summary; the first page also brings the whole run's meter and changed files. The
// page asks for the rest as it shows it.
// Answered as its text (each event written on its own), not as one tree of it.
json::Ordered agent_get(app::AppHandle& app, const std::string& id, std::optional<std::uint64_t> from,
                        std::optional<std::uint32_t> limit) {
  runs::EventsAsk ask;
  // The page's number is unsigned but the ask is signed, so a larger value is held at INT64_MAX
  // instead of turning negative. A missing `from` means 0.
  ask.from = static_cast<std::int64_t>(std::min<std::uint64_t>(from.value_or(0), INT64_MAX));
  // A page may ask for fewer events than kPageEvents but not for more. Without a limit the ask
  // keeps its default.
  if (limit) ask.max_events = std::min<std::size_t>(*limit, runs::kPageEvents);
  ask.reckon = ask.from == 0;
  auto session = runs::get_session_page(app_state(app), live_runs(app), id, ask);
  // A run without a session is answered with JSON null, not with an error.
  return session ? json::written(json::write_record_text(*session)) : json::Ordered(nullptr);
}

// Passes no replacement config, so the new run uses the one composed from the old run.
Result<std::string> agent_resume(app::AppHandlePtr app, const std::string& id) { return resume_run(app, id); }

// Leaves the step limit at its default of none, so the config reductions tied to a step limit in
// continue_run do not apply to follow-ups asked from the page.
Result<std::string> agent_follow_up(app::AppHandlePtr app, const std::string& id, const std::string& instruction,
                                    std::optional<runs::AccessMode> access, std::optional<runs::Harness> harness,
                                    std::optional<std::string> model) {
  return follow_up_run(app, id, instruction, access, harness, std::move(model));
}

std::vector<cli::HarnessInfo> agent_harnesses() { return cli::harness_list(); }

app::Later<cli::SigninStatus> agent_check_signin(app::AppHandlePtr app, runs::Harness harness) {
  return app->runtime().on_blocking([harness] { return cli::check_signin(harness); });
}

// Unlike agent_get, a record that cannot be made is returned as an error, not as null.
Result<json::Ordered> agent_flight(app::AppHandle& app, const std::string& id) {
  auto record = flight::agent_flight(app_state(app), live_runs(app), id);
  if (!record) return std::move(record).take_error();
  return json::written(json::write_record_text(*record));
}

Result<UndoResult> agent_undo_all(app::AppHandle& app, const std::string& id) {
  return undo_all(app_state(app), live_runs(app), id);
}

// The work is captured by value, id included, because it runs after this call has returned and the
// caller's string may be gone.
app::Later<void> agent_delete(app::AppHandlePtr app, const std::string& id, bool remove_copy) {
  return app->runtime().on_blocking([app, id, remove_copy]() -> Status {
    app::AppState& st = app_state(*app);
    std::optional<std::string> copy_folder;
    // The copy's folder has to be read first: delete_run also deletes the thread row that holds
    // it.
    if (remove_copy)
      if (auto rec = st.db.with([&](app::Connection& db) { return ship::find_thread(db, id); }))
        copy_folder = rec->path;
    Status s = delete_run(live_runs(*app), st, id, remove_copy, stop_copy_previews(*app));
    // Terminals are closed only once the run is deleted, so a refused delete leaves them open.
    // Without remove_copy there is no folder, and only the run's own terminals are closed.
    if (s) close_run_terminals(st, id, copy_folder);
    return s;
  });
}

app::Later<ClearResult> agent_clear_finished(app::AppHandlePtr app, std::optional<std::string> project,
                                             std::optional<json::Ordered> /*ids*/) {
  return app->runtime().on_blocking(
      [app, project = std::move(project)] { return clear_finished(live_runs(*app), app_state(*app), project); });
}

}  // namespace

// The descriptors after each handler stand in the order of its parameters. The quoted names are
// the keys the page sends and may differ from the parameter's name, as "projectPath" does for
// project. An opt entry fills a std::optional, so the page may leave it out.
void register_agent_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.async("agent_start", agent_start, app_handle(), arg<AgentConfig>("config"), channel("onEvent"));
  table.sync("agent_stop", agent_stop, app_handle(), arg<std::string>("id"));
  table.sync("agent_approve", agent_approve, app_handle(), arg<std::string>("id"), arg<std::string>("approvalId"),
             arg<bool>("allow"));
  table.sync("agent_undo_all", agent_undo_all, app_handle(), arg<std::string>("id"));
  table.sync("agent_list", agent_list, app_handle());
  table.sync("agent_get", agent_get, app_handle(), arg<std::string>("id"), opt<std::uint64_t>("from"),
             opt<std::uint32_t>("limit"));
  table.sync("agent_resume", agent_resume, app_handle(), arg<std::string>("id"));
  table.sync("agent_follow_up", agent_follow_up, app_handle(), arg<std::string>("id"), arg<std::string>("instruction"),
             opt<runs::AccessMode>("access"), opt<runs::Harness>("harness"), opt<std::string>("model"));
  table.sync("agent_flight", agent_flight, app_handle(), arg<std::string>("id"));
  table.async("agent_delete", agent_delete, app_handle(), arg<std::string>("id"), arg<bool>("removeCopy"));
  table.async("agent_clear_finished", agent_clear_finished, app_handle(), opt<std::string>("projectPath"),
              opt<json::Ordered>("ids"));
  table.sync("agent_harnesses", agent_harnesses);
  table.async("agent_check_signin", agent_check_signin, app_handle(), arg<runs::Harness>("harness"));
}

}  // namespace mv::agent
