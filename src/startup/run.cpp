#include "startup/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/database.hpp"
#include "app/exit_waits.hpp"
#include "app/opening.hpp"
#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "base/cancel.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/version.hpp"
#include "flows/mod.hpp"
#include "images/commands.hpp"
#include "mcp/commands.hpp"
#include "mcp/registry.hpp"
#include "ollama/streaming.hpp"
#include "platform/cut_off.hpp"
#include "platform/opener.hpp"
#include "platform/services.hpp"
#include "platform/updates.hpp"
#include "preview/registry.hpp"
#include "remote/remote.hpp"
#include "runs/interrupted.hpp"
#include "shell/shell.hpp"
#include "startup/app_handle.hpp"
#include "startup/args.hpp"
#include "startup/commands.hpp"
#include "startup/instance.hpp"
#include "startup/quit_note.hpp"
#include "startup/setup.hpp"
#include "sysaudio/capture.hpp"
#include "terminal/sessions.hpp"
#include "usage/recording.hpp"
#include "usage/refresh.hpp"

namespace mv::startup {

namespace fs = std::filesystem;

namespace {

void say(const std::string& text) { std::cerr << "[morrowvane] " << text << std::endl; }

// A start that cannot go on for the database or the disk: said where the user looks as well as
// on standard error, the window's dialog or (browser mode, or before any window) standard
// output with the exit status. Gives the status.
int start_failed(shell::Shell* shell, const std::string& text, int code = 1) {
  say(text);
  if (shell && shell->is_window()) {
    shell->show_failure(text);
  } else {
    std::cout << "Morrowvane could not start: " << text << " (exit status " << code << ")" << std::endl;
  }
  return code;
}

// A start that failed for want of inodes names that cause: the system's "No space left on
// device" alone sends the user looking for space the disk has.
std::string with_shortage(std::string text, const fs::path& data_dir) {
  fs::path at = data_dir;
  std::error_code ec;
  while (at.has_parent_path() && at != at.parent_path() && !fs::exists(at, ec)) at = at.parent_path();
  if (files::out_of_inodes(at))
    text += " The disk holding " + at.string() +
            " can hold no more files: it has no free inodes left, though it may have free space. Remove some files "
            "there and start Morrowvane again.";
  return text;
}

// SIGINT, SIGTERM and SIGHUP end the main loop the ordinary way, so the exit work runs. The
// handler only writes to a pipe; a thread of ours reads it.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
}

class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_quit) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    thread_ = std::thread([f = std::move(on_quit)] {
      unsigned char b = 0;
      while (::read(g_signal_pipe[0], &b, 1) == 1) {
        if (b == 0) return;
        f();
      }
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  }
  ~SignalWatch() {
    if (!thread_.joinable()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
    const unsigned char stop = 0;
    (void)!::write(g_signal_pipe[1], &stop, 1);
    thread_.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
  }

 private:
  std::thread thread_;
};

struct DataDir {
  fs::path path;
  // What the start changed of an existing folder's mode, for the activity log.
  std::optional<std::string> made_private;
};

// The data folder, the user's alone at every start: one an older build, a restore or a package
// made readable by others (its database holds chats, runs and settings) is made 0700 when this
// user owns it.
Result<DataDir> make_data_dir() {
  DataDir out{paths::data_dir(), std::nullopt};
  const fs::path& dir = out.path;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (auto made = files::make_dirs(dir); !made)
      return fail("Could not create the data folder " + dir.string() + ": " + made.error() + ".");
  }
  if (!fs::is_directory(dir, ec)) return fail("The data folder " + dir.string() + " is not a folder.");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (::chmod(dir.c_str(), st.st_mode & 07700) == 0)
      out.made_private = "The data folder " + dir.string() + " could be read by other users (mode " + mode +
                         "); it is now private to you (mode 0700).";
  }
  return out;
}

// The longest the exit work may take once the main loop has ended.
constexpr std::chrono::milliseconds kExitLimit{1500};
// The part of it that closing the terminals may take.
constexpr std::chrono::milliseconds kTerminalWait{1200};

