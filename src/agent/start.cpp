/*
 * Takes an agent run from its settings to its end. start_run checks the config and resolves
 * folder, model route, image model, library and, on request, a git copy; only then does it build
 * the live run, so a refusal leaves no run behind. adopt_run connects the run to its recorder,
 * store and registry, and run_task then calls the worker slot that fits the harness and does the
 * end work even when that worker throws. The slots live in AgentWorkers, which has to be
 * registered before they are filled.
 */
#include "agent/start.hpp"

#include "agent/extension.hpp"
#include "agent/runner.hpp"

#include <cstdlib>
#include <exception>
#include <thread>

#include "agent/continue.hpp"
#include "agent/library_tool.hpp"
#include "app/app_state.hpp"
#include "app/exit_waits.hpp"
#include "app/helpers.hpp"
#include "app/runtime.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "cli/changes.hpp"
#include "cli/harness.hpp"
#include "cli/harness_run.hpp"
#include "images/engine.hpp"
#include "lab/results.hpp"
#include "mcp/registry.hpp"
#include "preview/commands.hpp"
#include "providers/secrets.hpp"
#include "runs/busy_guard.hpp"
#include "ship/proc.hpp"
#include "ship/thread_record.hpp"
#include "threads/copies.hpp"
#include "usage/recording.hpp"
#include "usage/refresh.hpp"

