// The platform services as the program runs them: desktop notifications to a dbusmock
// notification server, the agent watch over real live runs, the close of the main window, the
// quit question and the tray's menu actions, with a window shell that records what it is asked.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "bus_mock.hpp"
#include "platform/services.hpp"
#include "evals/commands.hpp"
#include "runs/approvals.hpp"
#include "support/app_test.hpp"
#include "support/proc_scan.hpp"

namespace mv::platform {
namespace {

using testing::MockService;

// Drives one Services object with a state registry, a RecordingShell in place of the windows and
// mock servers on a private D-Bus. A test calls start(), changes live runs, settings or the
// shell's view, and reads the outcome from the calls a mock server got, the shell's log or the
// activity entries. Tests that call watch_pass() themselves know when each pass happens; those
// that call start_watch() poll with within(), because the passes then run on another thread.
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
const std::string kWatcherTemplate = (testing::source_dir() / "tests/fakes/sni_watcher.py").string();

// Windows that record what they are asked; confirm() waits for the test's answer.
class RecordingShell final : public Windows {
 public:
  void show_main(bool focus) override { log("show_main" + std::string(focus ? " focus" : "")); }
  void emit(const std::string& event, const json::Ordered& payload, const std::optional<std::string>& window) override {
    log("emit " + event + " " + json::write(payload) + " to " + window.value_or("all"));
  }
  void quit(int code) override { log("quit " + std::to_string(code)); }
  bool is_window() const override { return true; }
  WindowView main_view() const override { return view; }
  void hide_quick() override { log("hide_quick"); }
  void show_quick(Anchor a) override { log("show_quick" + place(a)); }
  void toggle_quick(Anchor a) override { log("toggle_quick" + place(a)); }
  bool confirm(const std::string& title, const std::string& message, const std::string& ok,
               const std::string& cancel) override {
    // Logged before the wait, so a test can see the question while it is still open. log() gives
    // m_ back before the lock below takes it; the mutex is not recursive.
    log("confirm " + title + " | " + message + " | " + ok + " | " + cancel);
    std::unique_lock lk(m_);
    // The wait releases m_, so calls() and answer() work meanwhile. The answer is kept, not used
    // up: one given early lets this pass at once, and a later question gets the same answer until
    // answer() is called again.
    cv_.wait(lk, [&] { return answer_.has_value(); });
    return *answer_;
  }
  void answer(bool yes) {
    {
      std::lock_guard lk(m_);
      answer_ = yes;
    }
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard lk(m_);
    calls_.clear();
  }
  // main_view() reads this without m_. The one test that writes it calls watch_pass() on its own
  // thread instead of start_watch().
  WindowView view;