// Ends the process with `code` when the exit work has not finished within `limit`: work that
// ignores its cancel token must not keep a program that was asked to end running.
class ExitDeadline {
 public:
  ExitDeadline(std::chrono::milliseconds limit, int code)
      : thread_([done = done_, limit, code] {
          if (done.wait_for(limit)) return;
          say("The exit work did not finish within " + std::to_string(limit.count()) + " ms; ending now.");
          std::_Exit(code);
        }) {}
  ~ExitDeadline() { disarm(); }
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;
  void disarm() {
    done_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  CancelToken done_;
  std::thread thread_;
};

// The exit work, once the main loop has ended. What can end at once is started first, so the
// waits overlap: the slowest part, not their sum, counts against the exit bound.
// The file of the data folder that records this run's children (process::end_left_children).
constexpr const char* kChildRecord = "children";

// "Ended what the last run … left running …: `npm run dev` (3 processes); `…` (1 process).".
std::string left_running_text(const std::vector<process::LeftGroup>& left) {
  std::string text = "Ended what the last run of Morrowvane left running (it was killed or crashed): ";
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (i) text += "; ";
    text += "`" + left[i].command + "` (" + std::to_string(left[i].processes) +
            (left[i].processes == 1 ? " process)" : " processes)");
  }
  return text + ".";
}

// Closes the database, once what the runs handed their stores and the stopped pool never got to
// (a run's last events and usage rows) is written, and what saving failing still holds is tried
// once more. What even that could not write is said on standard output and left for the next
// start's activity log.
void close_state(app::AppHandle& app, std::shared_ptr<app::AppState>& state, const fs::path& data_dir) {
  const std::vector<std::string> unsaved = unsaved_at_quit(app.states().get<runs::LiveRuns>().get(), state.get());
  state.reset();
  if (unsaved.empty()) return;
  for (const auto& line : unsaved) std::cout << line << "\n";
  std::cout << std::flush;
  if (!leave_quit_note(data_dir, unsaved)) say("The note of what could not be saved could not be written either.");
}

// Saving as the running program sees it: the pages hear when it fails and when it works again;
// while it fails, what is held is tried again on the run time's timer (on its pool); and what
// the last quit could not save goes to the activity log, as it said then.
void hear_saving(app::AppState& state, const std::shared_ptr<app::AppHandle>& app, const fs::path& data_dir) {
  std::weak_ptr<app::AppHandle> weak_app = app;
  state.on_saving_event([weak_app](const json::Ordered& payload) {
    if (auto a = weak_app.lock()) a->emit(app::AppState::kSavingEvent, payload);
  });
  state.retry_saving_with([weak_app](std::chrono::milliseconds delay, std::function<void()> task) {
    auto a = weak_app.lock();
    if (!a) return;
    a->runtime().after(delay, [weak_app, task = std::move(task)]() mutable {
      if (auto h = weak_app.lock()) h->runtime().blocking(std::move(task));
    });
  });
  for (const auto& line : take_quit_note(data_dir)) state.activity_log("warn", "setup", line);
}

void on_exit_work(app::AppState* state, app::AppHandle& app) {
  const auto started = std::chrono::steady_clock::now();
  // The agent watch ends on its stop (joined at once: it only waits between passes), a quit
  // question still open has been answered by the loop's end, the tray icon and our bus name go
  // (platform services).
  if (auto services = app.states().get<platform::Services>()) services->stop();
  // Dev servers: every process job of the preview registry is cancelled (process group killed),
  // under the dev-server table's lock; static preview servers: moved out of their table, then
  // each stopped (preview module).
  if (auto previews = app.states().get<preview::PreviewRegistry>()) previews->shut_down();
  // Terminal sessions: removed from the terminal table, then each closed; their shells and all
  // they started end, and their last output and exit event go out, within the wait below.
  std::vector<terminal::SessionPtr> closing;
  // A running flow: its stop is raised, its shell group killed and its agent run stopped; the
  // run is given at most 1 s to let go, inside the exit's bound (flows module).
  if (state) flows::on_exit(*state, std::chrono::milliseconds(1000));
  if (state) {
    closing = terminal::terminal_close_all(*terminal::terminal_state(*state));
    // System audio, meanwhile: the capture is stopped and its stream released.
    sysaudio::sysaudio_stop_all(*sysaudio::sysaudio_state(*state));
  }
  // Remote: a start under way has had its tool killed (its cancel key); the server and its
  // renewal end and the device list is written.
  remote::on_exit(app);
  // Tool servers the user or a run connected: each shut down (input closed, 800 ms, then its
  // process group killed), all at once (mcp module).
  if (auto servers = app.states().get<mcp::McpRegistry>()) servers->shutdown_all();
  // Sprite drafts: every claude ask is stopped (killed and reaped by its own waiter) and no new
  // one starts (images module).
  images::stop_image_work();
  // Resuming cut-off runs: the queued and automatic resumes end; runs not started yet stay cut
  // off (platform services).
  if (state) platform::cut_off::on_exit(*state, std::chrono::milliseconds(2000));
  if (!closing.empty()) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    terminal::wait_finished(closing, std::max(std::chrono::milliseconds(0), kTerminalWait - spent));
  }
}

