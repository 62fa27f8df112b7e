#include "evals/runner.hpp"

#include <algorithm>
#include <iostream>
#include <set>
#include <system_error>
#include <thread>

#include "app/app_state.hpp"
#include "app/exit_waits.hpp"
#include "app/work_dirs.hpp"
#include "base/change_signal.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/redact.hpp"
#include "base/sandbox.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "runs/approvals.hpp"

namespace mv::evals {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<usage::UsageRow> run_usage(app::AppState& st, const std::string& run_id) {
  return st.db.with([&](app::Connection& db) {
    auto rows = usage::rows_for_ref(db, run_id);
    return rows ? std::move(*rows) : std::vector<usage::UsageRow>{};
  });
}

UsageSum sum_cost(const std::vector<usage::UsageRow>& rows) {
  UsageSum s;
  for (const auto& r : rows) {
    s.input += r.input;
    s.output += r.output;
    if (r.cost && r.cost_source != usage::CostSource::unpriced) s.cost = s.cost.value_or(0) + *r.cost;
  }
  return s;
}

namespace runner {

namespace {

constexpr std::size_t kKeptFolders = 20;
constexpr std::chrono::seconds kCheckLimit{60};

constexpr const char* kShadows[] = {"re",        "os",         "io",         "sys",      "csv",      "json",
                                    "time",      "math",       "shutil",     "string",   "random",   "typing",
                                    "pathlib",   "tempfile",   "unittest",   "argparse", "builtins", "functools",
                                    "itertools", "subprocess", "collections"};

bool is_shadow(const std::string& name) {
  for (const char* s : kShadows)
    if (name == std::string(s) + ".py") return true;
  return false;
}

void remove_quietly(const fs::path& p) { (void)files::remove_tree(p); }

// Keeps a folder on the work-folder list until its agent run has ended, however long that takes.
void untrack_when_ended(runs::LiveRunPtr run, fs::path folder) {
  std::thread([run = std::move(run), folder = std::move(folder)] {
    while (!run->finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    app::untrack_work_dir(folder);
  }).detach();
}

std::optional<std::string> last_error(const runs::AgentSession& snap) {
  for (auto it = snap.events.rbegin(); it != snap.events.rend(); ++it)
    if (const auto* e = it->event.as<runs::event::Error>()) return e->message;
  return std::nullopt;
}

json::Ordered save_error_json(const Status& st) { return st ? json::Ordered(nullptr) : json::Ordered(st.error()); }

}  // namespace

bool claim_slot(EvalRunnerState& state, const std::string& id, CancelToken token) {
  {
    std::lock_guard lock(state.mu);
    if (!state.running.empty()) return false;
    state.running.emplace(id, std::move(token));
  }
  state.changed.raise();
  return true;
}

void release_slot(EvalRunnerState& state, const std::string& id) {
  {
    std::lock_guard lock(state.mu);
    state.running.erase(id);
  }
  state.changed.raise();
}

EvalHost app_host(const app::AppHandlePtr& app) {
  EvalHost h;
  h.start_agent = [app](runs::AgentConfig config) -> Result<runs::LiveRunPtr> {
    auto door = app->states().get<AgentDoor>();
    if (!door || !door->start) return fail("Agent runs are not available.");
    auto id = door->start(app, std::move(config));
    if (!id) return std::move(id).take_error();
    auto live = app->states().get<runs::LiveRuns>();
    if (!live) return fail("Agent runs are not available.");
    return runs::live_run_get(*live, *id);
  };
  h.run_usage = [app](const std::string& run_id) {
    auto st = app->states().get<app::AppState>();
    return st ? run_usage(*st, run_id) : std::vector<usage::UsageRow>{};
  };
  h.persist_run = [app](const EvalRun& run) -> Status {
    auto st = app->states().get<app::AppState>();
    if (!st) return fail("Database error: the application state is gone");
    Status saved = st->db.with([&](app::Connection& db) { return save_run(db, run); });
    if (!saved) std::cerr << "[morrowvane] saving the eval run failed: " << saved.error() << std::endl;
    return saved;
  };
  return h;
}

WaitOutcome wait_for_run(Clock::time_point start, std::chrono::milliseconds deadline, std::chrono::milliseconds grace,
                         std::chrono::milliseconds poll, runs::LiveRun& run, const CancelToken& stop,
                         const std::function<void()>& on_poll) {
  WaitOutcome out;
  std::optional<Clock::time_point> stop_asked;
  // Each event the run adds and its end wake the wait, so an approval is granted and the end is
  // seen when they happen, not at the next poll (a quick run's end cost a whole poll); the poll
  // still bounds the wait for the stop, the deadline and the grace.
  const ChangeSignal woken;
  struct Unhook {
    runs::LiveRun& run;
    std::uint64_t id;
    ~Unhook() { run.remove_waker(id); }
  } unhook{run, run.add_waker([woken] { woken.raise(); })};
  std::uint64_t seen = woken.count();
  const CancelToken never;
  for (;;) {
    for (const auto& a : runs::pending_for_run(run))
      if (a.approval_id) (void)runs::answer_agent(run, *a.approval_id, true);
    if (run.finished.load()) {
      out.finished = true;
      return out;
    }
    const auto now = Clock::now();
    if (!stop_asked) {
      if (stop.cancelled()) out.cancelled = true;
      else if (now - start >= deadline) out.timed_out = true;
      if (out.cancelled || out.timed_out) {
        runs::stop_live_run(run);
        stop_asked = now;
      }
    } else if (now - *stop_asked > grace) {
      return out;
    }
    if (on_poll) on_poll();
    (void)woken.wait(seen, never, poll);
  }
}

std::vector<std::string> check_files(const Task& task) {
  std::set<std::string> out;
  std::size_t pos = 0;
  const std::string& cmd = task.check;
  while (pos < cmd.size()) {
    while (pos < cmd.size() && std::isspace(static_cast<unsigned char>(cmd[pos]))) ++pos;
    std::size_t end = pos;
    while (end < cmd.size() && !std::isspace(static_cast<unsigned char>(cmd[end]))) ++end;
    std::string piece = cmd.substr(pos, end - pos);
    pos = end;
    const auto first = piece.find_first_not_of("'\"");
    if (first == std::string::npos) continue;
    piece = piece.substr(first, piece.find_last_not_of("'\"") - first + 1);
    for (const auto& [name, _] : task.files)
      if (piece == name || piece == "./" + name) out.insert(name);
  }
  for (const auto& p : task.protected_files) out.insert(p);
  return {out.begin(), out.end()};
}

std::string agent_objective(const Task& task) {
  std::string list;
  for (const auto& f : check_files(task)) list += (list.empty() ? "" : ", ") + f;
  return std::string(unicode::trim(task.objective)) +
         "\n\n(This folder is a throwaway copy made for an automated test. Work only inside it. Do not edit: " + list +
         ". Stop when the task is done.)";
}

void remove_module_shadows(const fs::path& folder, const Task& task) {
  std::vector<fs::path> doomed;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (st.type() == fs::file_type::directory) {
      if (name == "__pycache__") {
        doomed.push_back(it->path());
        it.disable_recursion_pending();
      }
      continue;
    }
    if (!is_shadow(name)) continue;
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    if (!task.files.contains(rel)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) remove_quietly(p);
}

void prune_work_root(const fs::path& root) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> folders;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    std::error_code e2;
    // Links are never followed, whatever they point at.
    if (e.symlink_status(e2).type() != fs::file_type::directory) continue;
    const auto t = fs::last_write_time(e.path(), e2);
    if (e2) continue;
    folders.emplace_back(t, e.path());
  }
  if (ec) return;
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptFolders; i < folders.size(); ++i) {
    if (app::is_work_dir(folders[i].second)) continue;  // an agent may still be working there
    remove_quietly(folders[i].second);
  }
}