 private:
  // An anchor becomes a space and "x,y", no anchor becomes nothing: {1900, 1070} makes
  // "toggle_quick 1900,1070".
  static std::string place(Anchor a) {
    return a ? " " + std::to_string(a->first) + "," + std::to_string(a->second) : "";
  }
  void log(std::string s) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(s));
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<bool> answer_;
  std::vector<std::string> calls_;
};

class ServicesTest : public testing::AppTest {
 protected:
  testing::PrivateBus private_bus;  // first: it outlives everything on it
  void SetUp() override {
    AppTest::SetUp();
    // add_run() and the tests fetch LiveRuns and FlowDecisions from this registry, so their states
    // must be in it before a test body runs.
    runs::register_states(states);
  }
  void TearDown() override {
    // Stopped while the app state is still whole. The check covers a test that never got a
    // Services or has already reset it.
    if (services) services->stop();
    AppTest::TearDown();
  }
  void start(bool tray = false) {
    Services::Options o;
    o.state = state_ptr();
    o.states = &states;
    o.windows = &shell;
    o.tray = tray;
    auto s = Services::start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error();
    services = *s;
  }
  runs::LiveRunPtr add_run(const std::string& id, const std::string& objective, const std::string& state_name,
                           const std::string& started = "2026-01-01T00:00:00Z") {
    runs::AgentConfig c;
    c.objective = objective;
    auto run = runs::new_live_run(id, c, "/tmp", nullptr);
    // Filled in before it is registered, so a watch that is already running cannot meet the run
    // without its id, objective and state.
    run->with_state([&](runs::RunState& s) {
      s.summary.id = id;
      s.summary.objective = objective;
      s.summary.state = state_name;
      s.summary.started_at = started;
    });
    runs::register_live_run(*states.get<runs::LiveRuns>(), run);
    return run;
  }
  // Writes the state directly, for tests that call watch_pass() themselves. Tests with a running
  // watch thread use push_event for a change of state.
  static void set_state(const runs::LiveRunPtr& run, const std::string& s) {
    run->with_state([&](runs::RunState& st) { st.summary.state = s; });
  }
  // Puts a waiting approval straight into the run's table without going through request_approval.
  // emplace keeps an entry that already has the id, so each new approval in a test needs an id of
  // its own.
  static void ask(const runs::LiveRunPtr& run, const std::string& id) {
    run->with_state([&](runs::RunState& st) {
      st.approvals.emplace(id, runs::WaitingApproval{"run_command", "Run npm test", "2026-01-01T00:00:01Z",
                                                     app::make_later<bool>().second});
    });
  }
  // (title, body) of each notification the server got.
  static std::vector<std::pair<std::string, std::string>> shown(const MockService& server) {
    std::vector<std::pair<std::string, std::string>> out;
    for (GVariant* args : server.calls(kNotifyPath, "Notify")) {
      // Counted from zero, the arguments of Notify are the application name, the id to replace,
      // the icon, the summary and the body.
      out.emplace_back(testing::arg_text(args, 3), testing::arg_text(args, 4));
      // calls() hands over a reference with each entry, which is dropped here once both texts have
      // been copied out.
      g_variant_unref(args);
    }
    return out;
  }
  // Polls every 10 ms. The condition is tested before the clock, so it runs at least once, and
  // false means that it failed at the last look.
  static bool within(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  app::StateRegistry states;
  RecordingShell shell;
  // Services gets plain pointers to states and shell. Declared after them, this is released before
  // they are destroyed; keep that order.
  std::shared_ptr<Services> services;
};

using Shown = std::vector<std::pair<std::string, std::string>>;

// The watch sleeps until the work it reads changes: each module's change wakes it at once, and
// with no change it makes no pass at all (counted, not timed).
TEST_F(ServicesTest, TheWatchPassesOnEachChangeOfItsSourcesAndNeverWhenNothingChanges) {
  MV_NEEDS_TEST_BUS();
  // Must come before the lookup of EvalRunnerState below, and before start(), which is handed the
  // same registry.
  evals::register_eval_states(states);
  start();
  auto live = states.get<runs::LiveRuns>();
  auto decisions = states.get<runs::FlowDecisions>();
  auto evals = states.get<evals::runner::EvalRunnerState>();
  auto run = add_run("r1", "Fix login", "running");
  services->start_watch();
  // The watch makes its first pass without any change. Waiting for it gives the count a known
  // start, with r1 already present.
  ASSERT_TRUE(within([&] { return services->watch_passes() == 1; }, std::chrono::milliseconds(2500)));
  // Nothing changes during these three seconds, so a watch that also woke on a shorter timer would
  // show up as a higher count.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(services->watch_passes(), 1u) << "a run working without change wakes nothing";

  // Held outside the table so that the Later of the asked approval outlives its own step and is
  // still there when the next step answers it.
  std::optional<app::Later<bool>> asked;
  struct Case {
    const char* change;
    std::function<void()> make;
  };
  // The steps run in order and build on each other: r2 is registered, finished and then erased,
  // the approval and the flow decision are asked before they are answered, and slot e1 is claimed
  // before it is released.
  const Case cases[] = {
      {"a run registered", [&] { add_run("r2", "Second", "running"); }},
      {"a run's state", [&] { runs::push_event(*live->find("r2"), runs::event::Status{"done"}); }},
      {"an approval asked", [&] { asked = runs::request_approval(run, "run_command", json::Value::object(), "npm test"); }},
      {"an approval answered",
       [&] {
         // The asking step does not give out the approval's id, so it is read back here; exactly
         // one may be pending.
         auto pending = runs::pending_for_run(*run);
         ASSERT_EQ(pending.size(), 1u);
         ASSERT_TRUE(runs::answer_agent(*run, *pending[0].approval_id, true).ok());
       }},
      {"a run removed", [&] { live->erase("r2"); }},
      {"a flow decision asked",
       [&] {
         decisions->with([](auto& t) {
           t.emplace(runs::FlowDecisions::Key{"flow1", "gate"},
                     runs::PendingDecision{"flow1", "gate", "gate", "Deploy", "Ship it?", "", "2026-01-01T00:00:02Z",
                                           app::make_later<bool>().second});
         });
       }},
      {"a flow decision answered", [&] { ASSERT_TRUE(runs::answer_flow_node(*decisions, "flow1", "gate", true).ok()); }},
      {"an eval started", [&] { ASSERT_TRUE(evals::runner::claim_slot(*evals, "e1", CancelToken())); }},
      {"an eval ended", [&] { evals::runner::release_slot(*evals, "e1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Read before the change, so that a pass made while make() is still running counts too. The
    // test asks for more passes, not for exactly one, as a step may raise several changes.
    const std::size_t before = services->watch_passes();
    c.make();
    EXPECT_TRUE(within([&] { return services->watch_passes() > before; }, std::chrono::milliseconds(1000)));
  }
  // Reading everything, as each pass does, raises nothing.
  const std::size_t settled = services->watch_passes();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // If a pass raised a change itself, it would wake the next one and the count would go on
  // climbing during the sleep.
  EXPECT_EQ(services->watch_passes(), settled);
}

TEST_F(ServicesTest, NotificationsCarryTheTextAsWrittenWhateverTheServerRenders) {
  MV_NEEDS_TEST_BUS();
  {
    // The block ends this server before the next one takes the same name. Services stays the same
    // across both, so whether it escapes has to follow the server now on the bus, not the one it
    // met first.
    MockService server("notification_daemon", kNotifications);  // with body-markup
    start();
    services->notify_desktop("A <b> & c", "Fix <login> & go");
    // Only the body can carry markup, so only the body is escaped; the title goes out as it was
    // given.
    EXPECT_EQ(shown(server), (Shown{{"A <b> & c", "Fix &lt;login&gt; &amp; go"}}));
  }
  // Without body-markup among the capabilities the server shows the body literally, and an escaped
  // "<" would appear as "&lt;".
  MockService plain("notification_daemon", kNotifications, R"({"capabilities": "body"})");
  services->notify_desktop("T", "Fix <login> & go");
  EXPECT_EQ(shown(plain), (Shown{{"T", "Fix <login> & go"}}));
}

TEST_F(ServicesTest, WithoutANotificationServerTheFailureIsAnActivityEntry) {
  MV_NEEDS_TEST_BUS();
  start();
  // Nothing owns the notification name on the private bus. The entry is read straight after the
  // call, so the failure must be logged before notify_desktop returns.
  services->notify_desktop("Title", "Body");
  const auto entries = activity_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().level, "warn");
  EXPECT_EQ(entries.back().source, "background");
  EXPECT_TRUE(entries.back().text.starts_with("Could not show a notification: ")) << entries.back().text;
}

// Takes a thread named mv-dbus in this process as the sign that the bus is open.
bool has_bus_thread() {
  const auto names = testing::thread_names(::getpid());
  return std::find(names.begin(), names.end(), "mv-dbus") != names.end();
}

// Without a tray the bus is opened by the first notification, not by the start.
TEST_F(ServicesTest, WithoutATrayTheFirstNotificationOpensTheBus) {
  MV_NEEDS_TEST_BUS();
  MockService server("notification_daemon", kNotifications);
  start();
  EXPECT_FALSE(has_bus_thread());
  services->notify_desktop("T", "B");
  EXPECT_TRUE(has_bus_thread());
  services->notify_desktop("T2", "B2");
  EXPECT_EQ(shown(server), (Shown{{"T", "B"}, {"T2", "B2"}}));
  // The first notification has to open the bus and still get through, so it may not leave a
  // failure entry behind.
  for (const auto& e : activity_entries()) EXPECT_FALSE(e.text.starts_with(kNotifyFailed)) << e.text;
}

// No bus to reach, with a tray (opened at start) or without (at the first notification): the
// start succeeds and each notification fails with the reason as its activity entry.
TEST_F(ServicesTest, WithoutASessionBusNotificationsFailAndTheProgramRunsOn) {
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch() / "no-bus").string()).c_str(), 1);
    start(tray);
    EXPECT_FALSE(services->tray_shown());
    // The second round shows that a failed open leaves later notifications with the same full
    // reason, not a different or missing one.
    for (int i = 0; i < 2; ++i) {
      services->notify_desktop("Title", "Body");
      const auto entries = activity_entries();
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().text.rfind("Could not show a notification: The session bus could not be reached: ", 0), 0u)
          << entries.back().text;
    }
    EXPECT_FALSE(has_bus_thread());
    // Each round needs a Services of its own, because the moment of the first open depends on the
    // tray option it was started with.
    services->stop();
    services.reset();
  }
}