// The exit once the main loop has ended, within kExitLimit.
void bounded_exit(int code, app::Runtime& runtime, ShellApp& app, std::unique_ptr<shell::Shell>& shell,
                  std::shared_ptr<app::AppState>& state, const fs::path& data_dir) {
  ExitDeadline deadline(kExitLimit, code);
  // Runs at work stop where they are: recorded as cut off (as a kill leaves them) before the
  // stop below could record them "stopped", so the next start offers them for resume.
  if (auto live = app.states().get<runs::LiveRuns>()) runs::interrupt_live_runs(*live);
  if (state) state->cancels.cancel_all();
  on_exit_work(state.get(), app);
  // The threads that hold the application (agent runs, evals, arenas) have been stopped; their
  // ends are waited for here, while the run time and the states they use still exist. One that
  // outlasts the exit's bound meets the deadline, which ends the process without running the
  // statics' destructors under it.
  (void)app::ExitWaits::wait_idle(kExitLimit);
  // The cancelled jobs end and answer while the shell can still take their answers; after
  // this no work runs, so nothing reaches the shell once it is gone.
  runtime.stop();
  app.attach_shell(nullptr);
  shell.reset();
  close_state(app, state, data_dir);
  deadline.disarm();
}

// The system's temporary folder, or /tmp when it cannot be told.
fs::path temp_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

}  // namespace