namespace mv::agent {

namespace fs = std::filesystem;
using runs::AccessMode;
using runs::Harness;

namespace {

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

}  // namespace

const char* harness_display_name(Harness h) { return cli::display_name(h); }

// ---- configuration checks -----------------------------------------------------------------------

namespace {

// Looks at the config's own fields only, before start_run touches a folder, a provider or the
// database. The first rule broken gives the message. A blank model is an error for wren, while for
// the other harnesses it means the signed-in account.
Status check_config(const runs::AgentConfig& c) {
  const std::string name = harness_display_name(c.harness);
  if (c.harness == Harness::wren) {
    if (blank(c.model)) return fail(ErrorCode::invalid, "Choose a model first.");
  } else {
    if (c.access == AccessMode::ask)
      return fail(ErrorCode::invalid,
                  name + " cannot ask for approval while it runs. Choose Read only or Auto-approve edits.");
    if (c.harness == Harness::gemini && !blank(c.model))
      return fail(ErrorCode::invalid,
                  "Gemini CLI runs on your signed-in Google account only; it cannot be routed to a local model. "
                  "Leave the model empty.");
    // "::" separates a provider id from its model, as pick_image_model splits it. A single colon
    // passes, so a local name such as "llama3:8b" is accepted.
    if (c.model.find("::") != std::string::npos)
      return fail(ErrorCode::invalid,
                  name + " can only be routed to a local Ollama model, not a cloud provider's model.");
  }
  if (c.web) {
    if ((c.harness == Harness::claude || c.harness == Harness::codex) && !blank(c.model))
      return fail(ErrorCode::invalid, "Web access needs the signed-in account: a local model has no web tools");
    if (c.harness == Harness::cursor) return fail(ErrorCode::invalid, "Cursor's own web search can't be turned off");
    if (c.harness == Harness::antigravity)
      return fail(ErrorCode::invalid, "Antigravity's own web tools can't be turned off");
  }
  if (blank(c.objective)) return fail(ErrorCode::invalid, "Describe what the agent should do.");
  return {};
}

// The image provider of an image model id's provider part (the image engine's resolution).
Result<ImageChoice> resolve_image_provider(app::AppState& st, const std::string& provider_id) {
  // Leaves `model` unset; pick_image_model fills it once the name has passed the check for this
  // kind.
  auto p = images::resolve_model(st, provider_id);
  if (!p) return std::move(p).take_error();
  ImageChoice out;
  // The switch has no default: a kind added to the enum needs its own case, or `kind` stays as
  // ImageChoice initialises it.
  switch (p->kind) {
    case images::ImageProviderKind::sdwebui: out.kind = "sdwebui"; break;
    case images::ImageProviderKind::gemini: out.kind = "gemini"; break;
    case images::ImageProviderKind::openai: out.kind = "openai"; break;
  }
  out.api_key = std::move(p->api_key);
  out.base_url = std::move(p->base_url);
  return out;
}

// An empty name passes here; pick_image_model has ruled it out before the call. Slashes, colons
// and blanks all fail.
bool plain_model_name(std::string_view s) {
  if (s.size() > 80) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

}  // namespace

Result<ImageChoice> pick_image_model(app::AppState& st, const std::string& image_model_id) {
  // The first "::" is the cut. In "abc::def" it is at 3, giving provider "abc" and model "def";
  // "abc::" is refused because 3 + 2 reaches its length of 5, and "::def" because the cut is at 0.
  const auto cut = image_model_id.find("::");
  if (cut == std::string::npos || cut == 0 || cut + 2 >= image_model_id.size())
    return fail(ErrorCode::invalid, "Pick an image model for the agent's image tool.");
  auto choice = resolve_image_provider(st, image_model_id.substr(0, cut));
  if (!choice) return choice;
  const std::string model = image_model_id.substr(cut + 2);
  // For sdwebui only control characters are refused, so names with blanks or brackets pass; the
  // other kinds take plain names only.
  const bool ok = choice->kind == "sdwebui" ? !images::has_control_char(model) : plain_model_name(model);
  if (!ok) return fail(ErrorCode::invalid, "Invalid image model id.");
  choice->model = model;
  return choice;
}

// An empty `picked` stands for every indexed collection. Picked values that match nothing are
// dropped, and the call fails only when no collection is left. The result is const because the run
// shares it.
Result<std::shared_ptr<const runs::RunLibrary>> library_for_run(app::AppState& st,
                                                                const std::vector<std::string>& picked) {
  auto base = providers::ollama_endpoint(st);
  if (!base) return std::move(base).take_error();
  auto lib = std::make_shared<runs::RunLibrary>();
  lib->ctx = library::library_context(st);
  lib->base = *base;
  auto cols = library::db::with_connection<std::vector<library::LibraryCollection>>(
      lib->ctx, [](app::Connection& c) { return library::db::list_collections(c); });
  if (!cols) return std::move(cols).take_error();
  for (const auto& c : *cols) {
    // A collection without chunks is left out even when it was picked by id or name.
    if (c.chunks == 0) continue;
    // The page names collections by id, so a rename does not change what a run searches; a
    // config stored before that names them by name.
    const auto named = [&](const std::string& v) { return std::find(picked.begin(), picked.end(), v) != picked.end(); };
    if (!picked.empty() && !named(c.id) && !named(c.name)) continue;
    lib->collections.push_back({c.id, c.name});
  }
  if (lib->collections.empty())
    return fail(ErrorCode::refused,
                "The Library has no indexed collection to give the agent. Index one on the Library page first.");
  return std::shared_ptr<const runs::RunLibrary>(std::move(lib));
}

Status prepare_harness(AccessMode access, const std::string& folder, const std::optional<std::string>& home) {
  if (access != AccessMode::read_only) return {};
  // The same check the run makes afterwards (cli::git_changes): inherited GIT_* variables removed,
  // so a GIT_DIR the program was started with cannot make a plain folder pass.
  if (!cli::git_toplevel(folder))
    return fail(ErrorCode::refused,
                "Antigravity can only run Read only in a git project: it has no read-only mode of its own, so the "
                "run is checked against git afterwards. Use Auto, another harness, or `git init` this folder.");
  // The git check above needs no home folder; only the settings check below does.
  if (!home) return {};
  const fs::path file = fs::path(*home) / ".gemini" / "antigravity-cli" / "settings.json";
  // The tool obeys these settings: what another user can change cannot be vouched for.
  if (auto trusted = files::check_trusted(file, "Antigravity's settings"); !trusted) return trusted;
  auto text = files::read_file(file, files::kConfigFileLimit);
  if (!text) return {};
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // tests.
  json::Value v = json::Value::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return {};
  std::string finding;
  // Returns true when the setting holds a value outside `allowed`, and words it in `finding`. A
  // missing, non-string or blank setting returns false. The comparison uses the trimmed text: "
  // plan " counts as "plan", while "auto" gives the finding: set agentMode to "auto".
  auto text_setting = [&](const char* key, std::initializer_list<const char*> allowed) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    const std::string& raw = it->get_ref<const std::string&>();
    const std::string t = trimmed(raw);
    if (t.empty()) return false;
    for (const char* a : allowed)
      if (t == a) return false;
    finding = std::string("set ") + key + " to \"" + raw + "\"";
    return true;
  };
  // The first finding wins, since || stops there; permissions are read only when both text
  // settings raised nothing.
  if (!text_setting("agentMode", {"plan", "default"}) &&
      !text_setting("toolPermission", {"strict", "request-review"})) {
    auto perms = v.find("permissions");
    if (perms != v.end() && perms->is_object()) {
      auto allow = perms->find("allow");
      if (allow != perms->end() && allow->is_array() && !allow->empty())
        finding = "pre-approve actions in permissions.allow";
    }
  }
  if (finding.empty()) return {};
  // Each finding is worded to continue this sentence after the file name, so a new one must start
  // with a verb.
  return fail(ErrorCode::refused, "Your Antigravity settings (" + file.string() + ") " + finding +
                                      ", so a Read only run could change things. Change it back, or use another "
                                      "harness.");
}

// Cuts at the first marker, dashes included, so the copy of a continued run is made from the task
// alone. Text without the marker only loses its trailing blanks.
std::string task_text(const std::string& objective) {
  std::string_view t = objective;
  if (auto at = t.find("— CONTINUING —"); at != std::string_view::npos) t = t.substr(0, at);
  return std::string(unicode::trim_end(t));
}

// ---- start ------------------------------------------------------------------------------------

namespace {

// A call that names no reference is the run's own. Its row goes to the run's store, written
// among the run's events under their lock and commit: the run's thread does not wait on the
// database for it, and its final status waits for it (push_event settles the store first).
std::function<void(const usage::UsageCall&)> usage_slot(const app::AppHandlePtr& app, const runs::LiveRunPtr& run) {
  usage::Recorder rec = usage::recorder(app);
  // Weakly, both: the run owns the slot, and the application owns the run.
  std::weak_ptr<app::AppHandle> weak_app = app;
  std::weak_ptr<runs::LiveRun> weak_run = run;
  // The id is copied because the run may be gone by the time a call is reported.
  return [rec, weak_app, weak_run, run_id = run->id](const usage::UsageCall& u) {
    usage::UsageCall c = u;
    if (c.ref.empty()) c.ref = run_id;
    if (usage::nothing_to_record(c)) return;
    auto live = weak_run.lock();
    // With the run gone or no store attached, the call goes through the plain recorder instead of
    // being lost.
    if (!live || !live->store.is_set()) return rec(std::move(c));
    // Stamped now, because the row is written later. Stamp and flag are held by shared pointers,
    // so both callbacks below see the same objects however often they are copied.
    auto stamped = std::make_shared<const usage::StampedCall>(usage::stamp(std::move(c)));
    auto refresh = std::make_shared<bool>(false);
    auto state_of = [weak_app]() -> std::shared_ptr<app::AppState> {
      auto a = weak_app.lock();
      return a ? a->state<app::AppState>() : nullptr;
    };
    runs::store_op(*live, runs::ForeignRow{run_id,
                                           [state_of, stamped, refresh](app::Connection& db) -> Status {
                                             auto state = state_of();
                                             // With the application gone the row is dropped and
                                             // reported as success, so it does not fail the
                                             // store's other work.
                                             if (!state) return {};
                                             return usage::record_stamped(db, *state, *stamped, *refresh);
                                           },
                                           [state_of, refresh] {
                                             // Reads the flag that record_stamped set through its
                                             // reference, so it depends on the row having been
                                             // written first.
                                             if (!*refresh) return;
                                             if (auto state = state_of()) usage::pricing::refresh_if_stale(*state);
                                           }});
  };
}

}  // namespace

// Registration comes last: whoever finds the run in the registry finds its usage recorder and
// store already in place. A missing registry is a wiring error and throws instead of returning a
// failure.
void adopt_run(const app::AppHandlePtr& app, const runs::LiveRunPtr& run,
               const std::optional<runs::Continuation>& continuation) {
  run->usage_recorder.set(usage_slot(app, run));
  runs::attach_store(*run, app, continuation);
  auto live = app->state<runs::LiveRuns>();
  if (!live) throw std::logic_error("the live-run registry is not registered");
  runs::register_live_run(*live, run);
}

// Returns the new run's id. What the user can put right comes back as a failed Result; an
// unregistered application state throws.
Result<std::string> start_run(const app::AppHandlePtr& app, runs::AgentConfig config, runs::EventListener listener,
                              std::optional<runs::Continuation> continuation) {
  auto st = app->state<app::AppState>();
  if (!st) throw std::logic_error("the application state is not registered");

  if (Status s = check_config(config); !s) return std::move(s).take_error();
  auto canon = app::canonical_project_path(config.project_path);
  if (!canon) return canon;
  std::string root = *canon;

  if (config.harness == Harness::antigravity) {
    std::optional<std::string> home;
    // getenv gives null when HOME is unset; `home` then stays empty and only the git check
    // applies.
    if (const char* h = std::getenv("HOME")) home = h;
    if (Status s = prepare_harness(config.access, root, home); !s) return std::move(s).take_error();
  }

  // Made this early because the git copy and the live run have to carry the same id.
  const std::string id = uuid_v4();

  std::optional<ModelTarget> route;
  if (config.harness == Harness::wren) {
    auto r = providers::resolve_model_provider(*st, config.model);
    if (!r) return std::move(r).take_error();
    route = std::move(*r);
  } else {
    // Resolved even when the model is blank, so a bad Ollama endpoint refuses the run here. The
    // CLI worker later passes the address on to the harness.
    auto base = providers::ollama_endpoint(*st);
    if (!base) return std::move(base).take_error();
    route = providers::LocalTarget{*base};
  }

  std::optional<std::string> image_model;
  // Other harnesses ignore an image model. The pick serves only as a check: its key and address
  // are dropped and the run keeps the id, as the provider is resolved afresh for each image.
  if (config.harness == Harness::wren && config.image_model && !blank(*config.image_model)) {
    auto pick = pick_image_model(*st, *config.image_model);
    if (!pick) return std::move(pick).take_error();
    image_model = *config.image_model;
  }
  std::shared_ptr<const runs::RunLibrary> library;
  if (config.library) {
    auto lib = library_for_run(*st, config.library->collections);
    if (!lib) return std::move(lib).take_error();
    library = *lib;
  }

  std::optional<std::string> branch;
  // The copy comes after the other checks because it is the first step that leaves something
  // behind. Each failure after it has to call discard_copy, and so must any step added below it.
  if (config.own_branch) {
    std::optional<std::string> earlier;
    if (continuation) earlier = continuation->from_id;
    auto copy = threads::make_run_copy("git", st->db, st->data_dir, id, config.project_path,
                                       task_text(config.objective), earlier);
    if (!copy) return std::move(copy).take_error();
    Status recorded = st->db.with([&](app::Connection& db) { return threads::record_copy(db, copy->record); });
    if (!recorded) {
      threads::discard_copy(*st, copy->record, copy->created);
      return std::move(recorded).take_error();
    }
    auto work = app::canonical_project_path(ship::copy_work_folder(copy->record).string());
    if (!work) {
      threads::discard_copy(*st, copy->record, copy->created);
      return work;
    }
    // From here the run works in the copy: its root, busy folder and log line use this path, while
    // config.project_path keeps the folder the user chose.
    root = *work;
    branch = copy->record.branch;
  }

  // From here on nothing fails.
  const std::string model = config.model;
  // Copied out because `config` is moved into the run two lines below.
  const std::string objective = config.objective;
  const Harness harness = config.harness;
  runs::LiveRunPtr run = runs::new_live_run(id, std::move(config), root, std::move(listener));
  auto busy = app->state<runs::BusyFolders>();
  // Without a registered BusyFolders the run gets a private one, so the slot run_task reads is
  // filled either way.
  run->busy_folders.set(busy ? busy : std::make_shared<runs::BusyFolders>());
  if (image_model) run->image_model.set(*image_model);
  if (library) run->library.set(library);
  {
    auto results = lab::load_results(*st);
    // A context of 0 counts as not measured and leaves the slot unset.
    if (auto it = results.find(model); it != results.end() && it->second.context != 0)
      run->lab_context.set(it->second.context);
  }
  // The slots above are filled first, because this call makes the run visible to others.
  adopt_run(app, run, continuation);

  std::string route_text;
  if (const auto* cloud = std::get_if<providers::ResolvedProvider>(&*route)) {
    if (harness == Harness::wren) route_text = " via cloud provider " + cloud->name;
  }
  if (harness != Harness::wren) route_text = std::string(" via ") + harness_display_name(harness);
  st->activity_log("info", "agent",
                   "Agent started (" + (blank(model) ? std::string("signed-in account") : model) + route_text +
                       ") in " + root + (branch ? " on branch " + *branch : std::string()) + ": " +
                       unicode::truncate(objective_for_people(objective), 120));

  // Last, since it gives `route` away and the task may begin at once; the "Agent started" entry is
  // then already in the log.
  spawn_run_task(app, run, std::move(*route));
  return id;
}

// ---- the run task -------------------------------------------------------------------------------

namespace {

// The error goes out before the closing status, so the reason precedes the end of the run.
// Exceptions are swallowed because run_task calls this from its own catch blocks, where a throw
// would skip the end work.
void fail_run(runs::LiveRun& run, const std::string& message) {
  try {
    runs::push_event(run, runs::event::Error{message});
    runs::push_event(run, runs::event::Status{runs::kFailed});
  } catch (...) {
    // The end work below runs whatever happens here.
  }
}

}  // namespace

// Runs the whole life of the task: status, busy folder, extensions, worker, then the end work.
// Whatever the worker throws is turned into a failed run, so the lines after it still release the
// servers and mark the run finished.
void run_task(const app::AppHandlePtr& app, const runs::LiveRunPtr& run, const ModelTarget& route) {
  try {
    runs::push_event(*run, runs::event::Status{runs::kRunning});
  } catch (...) {}
  // Held to the end of the task, whichever way the worker ends.
  std::shared_ptr<runs::BusyFolders> registry;
  if (const auto* r = run->busy_folders.get()) registry = *r;
  if (!registry) registry = std::make_shared<runs::BusyFolders>();
  // Optional so that it can be released by hand at the end; should something throw earlier, its
  // destructor does it.
  std::optional<runs::ProjectBusyGuard> guard;
  guard.emplace(runs::acquire_busy(registry, run->root));

  auto workers = app->state<AgentWorkers>();
  const bool builtin = run->config.harness == Harness::wren;
  // The built-in agent's skills and tool servers; the servers belong to the run.
  std::shared_ptr<runs::RunExtensions> extension;
  if (builtin) {
    try {
      auto st = app->state<app::AppState>();
      const bool include_claude = st ? mcp::include_claude_setting(*st) : true;
      // Stored on the run before the worker is called, so the worker finds skills and tool servers
      // in place.
      extension = prepare_extension(*run, mcp::list_skills(include_claude), mcp::load_mcp_servers(),
                                    connect_for_run(app->state<mcp::McpRegistry>(), run->id));
      run->extension.set(extension);
    } catch (...) {
      // A run without extensions still runs.
    }
  }
  // Stays empty when there are no AgentWorkers or the slot was not filled. It is tested below
  // because calling an empty std::function throws.
  Worker worker = workers ? (builtin ? workers->builtin : workers->cli) : Worker{};
  try {
    if (worker) {
      worker(run, route);
    } else {
      fail_run(*run, builtin ? "The built-in agent is not available in this build."
                             : std::string(harness_display_name(run->config.harness)) +
                                   " cannot be run from this build yet.");
    }
  } catch (const std::exception& e) {
    fail_run(*run, std::string("The run ended unexpectedly: ") + e.what());
  } catch (...) { fail_run(*run, "The run ended unexpectedly."); }

  // Extensions are closed before the run's servers are released. The release does not depend on
  // `extension`: preparing it may have thrown after a server was already connected.
  if (extension) close_extension(*extension);
  if (builtin)
    if (auto registry = app->state<mcp::McpRegistry>()) registry->release_run(run->id);

  // Taken after the worker and any fail_run, so the log shows the closing state and final counts.
  runs::AgentSession snap = runs::run_snapshot(*run);
  if (auto st = app->state<app::AppState>()) {
    const auto& s = snap.summary;
    st->activity_log(s.state == runs::kFailed ? "error" : "info", "agent",
                     "Agent " + s.state + " after " + text::count_of(s.steps, "step") + ", " +
                         text::count_of(s.tool_calls, "tool call") + " (" + s.model + ")");
  }
  // Set before the wake-up: a reader woken earlier would still see the run as going and wait
  // again.
  run->finished.store(true);
  run->wake_readers();  // a wait for the run's end hears it now
  spawn_auto_screenshot(app, run->root, run->id);
  // The folder counts as busy up to here, until after the run is marked finished and the
  // screenshot is handed off.
  guard.reset();
}

// The parameters are taken by value and moved into the closure, so the task keeps the application
// handle and the run alive by itself.
void spawn_run_task(app::AppHandlePtr app, runs::LiveRunPtr run, ModelTarget route) {
  // Counted for the exit, which waits for the task before the run time and the states go.
  mv::app::ExitWaits::spawn(
      [app = std::move(app), run = std::move(run), route = std::move(route)] { run_task(app, run, route); });
}

void spawn_auto_screenshot(const app::AppHandlePtr& app, const std::string& root, const std::string& run_id) {
  preview::spawn_auto_screenshot(app, root, run_id);
}

void register_cli_worker(app::StateRegistry& states) {
  auto workers = states.get<AgentWorkers>();
  if (!workers) return;
  // A plain pointer: the registry holds the AgentWorkers that hold this closure, and owning it
  // here would make a cycle. It has to outlive each run of the worker.
  app::StateRegistry* reg = &states;
  workers->cli = [reg](const runs::LiveRunPtr& live, const ModelTarget& route) {
    cli::HarnessRunOptions options;
    // Any other kind of route leaves the address at its default.
    if (const auto* local = std::get_if<providers::LocalTarget>(&route)) options.address = local->endpoint;
    // The program's exit stops the run like agent_stop does.
    std::optional<app::CancelGuard> guard;
    // Declared after `guard` so that it is destroyed first: the subscription ends before the key's
    // registration does. Both last until run_cli_agent returns.
    CancelToken::Subscription on_exit;
    if (auto st = reg->get<app::AppState>()) {
      guard.emplace(st->cancels.register_key("agent:" + live->id));
      // Holds the run by shared pointer, so a cancel that arrives late still finds its stop token.
      on_exit = guard->token().subscribe([live] { live->stop.cancel(); });
    }
    cli::run_cli_agent(live, options);
  };
}

// The order matters: register_cli_worker looks the AgentWorkers up and returns without a word when
// they are not there yet.
void register_agent_states(app::StateRegistry& states) {
  states.manage(std::make_shared<AgentWorkers>());
  register_builtin_worker(states);
  register_cli_worker(states);
}

}  // namespace mv::agent
