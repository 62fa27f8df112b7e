/*
 * Answers the three requests a flow run makes of the application: text from a model, the outcome
 * of an agent run, and the text of an installed skill. Prompt and agent nodes settle on a model
 * the same way: the name on the node, else the autopilot's pick, else a local model. A prompt then
 * goes through call_model, which streams from Ollama or makes one cloud request and records the
 * token usage. An agent node starts a live run on another thread and follows it through an event
 * queue until it ends or the flow is stopped.
 */
#include "flows/host.hpp"

#include <condition_variable>
#include <deque>

#include "agent/free_fallback.hpp"
#include "agent/start.hpp"
#include "app/app_state.hpp"
#include "app/helpers.hpp"
#include "autopilot/candidates.hpp"
#include "autopilot/entry.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "llm/chat_call.hpp"
#include "mcp/skills.hpp"
#include "ollama/stream_parsers.hpp"
#include "providers/config.hpp"
#include "runs/live_runs.hpp"
#include "usage/recording.hpp"

namespace mv::flows::host {

namespace {

constexpr const char* kNoModel = "No model to use. Pick one on the node, or install an Ollama model.";

// A setting that is missing, not a string or blank counts as no default. The trim is only for the
// blank test; the stored text is returned as it is.
std::optional<std::string> default_model(app::AppState& state) {
  auto v = state.settings_get("default_model");
  if (!v || !v->is_string()) return std::nullopt;
  std::string s = v->get<std::string>();
  if (unicode::trim(s).empty()) return std::nullopt;
  return s;
}

// The local runtime's usage of a "done" line.
std::optional<usage::TokenCounts> ollama_usage(const json::Ordered& line) {
  auto done = line.find("done");
  if (done == line.end() || !done->is_boolean() || !done->get<bool>()) return std::nullopt;
  usage::TokenCounts t;
  // A count missing from the final line becomes 0, so a finished reply still yields a usage
  // record.
  t.input = json::count_of(json::at_path(line, {"prompt_eval_count"})).value_or(0);
  t.output = json::count_of(json::at_path(line, {"eval_count"})).value_or(0);
  return t;
}

std::optional<std::string> text_at(const json::Ordered& v, std::initializer_list<std::string_view> path) {
  const auto* p = json::at_path(v, path);
  if (!p || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}

// An agent run's events, from its listener to the node that follows it.
struct EventQueue {
  // Guards items and closed, which the run's thread, a stop and the waiting node all touch.
  std::mutex m;
  std::condition_variable cv;
  std::deque<json::Ordered> items;
  bool closed = false;
  void push(json::Ordered e) {
    {
      std::lock_guard lk(m);
      // The run's listener shares ownership of the queue and may fire after the node has stopped
      // waiting; such late events are dropped so they do not pile up.
      if (closed) return;
      items.push_back(std::move(e));
    }
    // Notified after the lock is released, so the woken thread does not at once block on the
    // mutex.
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard lk(m);
      // Items already queued stay, so the reader can still drain them after the close.
      closed = true;
    }
    cv.notify_all();
  }
};

}  // namespace

std::vector<std::string> installed_models(app::AppState& state, const std::string& base_url) {
  std::vector<std::string> out;
  if (!state.web_client) return out;
  http::Request req;
  req.url = base_url + "/api/tags";
  req.total_timeout = http::Duration(5000);
  auto r = state.web_client->send(req);
  if (!r) return out;
  auto body = json::parse(r->body);
  if (!body) return out;
  const auto* models = json::at_path(*body, {"models"});
  if (!models || !models->is_array()) return out;
  for (const auto& m : *models)
    if (auto n = text_at(m, {"name"})) out.push_back(*n);
  return out;
}

// The local runtime's model when nothing names one: the first preferred name that is installed,
// else the default model, else the first installed one.
namespace {

// The local runtime's model when nothing names one (preferred names first).
Result<std::string> local_choice(app::AppState& state, const std::vector<std::string>& preferred) {
  auto endpoint = providers::ollama_endpoint(state);
  if (!endpoint) return fail(endpoint.error());
  auto installed = installed_models(state, *endpoint);
  // The order of the preferred list decides, not that of the installed one: with "gemma4:e4b" and
  // "qwen3.5:4b" installed, kPromptFallbacks gives "qwen3.5:4b", its third entry, ahead of its
  // fourth.
  for (const auto& name : preferred)
    if (std::find(installed.begin(), installed.end(), name) != installed.end()) return name;
  // The default model is returned without looking it up among the installed ones, so a call may
  // still fail on it later.
  if (auto d = default_model(state)) return *d;
  if (!installed.empty()) return installed.front();
  return fail(ErrorCode::not_found, kNoModel);
}

}  // namespace

AppFlowHost::AppFlowHost(app::AppHandlePtr app, std::shared_ptr<app::AppState> state, std::string run_ref,
                         std::string source)
    : app_(std::move(app)), state_(std::move(state)), run_ref_(std::move(run_ref)), source_(std::move(source)) {}

Result<std::string> AppFlowHost::call_model(const std::string& model, const std::string& prompt,
                                            const std::function<void(const std::string&)>& on_text,
                                            const CancelToken& stop) {
  // Decides which of the two branches below runs: a LocalTarget is streamed from Ollama, a
  // ResolvedProvider gets a single cloud request.
  auto target = providers::resolve_model_provider(*state_, model);
  if (!target) return fail(target.error());
  if (!state_->web_client) return fail(ErrorCode::unavailable, "The HTTP client is not ready.");
  // Drafting's limits: a bounded answer. (Its cancel is the `stop` it is handed.)
  const bool drafting = source_ == "flow_describe";
  // Outside drafting the limit is npos, the largest size there is, so the size tests below need no
  // separate case. The message divides the same 65536 bytes by 1024 and so says 64 KB; change both
  // numbers together.
  const std::size_t max_reply = drafting ? 65536 : std::string::npos;
  const std::string too_long = "The model's reply went over " + std::to_string(65536 / 1024) +
                               " KB, so it was stopped. Try a shorter job description or another model.";
  // Stays empty when no usage was reported, and then nothing is recorded at the end.
  std::optional<usage::TokenCounts> used;
  std::uint64_t cached = 0;
  std::string answer;
  Result<std::string> result = std::string();

  if (const auto* local = std::get_if<providers::LocalTarget>(&*target)) {
    json::Ordered body{{"model", model},
                       {"stream", true},
                       {"think", false},
                       {"keep_alive", "30m"},
                       {"messages", json::Ordered::array({json::Ordered{{"role", "user"}, {"content", prompt}}})},
                       {"options", json::Ordered{{"temperature", 0.4}, {"num_ctx", 8192}}}};
    if (drafting) body["options"]["num_predict"] = 4096;
    http::Request req;
    req.method = "POST";
    req.url = local->endpoint + "/api/chat";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::write(body);
    // An idle limit of five minutes rather than a total one, so a slow but steady answer may run
    // longer.
    req.idle_timeout = http::Duration(300'000);
    req.cancel = stop;
    int status = 0;
    std::string error_body;
    std::optional<std::string> stream_error;
    ollama::LineBuffer lines;
    // Takes one line of the stream and returns false to end it. A line that is not a JSON object
    // is skipped. The answer grows across calls, and on_text receives all the text so far, not
    // just the new piece.
    auto handle = [&](std::string_view text, bool last) {
      auto line = json::parse(text);
      if (!line || !line->is_object()) return true;
      if (auto e = text_at(*line, {"error"})) {
        stream_error = *e;
        return false;
      }
      if (auto c = text_at(*line, {"message", "content"})) {
        answer += *c;
        // For the leftover line there is no stream left to stop, so it only completes the answer;
        // the caller gets that text from the returned result.
        if (!last) {
          on_text(answer);
          if (answer.size() > max_reply) {
            stream_error = too_long;
            return false;
          }
        }
      }
      if (auto u = ollama_usage(*line)) used = u;
      return true;
    };
    // The status is kept because the body callback treats error replies differently, and because a
    // status still at 0 afterwards means that no response head arrived.
    req.on_head = [&](const http::Head& h) {
      status = h.status;
      return http::Flow::proceed;
    };
    req.on_body = [&](std::string_view chunk) {
      if (status < 200 || status > 299) {
        // An error reply is collected whole instead of being read as stream lines. The size is
        // tested before appending, so the text can pass 65536 bytes by part of the last chunk.
        if (error_body.size() < 65536) error_body.append(chunk);
        return http::Flow::proceed;
      }
      // Chunks need not end at line breaks; the LineBuffer carries an unfinished line over to the
      // next chunk.
      bool go = lines.each_line(chunk, [&](std::string_view l) { return handle(l, false); });
      return go ? http::Flow::proceed : http::Flow::stop;
    };
    auto r = state_->web_client->send(req);
    // Cancel and timeout are told apart first, since either can happen before or after the head.
    // Only then does status 0 mean that Ollama was not reached, and any other status that the
    // reply broke off midway.
    if (!r) {
      if (r.code() == ErrorCode::cancelled) result = fail(ErrorCode::cancelled, "Cancelled.");
      else if (r.code() == ErrorCode::timed_out) result = fail(ErrorCode::timed_out, "Ollama stopped responding.");
      else if (status == 0)
        result = fail(ErrorCode::unavailable, "Could not reach Ollama at " + local->endpoint + ". Is it running?");
      else result = fail(ErrorCode::unavailable, "Reading Ollama's reply failed: " + r.error());
    } else if (status < 200 || status > 299) {
      auto e = json::parse(error_body);
      std::optional<std::string> msg = e ? text_at(*e, {"error"}) : std::nullopt;
      result = fail(ErrorCode::unavailable, msg ? *msg : "Ollama returned HTTP " + std::to_string(status) + ".");
    } else if (stream_error) {
      result = fail(ErrorCode::unavailable, *stream_error);
    } else {
      // A last line without a line break is still in the buffer. It can hold text, the usage or an
      // error, which is why stream_error is tested once more after it.
      if (auto rest = lines.take_rest_line()) handle(*rest, true);
      if (stream_error) result = fail(ErrorCode::unavailable, *stream_error);
      else result = answer;
    }
  } else {
    const auto& provider = std::get<providers::ResolvedProvider>(*target);
    auto body = llm::chat_body(provider.model, {json::Ordered{{"role", "user"}, {"content", prompt}}});
    // The cloud request is not streamed: up to ten minutes may pass, then on_text is called once
    // with the full answer.
    auto r = llm::chat(http::Duration(600'000), *state_->web_client, provider, body, stop);
    if (!r) {
      if (r.code() == ErrorCode::timed_out)
        result = fail(ErrorCode::timed_out, provider.name + " took too long to answer.");
      else if (r.code() == ErrorCode::cancelled) result = fail(ErrorCode::cancelled, "Cancelled.");
      else result = fail(r.code(), r.error());
    } else {
      if (auto u = llm::usage_of(*r)) used = usage::TokenCounts{u->cost, u->prompt_tokens, u->completion_tokens};
      cached = json::count_of(json::at_path(*r, {"usage", "cached_tokens"})).value_or(0);
      // A reply without text content becomes an empty answer, not an error.
      answer = text_at(*r, {"message", "content"}).value_or("");
      if (answer.size() > max_reply) {
        result = fail(ErrorCode::invalid, too_long);
      } else {
        on_text(answer);
        result = answer;
      }
    }
  }
  // Recorded whatever the result is: a cloud reply refused for its length has still used its
  // tokens.
  if (used) usage::record_model_call(*state_, source_, model, *used, cached, run_ref_);
  return result;
}

// Picks a model when none is named, then calls it. Switching to another model is allowed only when
// the autopilot chose and its source was "free"; a model named on the node, or one found by
// local_choice, gets a single call and its error is returned as it is.
Result<std::string> AppFlowHost::complete(const std::string& model_in, const std::string& prompt,
                                          const std::function<void(const std::string&)>& on_text,
                                          const CancelToken& stop) {
  std::string model(unicode::trim(model_in));
  bool free_switching = false;
  if (model.empty()) {
    if (auto pick = autopilot::choose(*state_, autopilot::AutopilotTask::chat)) {
      model = pick->model;
      free_switching = pick->source == "free";
    }
  }
  if (model.empty()) {
    auto local = local_choice(*state_, kPromptFallbacks);
    if (!local) return fail(local.error());
    model = *local;
  }
  if (!free_switching) return call_model(model, prompt, on_text, stop);

  // A free cloud model that is busy (HTTP 429) gives way to another, at most twice.
  std::vector<std::string> tried;
  std::vector<std::string> notes;
  Result<std::string> r = std::string();
  for (;;) {
    r = call_model(model, prompt, on_text, stop);
    tried.push_back(model);
    // A busy model is recognised by the text "(HTTP 429)" in the error, so that wording must
    // survive in the messages call_model passes on. The size test runs after the push: after the
    // third call tried holds 3 names and the loop ends, which gives two switches at most.
    if (r || r.error().find("(HTTP 429)") == std::string::npos || tried.size() > 2 || stop.cancelled()) break;
    // Candidates are read afresh for each switch, and the tried names are handed along so that the
    // pick can leave them out.
    auto snapshot = autopilot::candidates(*state_);
    auto next = autopilot::pick_for_run(autopilot::AutopilotTask::chat, snapshot, tried);
    if (!next) break;
    notes.push_back(next->reason);
    model = next->model;
  }
  if (!notes.empty()) {
    for (const auto& n : notes) state_->activity_log("info", "autopilot", n + " (run " + run_ref_ + ")");
    state_->activity_log("info", "autopilot",
                         "Answered by " + model + " after " + std::to_string(notes.size()) + " switch(es).");
  }
  return r;
}

// Starts an agent run and blocks until it ends. Everything that can be refused is checked before
// the run is created, so an early error leaves no run behind. Events are passed to on_event as
// they come, but the returned text is taken from a snapshot of the run afterwards.
Result<std::string> AppFlowHost::run_agent_node(
    const AgentNodeRequest& req, const std::function<void(const std::string&, const json::Ordered&)>& on_event,
    const CancelToken& stop) {
  std::string model(unicode::trim(req.model));
  bool auto_free = false;
  if (model.empty()) {
    if (auto pick = autopilot::choose(*state_, autopilot::AutopilotTask::agent)) {
      model = pick->model;
      auto_free = pick->source == "free";
    }
  }
  if (model.empty()) {
    auto local = local_choice(*state_, kAgentFallbacks);
    if (!local) return fail(local.error());
    model = *local;
  }
  if (unicode::trim(model).empty()) return fail(ErrorCode::invalid, "Choose a model first.");
  if (unicode::trim(req.objective).empty()) return fail(ErrorCode::invalid, "Describe what the agent should do.");
  auto root = app::canonical_project_path(req.project);
  if (!root) return fail(root.error());

  runs::AgentConfig config;
  config.project_path = req.project;
  config.model = model;
  config.objective = req.objective;
  // Any access value other than auto or ask falls to read_only, the most restrictive mode.
  config.access = req.access == Access::auto_ ? runs::AccessMode::auto_
                  : req.access == Access::ask ? runs::AccessMode::ask
                                              : runs::AccessMode::read_only;
  config.think = false;
  config.max_steps = 40;
  config.harness = runs::Harness::wren;
  config.auto_free = auto_free;
  auto target = providers::resolve_model_provider(*state_, model);
  if (!target) return fail(target.error());

  const std::string id = uuid_v4();
  auto queue = std::make_shared<EventQueue>();
  // The listener holds its own reference to the queue, because the run can outlive this call.
  auto run = runs::new_live_run(id, config, *root, [queue](const runs::AgentEvent& e) { queue->push(e.to_json()); });
  agent::adopt_run(app_, run);
  state_->activity_log(
      "info", "agent",
      "Agent started from a flow (" + model + ") in " + req.project + ": " + unicode::truncate(req.objective, 120));
  // A local copy lets the task own the state directly instead of reaching it through this object,
  // which may be gone before the task ends.
  auto state = state_;
  app_->runtime().blocking([state, run, target = *target, queue] {
    agent::flow_run_task(state, run, target);
    // Closing after the task returns ends the loop below even when no final status event was sent.
    queue->close();
  });

  // A flow stop ends the agent's run too.
  auto sub = stop.subscribe([run, queue] {
    runs::stop_live_run(*run);
    queue->close();
  });
  std::string state_text = "running";
  for (;;) {
    json::Ordered ev;
    {
      std::unique_lock lk(queue->m);
      queue->cv.wait(lk, [&] { return !queue->items.empty() || queue->closed; });
      // Woken with nothing queued means closed. While items remain they are handled first, so
      // events sent before the close are not lost.
      if (queue->items.empty()) break;
      ev = std::move(queue->items.front());
      queue->items.pop_front();
    }
    if (ev.value("type", "") == "status")
      if (auto s = text_at(ev, {"state"})) state_text = *s;
    // Called with the lock released, so a slow listener does not hold up the agent's thread in
    // push.
    on_event(id, ev);
    if (state_text == "done" || state_text == "failed" || state_text == "stopped") break;
  }
  // Ends the link to the flow's stop before the result is read, so a later stop no longer acts on
  // this run.
  sub.reset();
  // A stop takes precedence over whatever state the agent reached, even "done".
  if (stop.cancelled()) return fail(ErrorCode::cancelled, runner::kStopped);

  auto snap = runs::run_snapshot(*run);
  std::vector<json::Ordered> events;
  for (const auto& e : snap.events) events.push_back(e.event.to_json());
  if (state_text != "done") {
    // Searched from the newest event back, so the last error explains the failure; without one,
    // the state itself is reported.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->value("type", "") == "error")
        if (auto m = text_at(*it, {"message"})) return fail(ErrorCode::other, *m);
    return fail(ErrorCode::other, "Agent " + state_text + ".");
  }
  // The newest summary that is not blank wins; failing that, the newest assistant text that is not
  // blank. Both loops stop as soon as text is filled.
  std::string text;
  for (auto it = events.rbegin(); it != events.rend() && text.empty(); ++it)
    if (it->value("type", "") == "done")
      if (auto s = text_at(*it, {"summary"}); s && !unicode::trim(*s).empty()) text = *s;
  for (auto it = events.rbegin(); it != events.rend() && text.empty(); ++it)
    if (it->value("type", "") == "assistant_text")
      if (auto s = text_at(*it, {"text"}); s && !unicode::trim(*s).empty()) text = *s;
  std::string out(unicode::trim(text));
  // Later nodes receive the changed files as part of the text: "a.cpp" and "b.cpp" add a paragraph
  // reading "Files changed: a.cpp, b.cpp".
  if (!snap.changed_files.empty()) {
    out += "\n\nFiles changed: ";
    for (std::size_t i = 0; i < snap.changed_files.size(); ++i) out += (i ? ", " : "") + snap.changed_files[i];
  }
  return out;
}

Result<std::string> AppFlowHost::skill_text(const std::string& name_in) {
  const std::string name(unicode::trim(name_in));
  auto skills = mcp::list_skills(mcp::include_claude_setting(*state_));
  // Points into skills, so that list must stay alive and unchanged until the file has been read.
  const mcp::Skill* found = nullptr;
  for (const auto& s : skills)
    if (s.name == name) {
      found = &s;
      break;
    }
  // The looser match ignoring ASCII case runs only after a full exact pass, so "Review" is not
  // answered by an earlier "review" when both exist.
  if (!found)
    for (const auto& s : skills)
      if (text::ascii_lower(s.name) == text::ascii_lower(name)) {
        found = &s;
        break;
      }
  if (!found)
    return fail(ErrorCode::not_found,
                "The skill \"" + name + "\" was not found. Open the Skills page to see what is installed.");
  return mcp::read_skill_file(found->dir, std::nullopt);
}

}  // namespace mv::flows::host
