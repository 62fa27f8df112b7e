/*
 * Ties the tray, notifications, windows, quit question and agent watch together around one session
 * bus. Work state flows from the live runs and the database through watch_pass into the tray
 * record and the notices; events from the tray and the main window flow the other way, into window
 * calls and the quit question. Separate locks guard the bus, the tray record and the dialog
 * thread, and the tray is refreshed after the record's lock is released. Shutdown cancels before
 * it joins, and drops the tray before the bus it was made on.
 */
#include "platform/services.hpp"

#include <pthread.h>

#include "platform/dbus.hpp"
#include "platform/notify.hpp"
#include "runs/approvals.hpp"
#include "runs/store.hpp"

namespace mv::platform {

namespace {
constexpr const char* kNoBus = "no session bus is running";
}

Result<std::shared_ptr<Services>> Services::start(Options options) {
  std::shared_ptr<Services> s(new Services(std::move(options)));
  if (s->o_.states) {
    s->live_ = s->o_.states->get<runs::LiveRuns>();
    s->decisions_ = s->o_.states->get<runs::FlowDecisions>();
    s->evals_ = s->o_.states->get<evals::runner::EvalRunnerState>();
    s->work_changed_ = app::work_signal(*s->o_.states);
  }
  // The tray is there from the start; browser mode opens the bus when it first notifies.
  if (s->o_.tray && s->bus()) {
    // The services own the tray, so a strong pointer in its handlers would keep both alive for
    // good. With a weak one, an event that comes too late finds nothing and is dropped.
    std::weak_ptr<Services> weak = s;
    TrayHandlers h;
    h.menu = [weak](const std::string& id) {
      if (auto me = weak.lock()) me->tray_menu_event(id);
    };
    h.activate = [weak](Windows::Anchor at) {
      if (auto me = weak.lock()) me->tray_activate(at);
    };
    auto tray = Tray::create(*s->bus_, std::move(h), s->o_.icon);
    // Returning here releases the last pointer to the services, and the destructor's stop() closes
    // the bus again.
    if (!tray) return std::move(tray).take_error();
    s->tray_ = std::move(*tray);
  }
  return s;
}

Services::Services(Options options) : o_(std::move(options)) {}

Services::~Services() { stop(); }

void Services::stop() {
  // A second caller waits here until the first has finished, so everything is down when any call
  // returns. The cancel comes before the lock because bus() holds that lock while it opens; the
  // other way round, stop() would sit out the whole open.
  std::call_once(stopped_, [this] {
    watch_stop_.cancel();  // an open under way ends now, and no later one starts
    {
      std::lock_guard lk(bus_m_);
      if (bus_) bus_->cancel_calls();  // a notification under way does not hold the watch
    }
    if (watch_.joinable()) watch_.join();
    // The window's loop has ended, so an open question has been answered "no".
    {
      std::lock_guard lk(dialog_m_);
      if (dialog_.joinable()) dialog_.join();
    }
    // The tray was created on the bus, so it goes while the bus is still open.
    tray_.reset();
    // Closed outside the lock: what the bus thread still runs may ask for the bus.
    std::unique_ptr<SessionBus> bus;
    {
      std::lock_guard lk(bus_m_);
      bus = std::move(bus_);
    }
    bus.reset();
  });
}

// The pointer is borrowed and good until stop() closes the bus. The first call opens it; later
// calls get the same bus or the stored error.
SessionBus* Services::bus(std::string* why) {
  std::lock_guard lk(bus_m_);
  if (!bus_ && !bus_error_) {
    // After stop() has taken the bus away, bus_ is null with no error stored, which looks like a
    // first call; this test keeps a late asker from opening a new one.
    if (watch_stop_.cancelled()) {
      if (why) *why = kNoBus;
      return nullptr;
    }
    auto opened = SessionBus::open(watch_stop_);
    if (opened) bus_ = std::move(*opened);
    else bus_error_ = opened.error();
  }
  if (!bus_ && why) *why = bus_error_ ? *bus_error_ : kNoBus;
  return bus_.get();
}

std::shared_ptr<Services> services(app::StateRegistry& states) { return states.get<Services>(); }

void Services::notify_desktop(const std::string& title, const std::string& body) {
  std::string why;
  SessionBus* bus = this->bus(&why);
  // A missing bus and a refused notification both end as a failed Status, so one line below logs
  // either. Without an app state the failure is dropped.
  Status shown = bus ? notify_on_bus(*bus, title, body) : Status(fail(ErrorCode::unavailable, why));
  if (!shown && o_.state) o_.state->activity_log("warn", "background", kNotifyFailed + shown.error());
}

void Services::main_window_show(const std::optional<std::string>& route) {
  Windows* sh = o_.windows;
  if (!sh) return;
  // The route is sent even when the main view is not a window to raise.
  if (sh->is_window()) sh->show_main(true);
  if (route) sh->emit("platform://navigate", *route, std::string("main"));
  sh->hide_quick();
}

void Services::quick_window_show(Windows::Anchor anchor) {
  if (o_.windows) o_.windows->show_quick(anchor);
}

void Services::quick_window_hide() {
  if (o_.windows) o_.windows->hide_quick();
}

// A source that is absent counts as zero, so with neither live runs nor state nothing seems to be
// working.
std::pair<std::size_t, std::size_t> Services::working_counts() {
  std::size_t runs = 0, other = 0;
  if (live_) runs = working_runs(*live_).size();
  if (o_.state) other = other_work_count(*o_.state, evals_.get());
  return {runs, other};
}

void Services::quit_confirm() {
  Windows* sh = o_.windows;
  if (!sh) return;
  const auto [runs, other] = working_counts();
  const auto text = quit_prompt_text(runs, other);
  if (!text) {
    sh->quit(0);
    return;
  }
  (void)confirm_once(kQuitTitle, *text, kQuitButton, [sh] { sh->quit(0); });
}

bool Services::confirm_once(std::string title, std::string message, std::string ok, std::function<void()> on_yes) {
  Windows* sh = o_.windows;
  if (!sh) return false;
  // The exchange tests and claims in one step, so of two callers at the same moment one gets the
  // question and the other gets false.
  if (confirm_dialog_open_.exchange(true)) return false;  // a question is already up
  main_window_show(std::nullopt);
  std::lock_guard lk(dialog_m_);
  if (dialog_.joinable()) dialog_.join();  // the last question's thread, already answered
  dialog_ = std::thread([this, sh, title = std::move(title), message = std::move(message), ok = std::move(ok),
                         on_yes = std::move(on_yes)] {
    pthread_setname_np(pthread_self(), "mv-quit-dialog");
    const bool yes = sh->confirm(title, message, ok, kKeepWorking);
    // Cleared before on_yes runs, so a new question may be asked meanwhile; its join then waits
    // for on_yes to return. on_yes runs on this thread and must not call confirm_once or stop()
    // directly, as both join it.
    confirm_dialog_open_ = false;
    if (yes && on_yes) on_yes();
  });
  return true;
}

CloseChoice Services::on_main_close() {
  if (!o_.state) return CloseChoice::quit;
  const auto [runs, other] = working_counts();
  switch (main_close_action(*o_.state, tray_shown(), runs, other)) {
    case CloseAction::hide: return CloseChoice::hide;
    case CloseAction::hide_hint:
      // With a bus, the hint is posted to the bus's thread. Without one, the direct call fails
      // without another open and leaves its activity entry.
      if (SessionBus* bus = this->bus()) {
        // The window's thread does not wait for the notification server.
        std::weak_ptr<Services> weak = weak_from_this();
        bus->post([weak] {
          if (auto me = weak.lock()) me->notify_desktop(kHintTitle, kHintBody);
        });
      } else {
        notify_desktop(kHintTitle, kHintBody);
      }
      return CloseChoice::hide;
    case CloseAction::quit: return CloseChoice::quit;
    // The window stays whatever the answer; a yes quits from the dialog's thread. quit_confirm
    // counts again, so if the work has ended in between it quits without asking.
    case CloseAction::ask: quit_confirm(); return CloseChoice::stay;
  }
  return CloseChoice::quit;
}

bool Services::tray_shown() const { return tray_ && tray_->shown(); }

void Services::refresh_tray(const TrayRecord& record) {
  if (tray_) tray_->refresh(record);
}

void Services::set_update_version(std::optional<std::string> version) {
  TrayRecord copy;
  {
    // Copied under the lock and shown after it, so the watch is not held up by the tray. The other
    // fields keep what the last pass put there.
    std::lock_guard lk(record_m_);
    record_.update_version = std::move(version);
    copy = record_;
  }
  refresh_tray(copy);
}

// Maps a menu id to its action; for example "run:42" opens "/agents?id=42". Unknown ids do
// nothing.
void Services::tray_menu_event(const std::string& id) {
  if (id == "open") {
    main_window_show(std::nullopt);
  } else if (id == "quick") {
    quick_window_show(std::nullopt);
  } else if (id == "more" || id == "approvals") {
    main_window_show("/agents");
  } else if (id.starts_with("run:")) {
    main_window_show("/agents?id=" + id.substr(4));
  } else if (id == "updates") {
    main_window_show("/settings");
    if (o_.windows) o_.windows->emit("platform://check-updates", nullptr, std::string("main"));
  } else if (id == "quit") {
    quit_confirm();
  }
}

void Services::tray_activate(Windows::Anchor at) {
  if (o_.windows) o_.windows->toggle_quick(at);
}

// Gathers the approvals, working runs and other work, updates the tray, then turns the changes
// since the last pass into notices. It uses memory_ without a lock, so two passes must not
// overlap.
void Services::watch_pass() {
  if (!o_.state) return;
  app::AppState& st = *o_.state;
  const auto& live = live_;
  std::vector<runs::PendingApproval> approvals;
  if (live_ && decisions_) approvals = runs::pending_list(*live_, *decisions_);
  std::vector<WorkingRun> working = live_ ? working_runs(*live_) : std::vector<WorkingRun>{};
  const std::size_t other = other_work_count(st, evals_.get());

  // The tray is rebuilt only when what it shows changed.
  if (tray_) {
    std::optional<TrayRecord> changed;
    {
      std::lock_guard lk(record_m_);
      // Approvals are compared by number alone: one answered while another arrives leaves the tray
      // as it is.
      if (record_.approvals != approvals.size() || record_.runs != working || record_.other_work != other) {
        record_.approvals = approvals.size();
        record_.runs = working;
        record_.other_work = other;
        changed = record_;
      }
    }
    if (changed) refresh_tray(*changed);
  }

  // The lookup gives a run's current state, from the live runs first and from the database for a
  // run no longer there; a run in neither gives nothing. The step comes before the settings are
  // read, so the memory keeps up even while notices are switched off.
  auto notices = memory_.step(approvals, working, [&](const std::string& id) -> std::optional<std::string> {
    if (live) {
      if (auto run = live->find(id)) return run->with_state([](runs::RunState& s) { return s.summary.state; });
    }
    auto stored = st.db.with([&](app::Connection& db) { return runs::run_store::load_run(db, id); });
    if (!stored) return std::nullopt;
    return stored->second.state;
  });
  if (notices.empty()) return;
  const BackgroundFlags flags = background_flags(st);
  bool notify = flags.notify;
  if (notify && o_.windows) {
    const auto view = o_.windows->main_view();
    // All three have to hold: a visible window behind another one has no focus, so the notice is
    // still shown.
    if (view.visible && !view.minimized && view.focused) notify = false;
  }
  if (!notify) return;
  for (const auto& n : notices) {
    const auto [title, body] = notice_text(n, flags.show_names);
    notify_desktop(title, body);
  }
}

// Call at most once, since assigning over a running thread ends the program. The thread uses
// `this` directly, which holds because stop() joins it before the members go.
void Services::start_watch() {
  watch_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "mv-agent-watch");
    // The count is taken before each pass, so a change made during a pass brings another.
    std::uint64_t seen = work_changed_.count();
    do {
      watch_pass();
      ++watch_passes_;
    } while (work_changed_.wait(seen, watch_stop_));
  });
}

}  // namespace mv::platform