int run(const std::vector<std::string>& argv) {
  auto args = parse_args(argv);
  if (!args) {
    say(args.error());
    std::cerr << usage_text();
    return 2;
  }
  if (args->help) {
    std::cout << usage_text() << std::flush;
    return 0;
  }
  if (args->version) {
    std::cout << "Morrowvane " << mv::kVersion << "\n" << std::flush;
    return 0;
  }
  auto made = make_data_dir();
  if (!made) return start_failed(nullptr, with_shortage(made.error(), paths::data_dir()));
  const fs::path data_dir = made->path;

  // One running program per data folder: a second start shows the running one, or, when that
  // one is ending, waits for it and starts fresh.
  auto claim = claim_instance(data_dir);
  if (!claim) {
    say(with_shortage(claim.error(), data_dir));
    return 1;
  }
  if (claim->shown) {
    // The first start's own output says where it is; this one says what it was asked to do.
    if (claim->shown_as == "browser")
      std::cout << "Morrowvane is already running; it was asked to open your browser." << std::endl;
    return 0;
  }
  std::unique_ptr<Instance> instance = std::move(claim->instance);
  // What an earlier run that was killed left running ends before this run starts anything; the
  // activity entry that names it is written once the state exists.
  const std::vector<process::LeftGroup> left_running = process::end_left_children(data_dir / kChildRecord);

  // The run time, the command table and the application handle come first: the table is
  // installed before any window exists.
  app::Runtime runtime;
  // A first start's database file is written and synced beside the set-up below, not before it.
  if (auto ahead = app::make_file_ahead(data_dir)) runtime.blocking(std::move(ahead));
  auto app = std::make_shared<ShellApp>(runtime);
  auto table = std::make_shared<app::CommandTable>();
  register_all_commands(*table);

  // Every finished model call is recorded with its tokens and cost; price refreshes run as
  // tasks on the run time.
  app->states().manage(std::make_shared<ollama::StreamingState>([](app::AppState& st,
                                                                   const ollama::FinishedCall& call) {
    usage::record_model_call(st, call.source, call.model_id,
                             usage::TokenCounts{call.reported_cost, call.input, call.output}, call.cached, call.ref);
  }));
  usage::pricing::RefreshOptions refresh;
  refresh.spawn = [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); };
  app->states().manage(std::make_shared<usage::pricing::RefreshOptions>(std::move(refresh)));
  // Tool servers and skills show files and folders with the desktop's file manager.
  mcp::register_mcp_states(app->states(),
                           mcp::Opener{[](const fs::path& p) { return platform::reveal_default({p.string()}); },
                                       [](const fs::path& p) {
                                         return platform::launch_detached({"xdg-open", p.string()});
                                       }});

  // The application state exists once the setup hook has run; the window asks it on close.
  std::shared_ptr<app::AppState> state;
  shell::ShellOptions options;
  options.data_dir = data_dir;
  options.commands = [table, app](app::Invocation& inv) -> bool { return table->invoke(app, std::move(inv)); };
  // Closing the main window: hidden into the tray, or the quit question, or the program ends
  // (platform services; before the setup hook has run it ends).
  options.on_close = [app] {
    auto services = app->states().get<platform::Services>();
    return services ? services->on_main_close() : shell::CloseChoice::quit;
  };
  // What the window tells the user goes to the activity log once the state exists (it has
  // printed it to standard error already).
  options.note = [weak_app = std::weak_ptr(app)](const std::string& level, const std::string& text) {
    auto a = weak_app.lock();
    if (auto st = a ? a->states().get<app::AppState>() : nullptr) st->activity_log(level, "window", text);
  };
  if (args->port) options.port = *args->port;
  const char* no_browser = std::getenv("MORROWVANE_NO_BROWSER");
  options.open_browser = !(no_browser && std::string(no_browser) == "1");

  std::unique_ptr<shell::Shell> shell;
  if (!args->browser) {
    if (!shell::display_named()) {
      say("No display is available (DISPLAY and WAYLAND_DISPLAY are unset); starting in browser mode.");
    } else {
      auto w = shell::open_window(options);
      if (w) shell = std::move(*w);
      else say(w.error() + " Starting in browser mode.");
    }
  }
  if (!shell) {
    auto b = shell::open_browser(options);
    if (!b) {
      say(b.error());
      return 1;
    }
    shell = std::move(*b);
  }

  shell::Shell* raw_shell = shell.get();
  app->attach_shell(raw_shell);
  // In browser mode a second start has the browser open the address again, through the private
  // page (show_main), unless the browser is never opened (MORROWVANE_NO_BROWSER).
  const bool reopens_browser = !raw_shell->is_window() && options.open_browser;
  if (auto st = instance->listen([raw_shell, reopens_browser] {
        raw_shell->show_main(true);
        return std::string(reopens_browser ? "browser" : "");
      });
      !st)
    say(st.error());
  std::optional<SignalWatch> signals;
  // A quit during the set-up also stops the database's schema steps under way.
  signals.emplace([raw_shell] {
    app::stop_opening();
    raw_shell->quit(0);
  });

  auto set_up = setup(SetupInput{argv, data_dir, temp_folder(), raw_shell, &app->states(), app});
  if (!set_up && set_up.code() == ErrorCode::cancelled) {
    // Asked to quit before the start was done: what the set-up stopped is said, and the quit is
    // an ordinary one.
    say(set_up.error());
    return 0;
  }
  if (!set_up) return start_failed(raw_shell, with_shortage("setup failed: " + set_up.error(), data_dir));
  state = *set_up;
  hear_saving(*state, app, data_dir);
  if (!left_running.empty()) state->activity_log("warn", "setup", left_running_text(left_running));
  if (made->made_private) state->activity_log("warn", "setup", *made->made_private);
  // Updates: the program's own path is read now, before anything could replace it; the restart
  // ends the event loop and is carried out below, after the exit work.
  auto updater = platform::updates::update_state(*state);
  {
    platform::updates::Config uc;
    uc.program = paths::own_program();
    platform::updates::configure(*state, std::move(uc));
    std::lock_guard lk(updater->m);
    updater->quit = [raw_shell] { raw_shell->quit(0); };
    std::weak_ptr<app::AppHandle> weak_app = app;
    updater->quit_question = [weak_app] { return platform::updates::working_question(weak_app.lock()); };
    // The restart's question is the platform's one question at a time (none while another is
    // up); its yes restarts as an idle restart does. A found version reaches the tray.
    updater->ask = [weak_app, weak_up = std::weak_ptr(updater)](const std::string& title, const std::string& text,
                                                                const std::string& button) {
      auto a = weak_app.lock();
      auto services = a ? a->states().get<platform::Services>() : nullptr;
      if (!services) return;
      services->confirm_once(title, text, button, [weak_up] {
        auto up = weak_up.lock();
        if (!up) return;
        up->restart_requested.store(true);
        std::function<void()> quit;
        {
          std::lock_guard lk(up->m);
          quit = up->quit;
        }
        if (quit) quit();
      });
    };
    updater->on_version = [weak_app](std::optional<std::string> version) {
      auto a = weak_app.lock();
      if (auto services = a ? a->states().get<platform::Services>() : nullptr)
        services->set_update_version(std::move(version));
    };
  }

  const int code = shell->run();
  // From here the exit is bounded: a second signal ends the process at once (the default
  // action), no show request reaches the shell that is going, and every cancellable job
  // (streamed chats, model pulls, ...) is stopped, so the blocking pool drains at once.
  signals.reset();
  instance->stop_listening();
  bounded_exit(code, runtime, *app, shell, state, data_dir);
  if (updater->restart_requested.load()) {
    // The new program takes the instance lock again: ours is let go first.
    instance.reset();
    say(platform::updates::exec_restart(updater->config.program, argv));
    return 1;
  }
  return code;
}

}  // namespace mv::startup
