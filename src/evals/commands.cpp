/*
 * Binds the eval operations to the command names the front end calls. The wrappers are thin: those
 * on stored runs borrow the connection through st.db.with for the length of one lambda, while
 * start and stop pass the shared runner state on to the runner. register_eval_states has to put
 * that state in place before eval_start or eval_stop is called, since both commands look it up.
 */
#include "evals/commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "evals/compare.hpp"
#include "evals/mine.hpp"
#include "evals/runner.hpp"
#include "evals/runs.hpp"
#include "evals/suite.hpp"

namespace mv::evals {

namespace {

using namespace mv::app;

Result<std::vector<SuiteSummary>> eval_suites(AppState& st, std::optional<std::string> path) {
  return list_suites(st.data_dir, path);
}

std::vector<EvalRun> eval_list(AppState& st) {
  return st.db.with([](Connection& db) { return list_runs(db); });
}

std::optional<EvalRun> eval_get(AppState& st, const std::string& id) {
  return st.db.with([&](Connection& db) { return get_run(db, id); });
}

Status eval_delete(AppState& st, const std::string& id) {
  return st.db.with([&](Connection& db) { return delete_run(db, id); });
}

Result<EvalComparison> eval_compare(AppState& st, const std::string& a, const std::string& b) {
  return st.db.with([&](Connection& db) { return compare(db, a, b); });
}

Result<std::string> eval_start(AppHandlePtr app, runner::EvalRunnerState& slots, runner::EvalRequest req,
                               ChannelPtr on_event) {
  return runner::eval_start(app, slots, req, on_event);
}

void eval_stop(runner::EvalRunnerState& state, const std::string& id) { runner::eval_stop(state, id); }

}  // namespace

void register_eval_states(StateRegistry& states) {
  auto evals = std::make_shared<runner::EvalRunnerState>();
  // Set while evals still owns the object; the move on the next line leaves this pointer empty.
  evals->changed = app::work_signal(states);
  states.manage(std::move(evals));
  (void)states.get_or_manage<runner::AgentDoor>([] { return std::make_shared<runner::AgentDoor>(); });
}

void register_eval_commands(CommandTable& table) {
  // The descriptors after the function follow the order of its parameters, and each string is the
  // name the argument is looked up by. A change to a wrapper's signature needs the same change
  // here; opt pairs with a std::optional parameter.
  table.sync("eval_suites", eval_suites, state<AppState>(), opt<std::string>("path"));
  table.sync("eval_start", eval_start, app_handle(), state<runner::EvalRunnerState>("EvalRunnerState"),
             arg<runner::EvalRequest>("req"), channel("onEvent"));
  table.sync("eval_stop", eval_stop, state<runner::EvalRunnerState>("EvalRunnerState"), arg<std::string>("id"));
  table.sync("eval_list", eval_list, state<AppState>());
  table.sync("eval_get", eval_get, state<AppState>(), arg<std::string>("id"));
  table.sync("eval_compare", eval_compare, state<AppState>(), arg<std::string>("a"), arg<std::string>("b"));
  table.sync("eval_delete", eval_delete, state<AppState>(), arg<std::string>("id"));
  register_mine_commands(table);
}

}  // namespace mv::evals