std::optional<TaskResult> run_task(const EvalHost& host, const EventSink& emit, const std::string& eval_id,
                                   const Task& task, std::size_t index, runs::Harness harness, const std::string& model,
                                   const fs::path& work_root, const CancelToken& stop, bool& end_eval) {
  TaskResult r;
  r.task_id = task.id;
  r.title = task.title;
  const fs::path folder = work_root / (eval_id.substr(0, 8) + "-" + task.id);
  remove_quietly(folder);
  if (auto st = write_task_files(folder, task); !st) {
    r.error = "Could not set up the task folder: " + st.error();
    return r;
  }
  const fs::path tracked = app::track_work_dir(folder);

  runs::AgentConfig config;
  config.project_path = unicode::lossy(folder.string());
  config.model = model;
  config.objective = agent_objective(task);
  config.access = runs::AccessMode::auto_;
  config.think = false;
  config.max_steps = task.max_steps;
  config.harness = harness;

  const auto start = Clock::now();
  auto started = host.start_agent(config);
  if (!started) {
    remove_quietly(folder);
    app::untrack_work_dir(tracked);
    r.error = started.error();
    return r;
  }
  runs::LiveRunPtr run = *started;
  r.run_id = run->id;
  emit(json::Ordered{{"type", "task_start"}, {"index", index}, {"task_id", task.id}, {"run_id", run->id}});

  WaitOutcome w = wait_for_run(start, std::chrono::seconds(task.timeout_secs), host.grace, host.poll, *run, stop);
  if (!w.finished) {
    // The agent was told to stop and has not ended: one more grace before giving up on it, so
    // it never overlaps the next task's agent.
    const auto until = Clock::now() + host.grace;
    while (!run->finished.load() && Clock::now() < until) std::this_thread::sleep_for(host.poll);
    w.finished = run->finished.load();
  }
  if (w.cancelled) {
    if (w.finished) {
      remove_quietly(folder);
      app::untrack_work_dir(tracked);
    } else {
      untrack_when_ended(run, tracked);
    }
    return std::nullopt;
  }

  auto finish = [&](TaskResult res) {
    res.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (res.status == "pass") {
      remove_quietly(folder);
    } else {
      res.workspace = folder.string();
    }
    if (run->finished.load()) app::untrack_work_dir(tracked);
    else untrack_when_ended(run, tracked);
    res.check_output = redact::secrets(res.check_output);
    if (res.error) res.error = redact::secrets(*res.error);
    return res;
  };

  const runs::AgentSession snap = runs::run_snapshot(*run);
  r.tool_calls = snap.summary.tool_calls;
  r.steps = snap.summary.steps ? snap.summary.steps : snap.summary.tool_calls;
  r.stage = snap.summary.stage.empty() ? "planned" : snap.summary.stage;
  const UsageSum used = sum_cost(host.run_usage(run->id));
  r.input_tokens = used.input;
  r.output_tokens = used.output;
  r.cost = used.cost;

  if (!w.finished) {
    r.error = "The agent did not stop.";
    end_eval = true;
    return finish(std::move(r));
  }
  if (w.timed_out) {
    r.status = "timeout";
    r.error = "Stopped after " + std::to_string(task.timeout_secs) + " s.";
    return finish(std::move(r));
  }
  for (const auto& name : check_files(task)) {
    if (auto st = write_file_creating_dirs(folder, name, task.files.at(name)); !st) {
      r.error = "Could not restore the check files (" + st.error() + "); the check was not run.";
      return finish(std::move(r));
    }
  }
  remove_module_shadows(folder, task);
  const CheckOutcome check = sandbox::run_check(tracked.string(), task.check, kCheckLimit, &stop);
  if (stop.cancelled() && !check.exit) {
    // The eval was stopped while its check ran: no result for this task.
    remove_quietly(folder);
    app::untrack_work_dir(tracked);
    return std::nullopt;
  }
  r.check_output = check.output;
  const std::string state = snap.summary.state;
  if (check.passed) {
    r.status = "pass";
  } else if (state == runs::kFailed && snap.summary.tool_calls == 0) {
    r.status = "error";
    r.error = last_error(snap).value_or("The agent failed before doing anything.");
  } else if (state == runs::kFailed) {
    r.status = "fail";
    r.error = last_error(snap);
  } else {
    r.status = "fail";
  }
  return finish(std::move(r));
}

