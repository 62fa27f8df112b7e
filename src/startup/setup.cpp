#include "startup/setup.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "agent/continue.hpp"
#include "agent/start.hpp"
#include "app/settings.hpp"
#include "arena_agents/commands.hpp"
#include "arena_agents/repair.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "cli/run_temp.hpp"
#include "evals/commands.hpp"
#include "evals/runner.hpp"
#include "evals/runs.hpp"
#include "lab/commands.hpp"
#include "platform/crash_hook.hpp"
#include "platform/cut_off.hpp"
#include "platform/feedback.hpp"
#include "platform/services.hpp"
#include "preview/registry.hpp"
#include "remote/remote.hpp"
#include "runs/interrupted.hpp"
#include "runs/live_runs.hpp"
#include "startup/args.hpp"
#include "startup/temp_sweep.hpp"
#include "terminal/sessions.hpp"
#include "threads/copies.hpp"
#include "usage/pricing.hpp"
#include "usage/refresh.hpp"
#include "webassets/assets.hpp"

namespace mv::startup {

namespace {

// Temporary entries left by earlier runs (browser profiles, view captures) and the private
// folders of harness runs a crash left behind (they may hold secrets). Nothing before the
// address answers needs them gone, and each sweep removes only what no live program owns
// (entries past their age; folders whose owner process is gone), so they run on the blocking
// pool beside the rest of the start: reading a crowded temporary folder twice was a tenth of a
// start. Should the program end first, the next start sweeps.
void sweep_beside(const SetupInput& in) {
  auto sweep = [temp = in.temp_dir] {
    sweep_temp(temp, std::chrono::system_clock::now());
    cli::sweep_run_folders(temp);
  };
  if (in.app) in.app->runtime().blocking(std::move(sweep));
  else sweep();
}

namespace fs = std::filesystem;

// The program's own files in the data folder and in ~/.morrowvane (tool servers, skills,
// sprites) lose their group and other bits. The copies of projects (branch copies, eval and
// arena folders) keep the modes of their files, but the copies folder and each branch copy's
// own folder are made private (an older build made them with the umask, .env files and all), so
// nothing below them is reachable by another user. Bounded: one folder per run.
void make_own_files_private(const fs::path& data_dir) {
  (void)files::make_tree_private(data_dir, {"threads", "eval-work", "arena-work"});
  const fs::path copies = threads::copies_folder(data_dir);
  (void)files::make_private(copies);
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::directory_iterator it(copies, ec), end; !ec && it != end && seen < 100000; it.increment(ec), ++seen)
    (void)files::make_private(it->path());
  (void)files::make_private(paths::dot_dir());
  (void)files::make_tree_private(paths::dot_dir(), {});
}

}  // namespace