// A bus that takes the connection and never answers: stop() ends the first open under way (the
// watch thread's notification) at once instead of waiting for GDBus's time-out.
TEST_F(ServicesTest, StopCutsShortAFirstOpenThatGetsNoAnswer) {
  const std::string path = (scratch() / "mute-bus").string();
  std::filesystem::create_directories(scratch());
  const int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of addr{} stays behind the path as its end.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever accepts. The backlog alone lets connect() succeed on a Unix stream socket, so the
  // client gets in and then waits for a reply that does not come.
  ASSERT_EQ(::listen(mute, 4), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  start();
  // notify_desktop blocks in the open, so it needs its own thread while this one calls stop(). The
  // pause below gives it time to get there.
  std::thread asker([&] { services->notify_desktop("Title", "Body"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = std::chrono::steady_clock::now();
  services->stop();
  asker.join();
  // Measured after the join, so the limit covers both stop() and the return of the notification it
  // cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));
  const auto entries = activity_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.back().text.starts_with(kNotifyFailed)) << entries.back().text;
  ::close(mute);
}

TEST_F(ServicesTest, TheWatchNotifiesEndsAndNewApprovalsOnce) {
  MV_NEEDS_TEST_BUS();
  MockService server("notification_daemon", kNotifications);
  start();
  auto one = add_run("r1", "Fix login", "running", "2026-01-01T00:00:00Z");
  auto two = add_run("r2", "Second", "running", "2026-01-01T00:00:01Z");
  auto three = add_run("r3", "Third", "running", "2026-01-01T00:00:02Z");
  ask(one, "old");
  services->watch_pass();  // what was there at start is no news
  services->watch_pass();
  EXPECT_TRUE(shown(server).empty());

  set_state(two, "done");
  // A stopped run gives no notice: of the three changes made here, only the end of r2 and the new
  // approval reach the server.
  set_state(three, "stopped");
  ask(one, "new");
  services->watch_pass();
  EXPECT_EQ(shown(server), (Shown{{"An agent finished", "Open Morrowvane to see it."},
                                  {"An agent needs an approval", "Open Morrowvane to see it."}}));
  services->watch_pass();
  EXPECT_EQ(shown(server).size(), 2u) << "each change once";

  // With names on, the label and the summary; a flow gate is named by its source.
  put_setting("background_show_names", true);
  server.clear_calls(kNotifyPath);
  ask(one, "third");
  states.get<runs::FlowDecisions>()->with([](auto& t) {
    runs::PendingDecision d{"flow1", "gate", "gate", "Deploy", "Ship it?", "", "2026-01-01T00:00:02Z",
                            app::make_later<bool>().second};
    t.emplace(std::pair<std::string, std::string>{"flow1", "gate"}, std::move(d));
  });
  services->watch_pass();
  // "old" and "new" are still waiting in r1, so the exact match also shows that neither is
  // announced again when names are switched on.
  EXPECT_EQ(shown(server), (Shown{{"An agent needs an approval", "Fix login: Run npm test"},
                                  {"A flow needs an approval", "Flow \u00b7 Deploy: Ship it?"}}));
}

TEST_F(ServicesTest, NothingIsShownWhileTheMainWindowHasTheFocusOrNotifyIsOff) {
  MV_NEEDS_TEST_BUS();
  MockService server("notification_daemon", kNotifications);
  start();
  auto run = add_run("r1", "Fix login", "running");
  services->watch_pass();
  shell.view = {true, false, true};  // visible, not minimized, focused
  set_state(run, "done");
  // This pass takes note of the end although it shows nothing, which is why the pass after the
  // focus is gone has no news.
  services->watch_pass();
  shell.view = {};
  services->watch_pass();
  EXPECT_TRUE(shown(server).empty()) << "a notice dropped while in view is not shown later";

  shell.view = {true, true, true};  // minimized counts as out of view
  // The run goes back to running and a pass records that, so that "failed" is a fresh change and
  // not one end state after another.
  set_state(run, "running");
  services->watch_pass();
  set_state(run, "failed");
  services->watch_pass();
  EXPECT_EQ(shown(server), (Shown{{"An agent failed", "Open Morrowvane to see it."}}));

  put_setting("background_notify", false);
  set_state(run, "running");
  services->watch_pass();
  set_state(run, "done");
  services->watch_pass();
  // Still only the notice of the failed run: the switch is read while running, without a new
  // start().
  EXPECT_EQ(shown(server).size(), 1u);
}

TEST_F(ServicesTest, TheWatchThreadNotifiesOnAChangeAndEndsAtOnceOnStop) {
  MV_NEEDS_TEST_BUS();
  MockService server("notification_daemon", kNotifications);
  start();
  auto run = add_run("r1", "Fix login", "running");
  services->start_watch();
  ASSERT_TRUE(within([&] { return services->watch_passes() == 1; }, std::chrono::milliseconds(2500)));  // primed
  runs::push_event(*run, runs::event::Status{"done"});
  EXPECT_TRUE(within([&] { return shown(server).size() == 1; }, std::chrono::milliseconds(2500)));
  const auto asked = std::chrono::steady_clock::now();
  // TearDown calls stop() once more, so stopping twice has to work.
  services->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));
}

TEST_F(ServicesTest, ClosingHidesWithOneHintThenQuitsOrAsksWithoutATray) {
  MV_NEEDS_TEST_BUS();
  MockService server("notification_daemon", kNotifications);
  // Plays the desktop's tray host. The tray counts as shown only while this name is there, and the
  // icon appears some time after start(), hence the polling.
  MockService watcher(kWatcherTemplate, "org.kde.StatusNotifierWatcher");
  start(true);
  ASSERT_TRUE(within([&] { return services->tray_shown(); }, std::chrono::seconds(5)));
  EXPECT_EQ(services->on_main_close(), CloseChoice::hide);
  EXPECT_EQ(services->on_main_close(), CloseChoice::hide);
  EXPECT_TRUE(within([&] { return !shown(server).empty(); }, std::chrono::seconds(3)));
  // Leaves time for a second hint to arrive, so that the comparison below would catch one from the
  // second close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shown(server),
            (Shown{{"Morrowvane is still running", "Morrowvane is still running in the tray. Quit from there."}}));

  put_setting("background_keep_running", false);
  EXPECT_EQ(services->on_main_close(), CloseChoice::quit) << "nothing works: the program ends";
  watcher.stop();
  ASSERT_TRUE(within([&] { return !services->tray_shown(); }, std::chrono::seconds(5)));
  put_setting("background_keep_running", true);
  EXPECT_EQ(services->on_main_close(), CloseChoice::quit) << "no tray to come back through";
  add_run("r1", "Fix login", "running");
  // With a run working and no tray, the close returns at once and the question is asked on another
  // thread, as confirm() blocks until it is answered. That is why the log is polled.
  EXPECT_EQ(services->on_main_close(), CloseChoice::stay);
  EXPECT_TRUE(within([&] { return shell.calls().size() >= 3; }, std::chrono::seconds(2)));
  const auto calls = shell.calls();
  EXPECT_EQ(calls.back(), "confirm Quit Morrowvane? | 1 agent is working. Quit and stop it? (It can resume next "
                          "launch.) | Quit and stop | Keep working");
  // Lets the waiting confirm() return, so that no thread is left in the shell when the fixture is
  // taken down; "no" keeps the program running.
  shell.answer(false);
}