EvalRequest EvalRequest::from_json(const json::Ordered& v) {
  const json::Fields f(v);
  EvalRequest r;
  r.model = f.req<std::string>("model");
  if (f.has("harness")) {
    r.harness = json::decode<std::string>(*f.find("harness"));
    if (!is_harness(r.harness)) throw json::DecodeError("unknown variant `" + r.harness + "`");
  }
  r.task_ids = f.opt<std::vector<std::string>>("task_ids");
  r.suite_path = f.opt<std::string>("suite_path");
  if (f.has("label")) r.label = json::decode<std::string>(*f.find("label"));
  return r;
}

void run_eval(const EvalHost& host, app::AppState& st, EvalRunnerState& slots, const EvalPlan& plan,
              const EventSink& emit, const CancelToken& stop) {
  struct Release {
    EvalRunnerState& s;
    const std::string& id;
    ~Release() { release_slot(s, id); }
  } release{slots, plan.id};

  EvalRun run;
  run.id = plan.id;
  run.suite = plan.suite.name;
  run.suite_version = plan.suite.version;
  run.model = plan.model;
  run.harness = runs::harness_id(plan.harness);
  run.label = plan.label;
  run.started_at = time::now_rfc3339();
  run.totals = compute_totals(run.results);

  std::error_code ec;
  (void)files::make_dirs(plan.work_root);
  prune_work_root(plan.work_root);

  auto save = [&]() {
    Status s = host.persist_run(run);
    if (!s) st.activity_log("warn", "evals", "Saving the eval run failed: " + s.error());
    return s;
  };
  Status first = save();
  emit(json::Ordered{{"type", "begin"}, {"run", run.to_json()}});
  Status last = first;
  if (first) {
    bool end_eval = false;
    for (std::size_t i = 0; i < plan.suite.tasks.size() && !end_eval; ++i) {
      if (stop.cancelled()) {
        run.state = "stopped";
        break;
      }
      auto result = run_task(host, emit, plan.id, plan.suite.tasks[i], i, plan.harness, plan.model, plan.work_root,
                             stop, end_eval);
      if (!result) {
        run.state = "stopped";
        break;
      }
      run.results.push_back(*result);
      run.totals = compute_totals(run.results);
      last = save();
      emit(json::Ordered{
          {"type", "task_done"}, {"index", i}, {"result", result->to_json()}, {"save_error", save_error_json(last)}});
      if (end_eval) run.state = "stopped";
    }
  } else {
    run.state = "stopped";  // nothing could be kept, so no agent starts
  }
  if (run.state == "running") run.state = "done";
  run.finished_at = time::now_rfc3339();
  run.totals = compute_totals(run.results);
  last = save();
  emit(json::Ordered{{"type", "finished"}, {"run", run.to_json()}, {"save_error", save_error_json(last)}});
  st.activity_log("info", "evals",
                  "Eval " + run.state + ": " + std::to_string(run.totals.passed) + "/" +
                      std::to_string(run.totals.total) + " passed");
}