Result<std::shared_ptr<app::AppState>> setup(const SetupInput& in) {
  // 1. What earlier runs left in the temporary folder, swept beside the start.
  sweep_beside(in);

  // 2, 3, 9 and 10. The data folder (made by start-up), the main database, the shared HTTP
  // client (connect time-out 15 s) and the application state around them. A failing open is
  // fatal and leaves the database file as it is.
  //    The program's own files there and in ~/.morrowvane are the user's alone, whatever mode
  //    an older build or a restore gave them.
  make_own_files_private(in.data_dir);
  auto state = app::AppState::open(in.data_dir);
  if (!state) return std::move(state).take_error();

  // 4. Agent runs cut off by the last quit become "interrupted" with their note and status
  //    events; a failure is reported once on standard error and start-up goes on.
  (void)runs::mark_interrupted_runs(**state);
  // 5. Branch copies whose folder is gone are marked removed.
  threads::mark_gone_copies(**state);
  // 6. Eval runs left "running" become "stopped" (evals module).
  (**state).db.with([](app::Connection& db) { (void)evals::stop_left_running(db); });
  // 7. Arenas and contenders left working become "stopped"; leftover worktrees of finished
  //    arenas are removed; the arena work folder is swept (arenas module). A list that cannot
  //    be read skips all of it.
  (**state).db.with([&](app::Connection& db) { arena_agents::startup_repair(db, (**state).data_dir, std::cerr); });
  // 8. The eval-runner, arena-runner and terminal states are registered (their modules); the
  //    live-run registry, the preview registry and the flow decisions (agent runs module).
  if (in.states) runs::register_states(*in.states);
  //    The preview registry around the runs' busy marks (preview module).
  if (in.states) preview::register_preview_states(*in.states);
  if (in.states) agent::register_agent_states(*in.states);
  if (in.states) lab::register_lab_states(*in.states);
  if (in.states) {
    evals::register_eval_states(*in.states);
    arena_agents::register_arena_states(*in.states);
    // The eval runner starts its agents through the agent module, which depends on evals.
    in.states->get<evals::runner::AgentDoor>()->start = [](const app::AppHandlePtr& app, runs::AgentConfig c) {
      return agent::start_run(app, std::move(c), [](const runs::AgentEvent&) {});
    };
  }
  // 10. The application state is registered; commands reach it from now on.
  if (in.states) in.states->manage(*state);
  if (in.states) in.states->manage(terminal::terminal_state(**state));
  // 11. Prices: the usage rows still unpriced are re-priced (with the stored external list unless
  //     its look-up is switched off); a refresh starts, after the lock is released, when the
  //     look-up is on and unpriced models exist.
  {
    app::AppState& st = **state;
    if (in.states) {
      if (auto refresh = in.states->get<usage::pricing::RefreshOptions>())
        usage::pricing::configure_refresh(st, *refresh);
    }
    const bool ask = st.db.with([&](app::Connection& db) {
      auto list = usage::pricing::external_list(db, st);
      (void)usage::reprice_unpriced(db, list.get());
      return usage::pricing::lookup_enabled(db) && usage::has_unpriced(db);
    });
    if (ask) usage::pricing::refresh_if_stale(st);
  }
  // 12. The crash hook with the program's version (platform services).
  platform::crash::install({platform::feedback::kProgramVersion, (*state)->data_dir});
  // 13. The tray icon and its menu, our own connection to the session bus (platform services).
  //     Without a session bus or a tray host the program starts anyway (closing the window then
  //     quits); only a bus that refuses the icon is fatal. Browser mode has no tray, and
  //     notifies all the same.
  if (in.states) {
    platform::Services::Options so;
    so.state = *state;
    so.states = in.states;
    so.windows = in.shell;
    so.tray = in.shell && in.shell->is_window();
    // Only a tray shows the icon: browser mode does not decode it.
    if (const webassets::Asset* icon = so.tray ? webassets::find("/icon-192.png") : nullptr) {
      if (auto png = webassets::decompress(*icon)) so.icon = platform::pixmap_from_png(std::string(*png));
    }
    auto services = platform::Services::start(std::move(so));
    if (!services) return std::move(services).take_error();
    in.states->manage(*services);
    // 14. The agent-watch thread: a pass on each change of the work until the exit work stops it.
    //     MV_BENCH_NO_AGENT_WATCH=1 leaves it off; only the idle benchmark sets it, to measure
    //     the program idle with and without the loop side by side.
    const char* no_watch = std::getenv("MV_BENCH_NO_AGENT_WATCH");
    if (!no_watch || std::string_view(no_watch) != "1") (*services)->start_watch();
  }

  // 15. The main window is shown, without asking for focus, unless "--hidden" was given. In
  //     browser mode the page is opened when the loop starts instead.
  bool hidden = false;
  for (const auto& a : in.argv) hidden = hidden || is_hidden_flag(a);
  if (!hidden && in.shell && in.shell->is_window()) in.shell->show_main(false);

  // 16. The auto-resume thread when background_auto_resume is on (platform services). The
  //     resumes go through the agent module; the queue counts the working runs it started.
  if (in.app) {
    platform::cut_off::Services svc;
    std::weak_ptr<app::AppHandle> weak = in.app;
    svc.resume = [weak](const std::string& id) -> Result<std::string> {
      auto app = weak.lock();
      if (!app) return fail(ErrorCode::cancelled, "The program is closing.");
      return agent::resume_run(app, id);
    };
    svc.working = [weak](const std::set<std::string>& ids) -> std::size_t {
      auto app = weak.lock();
      auto live = app ? app->state<runs::LiveRuns>() : nullptr;
      return live ? platform::cut_off::working_runs(*live, &ids) : 0;
    };
    platform::cut_off::configure(**state, std::move(svc));
    if (app::setting_bool((*state)->settings_get("background_auto_resume"), false))
      platform::cut_off::start_auto_resume(*state);
  }
  // 17. The remote state, in its initial state.
  if (in.states) in.states->manage(std::make_shared<remote::RemoteState>());
  // 18. Remote access, started in the background when remote_enabled is JSON true; the start
  //     reports its own success or failure.
  if (in.app) {
    auto on = (*state)->settings_get("remote_enabled");
    if (on && on->is_boolean() && on->get<bool>()) remote::start(in.app);
  }
  return state;
}

}  // namespace mv::startup
