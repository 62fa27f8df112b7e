// lab_run streams one probe after another and answers null when the run is over; a failing
// probe is an event, never the command's error. arena_run checks the fight first (its four
// sentences are its only errors), then streams it. idea_generate checks its request, then
// streams the model's answer unchanged.

#include "lab/commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/states.hpp"
#include "autopilot/rankings.hpp"
#include "lab/arena.hpp"
#include "lab/ideas.hpp"
#include "lab/probe.hpp"
#include "lab/results.hpp"
#include "lab/runs.hpp"
#include "ollama/streaming.hpp"

namespace mv::lab {

namespace {

using namespace mv::app;

// A command refused before it starts.
Later<void> refused(std::string why) {
  // The promise is resolved before the function returns, so the caller gets a command that is
  // already finished with an `invalid` error. No blocking task is queued and no event reaches the
  // channel.
  auto [later, promise] = make_later<void>();
  promise.resolve(Status(fail(ErrorCode::invalid, std::move(why))));
  return later;
}

// A null channel is skipped and an exception of whatever type ends here, so `run_probes` needs no
// guard around its sends and still gets to `runs.end` when the page is gone.
void send(const ChannelPtr& ch, const json::Ordered& message) {
  try {
    if (ch) ch->send(message);
  } catch (...) {
    // A page that went away does not stop the run.
  }
}

// Works through the models in order on the calling thread, between `runs.begin` and `runs.end`.
// With models a, b and c where b fails, the page sees started 0, result, started 1, failed,
// started 2, result, finished.
void run_probes(AppState& st, const ollama::StreamingState* streaming, LabRuns& runs, const std::string& run_id,
                const std::vector<std::string>& models, const ChannelPtr& ch) {
  const CancelToken cancel = runs.begin(run_id);
  bool cancelled = false;
  for (std::size_t i = 0; i < models.size(); ++i) {
    // Checked before "started" goes out, so a model the run will not reach is never announced.
    if (cancel.cancelled()) {
      cancelled = true;
      break;
    }
    const std::string& model = models[i];
    send(ch, json::Ordered{{"type", "started"}, {"model", model}, {"index", i}, {"total", models.size()}});
    auto result = probe::probe_model(st, streaming, model, cancel);
    if (!result) {
      // An error that comes with a cancelled token counts as the cancel itself: the model gets no
      // "failed" event and no log line, and its "started" is followed directly by "finished".
      if (cancel.cancelled()) {
        cancelled = true;
        break;
      }
      st.activity_log("warn", "lab", "Lab probe \u00b7 " + model + " \u00b7 " + result.error());
      send(ch, json::Ordered{{"type", "failed"}, {"model", model}, {"error", result.error()}});
      continue;
    }
    st.activity_log("info", "lab", "Lab probe \u00b7 " + model + " \u00b7 " + result->grade);
    // A result that cannot be stored is only logged. The page still gets it through the event
    // below, and the run goes on with the next model.
    if (Status s = record_result(st, model, *result); !s)
      st.activity_log("error", "lab", "Could not save the result for " + model + ": " + s.error());
    send(ch, json::Ordered{{"type", "result"}, {"model", model}, {"result", result->to_json()}});
  }
  // Called before the last event goes out, so when the page hears "finished" the run has already
  // been handed back to `LabRuns`.
  runs.end(run_id, cancel);
  // The token is read once more because a cancel during the last probe may find that probe
  // succeeding, with no further loop pass to set the flag. A run of one model cancelled late then
  // reports its result and still finishes as cancelled.
  send(ch, json::Ordered{{"type", "finished"}, {"cancelled", cancelled || cancel.cancelled()}});
}

Later<void> lab_run(std::shared_ptr<AppState> st, std::shared_ptr<ollama::StreamingState> streaming,
                    std::shared_ptr<LabRuns> runs, AppHandle& app, std::string run_id, std::vector<std::string> models,
                    ChannelPtr ch) {
  // The task owns its shared pointers, id, models and channel, because it outlives this call.
  // `run_probes` can take plain references and a raw streaming pointer since it returns before the
  // captures are destroyed.
  return app.runtime().on_blocking([st = std::move(st), streaming = std::move(streaming), runs = std::move(runs),
                                    run_id = std::move(run_id), models = std::move(models), ch = std::move(ch)] {
    run_probes(*st, streaming.get(), *runs, run_id, models, ch);
  });
}

// Returns without waiting for the run. `run_probes` notices through the token it got from `begin`,
// and sends "finished" itself.
void lab_cancel(LabRuns& runs, const std::string& run_id) { runs.cancel(run_id); }

json::Ordered lab_snapshot(AppState& st) { return snapshot(st); }
Status lab_clear(AppState& st) { return clear(st); }

// The two lists are passed on in the opposite order, `preferred` before `names`. Both have the
// same type, so the compiler would not notice a swap.
std::optional<std::string> lab_best_agent_model(AppState& st, const std::vector<std::string>& names,
                                                const std::vector<std::string>& preferred) {
  return autopilot::best_lab_model(load_results(st), preferred, names);
}

Later<void> arena_run_cmd(std::shared_ptr<AppState> st, std::shared_ptr<ollama::StreamingState> streaming,
                          std::shared_ptr<LabRuns> runs, AppHandle& app, std::string run_id,
                          std::vector<std::string> models, std::string prompt, ChannelPtr ch) {
  // Cleaning comes before the check, so the count and the duplicate test see trimmed names: " a ",
  // "" and "b" count as two models. The fight then runs on this cleaned list, not on what the page
  // sent.
  auto cleaned = arena::cleaned_models(models);
  if (auto why = arena::start_error(prompt, cleaned)) return refused(*why);
  return app.runtime().on_blocking([st = std::move(st), streaming = std::move(streaming), runs = std::move(runs),
                                    run_id = std::move(run_id), cleaned = std::move(cleaned),
                                    prompt = std::move(prompt), ch = std::move(ch)] {
    const CancelToken cancel = runs->begin(run_id);
    // The callback may hold `ch` by reference because `run_fight` blocks until the fight is over,
    // while the channel lives in the enclosing task.
    arena::run_fight(*st, streaming.get(), run_id, cleaned, prompt, cancel,
                     [&ch](const json::Ordered& m) { send(ch, m); });
    runs->end(run_id, cancel);
  });
}

void arena_cancel(AppState& st, LabRuns& runs, const std::string& run_id) {
  // The run's token goes first. Stopping the current model's stream lets the fight continue, and
  // by then it must find the token cancelled instead of starting the next model.
  runs.cancel(run_id);
  arena::cancel_models(st, run_id);
}

json::Ordered arena_log(AppState& st) { return arena::log_json(arena::read_log(st)); }
Result<json::Ordered> arena_log_save(AppState& st, arena::ArenaRecord record) { return arena::save(st, record); }
Result<json::Ordered> arena_log_delete(AppState& st, std::optional<std::string> id) { return arena::remove(st, id); }

// Builds two parallel arrays: `names[i]` is the title of the value list `reels[i]`. The values
// keep the order by which `ideas::rolled` indexes them.
json::Ordered idea_reels() {
  json::Ordered names = json::Ordered::array();
  json::Ordered lists = json::Ordered::array();
  for (const auto& reel : ideas::reels()) {
    names.push_back(reel.name);
    json::Ordered values = json::Ordered::array();
    for (const char* v : reel.values) values.push_back(v);
    lists.push_back(std::move(values));
  }
  return json::Ordered{{"names", std::move(names)}, {"reels", std::move(lists)}};
}

Result<json::Ordered> idea_roll(std::optional<std::string> seed,
                                std::optional<std::vector<std::optional<std::string>>> locked) {
  // A missing `locked` becomes an empty list, which locks nothing.
  auto r = ideas::roll(seed, locked.value_or(std::vector<std::optional<std::string>>{}));
  if (!r) return std::move(r).take_error();
  json::Ordered picks = json::Ordered::array();
  for (const auto& p : r->picks) picks.push_back(p);
  // The seed travels as hexadecimal text because a page reading JSON numbers as doubles would
  // round values above 2^53. `parse_seed` accepts the same text, so the page can send it back to
  // repeat the roll.
  return json::Ordered{{"seed", ideas::seed_text(r->seed)}, {"picks", std::move(picks)}};
}

Later<void> idea_generate(std::shared_ptr<AppState> st, std::shared_ptr<ollama::StreamingState> streaming,
                          AppHandle& app, std::string gen_id, ideas::IdeaRequest req, ChannelPtr ch) {
  // This check has to come before the task is queued: the task reads `picks[0]` to `picks[2]`
  // without looking at the size, and only `request_error` ensures there are exactly three.
  if (auto why = ideas::request_error(req)) return refused(*why);
  return app.runtime().on_blocking([st = std::move(st), streaming = std::move(streaming), gen_id = std::move(gen_id),
                                    req = std::move(req), ch = std::move(ch)] {
    const std::array<std::string, 3> picks{req.picks[0], req.picks[1], req.picks[2]};
    st->activity_log("info", "ideas", "Wrenning an idea with " + req.model);
    ollama::ChatOptions options;
    options.temperature = 0.95;
    options.num_ctx = 8192;
    options.think = false;
    // What the model answers, and a failure on the way, reach the page only as stream events; the
    // task itself returns nothing. The cancel key is derived from `gen_id` exactly as in
    // `idea_cancel`, which is how that command finds this stream.
    ollama::chat_stream(*st, streaming.get(), "idea", ollama::idea_cancel_key(gen_id), req.model,
                        {ChatMessage{"user", ideas::prompt(picks), std::nullopt, std::nullopt}}, options,
                        [&ch](const ollama::StreamEvent& e) { send(ch, e.to_json()); });
  });
}

void idea_cancel(AppState& st, const std::string& gen_id) { st.cancel_by_key(ollama::idea_cancel_key(gen_id)); }

}  // namespace

// One `LabRuns` serves probe runs and fights alike, so `lab_cancel` and `arena_cancel` look up ids
// in the same object that `lab_run` and `arena_run` register them in.
void register_lab_states(StateRegistry& states) { states.manage(std::make_shared<LabRuns>()); }

// Each entry lists its argument sources in the order of the handler's parameters, and the quoted
// names are the keys the page sends. Handlers that return a `Later` are registered with `async`,
// the others with `sync`.
void register_lab_commands(CommandTable& table) {
  table.sync("lab_snapshot", lab_snapshot, state<AppState>());
  table.sync("lab_clear", lab_clear, state<AppState>());
  table.sync("lab_best_agent_model", lab_best_agent_model, state<AppState>(), arg<std::vector<std::string>>("names"),
             arg<std::vector<std::string>>("preferred"));
  table.async("lab_run", lab_run, state<AppState>(), state<ollama::StreamingState>(), state<LabRuns>(), app_handle(),
              arg<std::string>("runId"), arg<std::vector<std::string>>("models"), channel("onEvent"));
  table.sync("lab_cancel", lab_cancel, state<LabRuns>(), arg<std::string>("runId"));
  table.async("arena_run", arena_run_cmd, state<AppState>(), state<ollama::StreamingState>(), state<LabRuns>(),
              app_handle(), arg<std::string>("runId"), arg<std::vector<std::string>>("models"),
              arg<std::string>("prompt"), channel("onEvent"));
  table.sync("arena_cancel", arena_cancel, state<AppState>(), state<LabRuns>(), arg<std::string>("runId"));
  table.sync("arena_log", arena_log, state<AppState>());
  table.sync("arena_log_save", arena_log_save, state<AppState>(), arg<arena::ArenaRecord>("record"));
  table.sync("arena_log_delete", arena_log_delete, state<AppState>(), opt<std::string>("id"));
  table.sync("idea_reels", idea_reels);
  // The inner optional lets an entry be empty, so the third reel can be locked while the first two
  // stay free.
  table.sync("idea_roll", idea_roll, opt<std::string>("seed"), opt<std::vector<std::optional<std::string>>>("locked"));
  table.async("idea_generate", idea_generate, state<AppState>(), state<ollama::StreamingState>(), app_handle(),
              arg<std::string>("genId"), arg<ideas::IdeaRequest>("req"), channel("onEvent"));
  table.sync("idea_cancel", idea_cancel, state<AppState>(), arg<std::string>("genId"));
}

}  // namespace mv::lab