Result<std::string> eval_start(const app::AppHandlePtr& app, EvalRunnerState& slot_state, const EvalRequest& req,
                               const app::ChannelPtr& channel) {
  auto st = app->states().get<app::AppState>();
  auto slots = app->states().get<EvalRunnerState>();
  if (!st || !slots || slots.get() != &slot_state) return fail("The eval runner is not available.");
  const runs::Harness harness = runs::harness_from_json(json::Ordered(req.harness));
  const std::string model(unicode::trim(req.model));
  if (harness == runs::Harness::wren && model.empty()) return fail(ErrorCode::invalid, "Choose a model first.");
  Suite suite;
  if (req.suite_path && !unicode::trim(*req.suite_path).empty()) {
    auto s = read_suite_file(*req.suite_path);
    if (!s) return std::move(s).take_error();
    suite = std::move(*s);
  } else {
    suite = core_suite();
  }
  if (req.task_ids) {
    for (const auto& id : *req.task_ids) {
      bool found = false;
      for (const auto& t : suite.tasks) found = found || t.id == id;
      if (!found) return fail(ErrorCode::invalid, "The suite has no task " + id + ".");
    }
    std::vector<Task> chosen;
    for (auto& t : suite.tasks)
      if (std::find(req.task_ids->begin(), req.task_ids->end(), t.id) != req.task_ids->end()) chosen.push_back(t);
    suite.tasks = std::move(chosen);
  }
  if (suite.tasks.empty()) return fail(ErrorCode::invalid, "Pick at least one task.");
  // The agent's commands and the checks never run unconfined: an imported suite's objective
  // and check are outside input, and every approval is granted.
  if (!sandbox::confined()) return fail(ErrorCode::unavailable, mv::sandbox::refusal(sandbox::kConfinedWork));

  EvalPlan plan;
  plan.id = uuid_v4();
  plan.suite = std::move(suite);
  plan.model = model;
  plan.harness = harness;
  plan.label = std::string(unicode::trim(req.label));
  plan.work_root = st->data_dir / "eval-work";

  auto guard = std::make_shared<app::CancelGuard>(st->cancels.register_key("eval:" + plan.id));
  if (!claim_slot(*slots, plan.id, guard->token()))
    return fail(ErrorCode::invalid,
                "An eval is already running. Local hardware runs one agent at a time: stop it or wait for it to "
                "finish.");
  st->activity_log("info", "evals",
                   "Eval started: " + std::to_string(plan.suite.tasks.size()) + " task(s) on " +
                       (model.empty() ? std::string("the signed-in account") : model) + " (" + plan.suite.name + ")");
  EvalHost host = app_host(app);
  EventSink emit = [channel](const json::Ordered& e) {
    if (!channel) return;
    try {
      channel->send(e);
    } catch (...) {
      // A page that went away does not stop the eval.
    }
  };
  const std::string id = plan.id;
  mv::app::ExitWaits::spawn([app, st, slots, host = std::move(host), plan = std::move(plan), emit = std::move(emit),
                             guard] { run_eval(host, *st, *slots, plan, emit, guard->token()); });
  return id;
}

void eval_stop(EvalRunnerState& state, const std::string& id) {
  std::lock_guard lock(state.mu);
  if (auto it = state.running.find(id); it != state.running.end()) it->second.cancel();
}

}  // namespace runner
}  // namespace mv::evals