TEST_F(ServicesTest, TwoQuitsShowOneQuestionAndAYesQuits) {
  start();
  services->quit_confirm();
  // Read without polling: when nothing works, quit_confirm() quits before it returns.
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"quit 0"}) << "nothing works: no question";
  shell.clear();
  add_run("r1", "Fix login", "running");
  services->quit_confirm();
  services->quit_confirm();
  ASSERT_TRUE(within([&] { return shell.calls().size() == 3; }, std::chrono::seconds(2)));
  // A second question would arrive late and from another thread, so the count is checked again
  // after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto calls = shell.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "show_main focus");
  EXPECT_EQ(calls[1], "hide_quick");
  EXPECT_TRUE(calls[2].starts_with("confirm Quit Morrowvane?"));
  shell.answer(true);
  EXPECT_TRUE(within([&] { return shell.calls().back() == "quit 0"; }, std::chrono::seconds(2)));
}

TEST_F(ServicesTest, MenuItemsAndTheIconClick) {
  start();
  struct Case {
    const char* id;
    std::vector<std::string> calls;
  } cases[] = {
      {"open", {"show_main focus", "hide_quick"}},
      {"quick", {"show_quick"}},
      {"more", {"show_main focus", "emit platform://navigate \"/agents\" to main", "hide_quick"}},
      {"approvals", {"show_main focus", "emit platform://navigate \"/agents\" to main", "hide_quick"}},
      {"run:abc:1", {"show_main focus", "emit platform://navigate \"/agents?id=abc:1\" to main", "hide_quick"}},
      {"updates",
       {"show_main focus", "emit platform://navigate \"/settings\" to main", "hide_quick",
        "emit platform://check-updates null to main"}},
      {"working", {}},
  };
  for (const auto& c : cases) {
    shell.clear();
    // Only the first colon of "run:abc:1" separates, so the id keeps its own and becomes "abc:1".
    // An item without an action, such as "working", must leave the log empty.
    services->tray_menu_event(c.id);
    EXPECT_EQ(shell.calls(), c.calls) << c.id;
  }
  shell.clear();
  services->tray_activate(std::pair{1900, 1070});
  // A click without a known position still toggles the quick window, only without an anchor.
  services->tray_activate(std::nullopt);
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"toggle_quick 1900,1070", "toggle_quick"}));
}

}  // namespace
}  // namespace mv::platform
