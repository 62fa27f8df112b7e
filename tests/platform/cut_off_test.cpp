// Runs cut off by the last quit: which stored runs the banner lists (clock injected), the
// dismissal, resuming them all with the rest queued behind the working ones, the automatic
// resume after start-up, and the resume threads ending on the program's exit.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "platform/commands.hpp"
#include "platform/cut_off.hpp"
#include "runs/interrupted.hpp"
#include "runs/store.hpp"
#include "support/app_test.hpp"

namespace mv::platform::cut_off {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Every age and expected timestamp counts back from this one instant, which the fixture's clock
// returns, so limits such as exactly 24 hours can be tested without drift.
const time::Nanos kNow = time::parse_rfc3339("2026-12-20T12:00:00+00:00").value();

// RFC 3339 text of the moment that far before kNow: at(1min) is 11:59 that day. A negative
// duration gives a later moment, so at(-30min) is 12:30.
std::string at(std::chrono::nanoseconds before_now) { return time::format_rfc3339(kNow - before_now); }

// The fixture swaps the clock, the waits, the resume call and the count of working runs for its
// own through svc_. The lambdas capture this and may be called from the resume threads while a
// test body runs, so what they share with the test sits behind m_.
class CutOffTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_platform_commands(t); }

  void SetUp() override {
    AppTest::SetUp();
    svc_.now = [] { return kNow; };
    svc_.auto_wait = 50ms;
    svc_.queue_pause = 20ms;
    // The attempt is recorded before the refusal is looked up, so resumed() lists refused runs
    // too. A run that starts gets the id "new-" plus the old one, and that is the form
    // working_ids_ has to use.
    svc_.resume = [this](const std::string& id) -> Result<std::string> {
      std::lock_guard lk(m_);
      resumed_.push_back(id);
      if (auto it = refuse_.find(id); it != refuse_.end()) return fail(it->second);
      return "new-" + id;
    };
    // Counts only those of the ids asked about that the test has put in working_ids_. With that
    // set left empty nothing ever seems to work, and the queue is not held back.
    svc_.working = [this](const std::set<std::string>& ids) {
      std::lock_guard lk(m_);
      std::size_t n = 0;
      for (const auto& id : ids) n += working_ids_.count(id);
      return n;
    };
    // Tests that change the clock or a wait in svc_ afterwards call configure again. Changes to
    // refuse_ and working_ids_ need no such call, since the lambdas read them through this.
    configure(state(), svc_);
  }
  void TearDown() override {
    // Comes before the base teardown because a resume thread could otherwise still call the
    // lambdas above while the state and this fixture are being taken apart.
    on_exit(state(), 2s);
    AppTest::TearDown();
  }

  // A stored run in `state` with events at the given times (a real event each), then the two
  // marks the start-up repair appends when `marks`.
  void put_run(const std::string& id, const std::string& started_at, const std::vector<std::string>& event_times,
               bool marks = true, const std::string& run_state = runs::kInterrupted,
               runs::AccessMode access = runs::AccessMode::auto_, std::optional<std::string> resumed_into = {}) {
    runs::AgentConfig c;
    c.project_path = "/p/" + id;
    c.objective = "do " + id;
    c.access = access;
    runs::AgentSessionSummary s;
    s.id = id;
    s.objective = c.objective;
    s.project_path = c.project_path;
    s.access = access;
    s.state = run_state;
    s.started_at = started_at;
    s.resumed_into = resumed_into;
    // ASSERT_TRUE inside these lambdas returns only from the lambda it stands in, so a failed
    // write marks the test as failed but the test body goes on.
    state().db.with([&](app::Connection& db) {
      ASSERT_TRUE(runs::run_store::apply(db, runs::UpsertRun{c, s}).ok());
      // Events are numbered from 0 in the order they are added. One event time plus the two marks
      // uses 0, 1 and 2, so a test that appends more to such a run starts at 3.
      std::int64_t seq = 0;
      auto add = [&](const std::string& t, runs::AgentEvent ev) {
        ASSERT_TRUE(runs::run_store::apply(db, runs::AppendEvent{id, t, std::move(ev), seq++, s}).ok());
      };
      for (const auto& t : event_times) add(t, runs::event::AssistantText{"working"});
      if (marks) {
        // Both marks carry 11:59, later than the activity in nearly every test. A listing that
        // simply took the last event would therefore show the wrong time and order.
        add(at(1min), runs::event::Note{runs::kInterruptedNote});
        add(at(1min), runs::event::Status{runs::kInterrupted});
      }
    });
  }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& r : cut_off_runs(state())) out.push_back(r.id);
    return out;
  }

  // Returns a copy made under the lock, as the queue thread may be appending at the same moment.
  std::vector<std::string> resumed() {
    std::lock_guard lk(m_);
    return resumed_;
  }

  Services svc_;
  std::mutex m_;
  std::vector<std::string> resumed_;
  std::map<std::string, std::string> refuse_;
  std::set<std::string> working_ids_;
};

TEST_F(CutOffTest, ListsRecentInterruptedRunsByTheirLastActivityNewestFirst) {
  // The start 48 hours ago does not matter here: the last real event, one minute inside the day,
  // decides.
  put_run("in-window", at(48h), {at(30h), at(23h + 59min)});
  put_run("too-old", at(48h), {at(24h + 1min)});  // closed a minute ago, idle for a day
  // With no events at all the start time, two hours ago, stands in for the last activity.
  put_run("no-events", at(2h), {}, false);
  put_run("marks-only", at(3h), {});
  put_run("finished", at(1h), {at(1h)}, false, runs::kDone);
  // Still interrupted, but resumed_into is set, so the run is left out.
  put_run("resumed", at(1h), {at(1h)}, true, runs::kInterrupted, runs::AccessMode::ask, "later");
  put_run("ask", at(5h), {at(10min)}, true, runs::kInterrupted, runs::AccessMode::ask);
  put_run("edge", at(30h), {at(24h)});  // exactly the limit is listed

  auto list = cut_off_runs(state());
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.id);
  // The ages behind this order are 10 minutes, 2 hours, 3 hours, 23 h 59 min and 24 hours.
  EXPECT_THAT(ids, ElementsAre("ask", "no-events", "marks-only", "in-window", "edge"));
  EXPECT_EQ(list[0].access, "ask");
  EXPECT_EQ(list[0].cut_off_at, at(10min));  // the marks after it are passed over
  EXPECT_EQ(list[2].cut_off_at, at(3h));     // every event a mark: the start time
  EXPECT_EQ(list[3].objective, "do in-window");
  EXPECT_EQ(list[3].project_path, "/p/in-window");

  auto answer = driver().ok("background_cut_off");
  EXPECT_EQ(answer["runs"].size(), 5u);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(answer["runs"][0].dump(),
            R"({"id":"ask","objective":"do ask","project_path":"/p/ask","access":"ask","cut_off_at":")" + at(10min) +
                "\"}");
  EXPECT_FALSE(answer["pending"].get<bool>());
}

// Runs cut off at the same moment: the newest run first, then by id, whatever the table's order;
// a run cut off by several start-ups in a row (marks after marks) keeps its last real activity.
TEST_F(CutOffTest, RunsCutOffTogetherAreListedNewestRunFirstThenById) {
  // All three were last active an hour ago. The start times put the two from 3 hours ago first,
  // the ids then put a-new before c-new, and the insertion order matches neither.
  put_run("b-old", at(5h), {at(1h)});
  put_run("c-new", at(3h), {at(1h)});
  put_run("a-new", at(3h), {at(1h)});
  put_run("twice", at(6h), {at(2h)});
  state().db.with([&](app::Connection& db) {
    auto summary = runs::run_store::load_run(db, "twice");
    ASSERT_TRUE(summary);
    // put_run used 0 to 2 for this run, so 3 to 6 add note, status, note, status, as two more
    // start-ups would.
    for (std::int64_t seq = 3; seq < 7; ++seq) {
      runs::AgentEvent mark = seq % 2 ? runs::AgentEvent(runs::event::Note{runs::kInterruptedNote})
                                      : runs::AgentEvent(runs::event::Status{runs::kInterrupted});
      ASSERT_TRUE(runs::run_store::apply(db, runs::AppendEvent{"twice", at(30min), mark, seq, summary->second}).ok());
    }
  });
  auto list = cut_off_runs(state());
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.id);
  EXPECT_THAT(ids, ElementsAre("a-new", "c-new", "b-old", "twice"));
  EXPECT_EQ(list[3].cut_off_at, at(2h));
}

TEST_F(CutOffTest, DismissingHidesRunsWhoseLastActivityCameBefore) {
  put_run("before", at(5h), {at(2h)});
  driver().ok("background_dismiss_cut_off");
  EXPECT_EQ(state().settings_get("background_banner_dismissed_at")->get<std::string>(), "2026-12-20T12:00:00+00:00");
  EXPECT_TRUE(listed_ids().empty());
  // A later activity than the dismissal is listed again; an unreadable setting counts as none.
  svc_.now = [] { return kNow + 1h; };
  configure(state(), svc_);
  // The clock now stands at 13:00 and this activity at 12:30, after the dismissal at 12:00. The
  // other run's activity at 10:00 stays hidden.
  put_run("after", at(5h), {at(-30min)});
  EXPECT_THAT(listed_ids(), ElementsAre("after"));
  put_setting("background_banner_dismissed_at", json::Value("yesterday"));
  EXPECT_THAT(listed_ids(), ElementsAre("after", "before"));
}

TEST_F(CutOffTest, ResumeAllStartsThreeAndQueuesTheRestBehindTheWorkingOnes) {
  // run-0 was active 1 hour ago and run-5 6 hours ago, so the newest-first order is the order of
  // the numbers.
  for (int i = 0; i < 6; ++i) put_run("run-" + std::to_string(i) + "-long-id", at(6h), {at(std::chrono::hours(i + 1))});
  refuse_["run-1-long-id"] = "This run was already resumed.";
  refuse_["run-2-long-id"] = "The project folder is gone.";
  // Of the first batch one starts, one was resumed already (in neither list), one fails.
  auto r = driver().ok("background_resume_all");
  // The first three are tried within the call and the other three are queued. A failure is named
  // by the first eight characters of the run's id, here "run-2-lo".
  EXPECT_EQ(r.dump(), R"({"resumed":["new-run-0-long-id"],"failed":["run-2-lo: The project folder is gone."],"queued":3})");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (resumed().size() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(resumed(), ElementsAre("run-0-long-id", "run-1-long-id", "run-2-long-id", "run-3-long-id",
                                     "run-4-long-id", "run-5-long-id"));
}

TEST_F(CutOffTest, QueuedResumesWaitWhileThreeWorkAndEndOnTheExitToken) {
  for (int i = 0; i < 5; ++i) put_run("r" + std::to_string(i), at(6h), {at(std::chrono::hours(i + 1))});
  {
    std::lock_guard lk(m_);
    working_ids_ = {"new-r0", "new-r1", "new-r2"};
  }
  refuse_["r3"] = "Resume refused.";
  auto r = driver().ok("background_resume_all");
  EXPECT_EQ(r["queued"].get<int>(), 2);
  // Several times the 20 ms queue pause, so a queue that did not wait would have tried the fourth
  // run by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(resumed().size(), 3u);  // the fourth waits while three of this call's runs work
  {
    std::lock_guard lk(m_);
    // Two working runs leave one place free, which lets the queue go on.
    working_ids_ = {"new-r0", "new-r1"};
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (resumed().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(resumed().size(), 4u);
  // r3 failed in the queue: logged; r3's failure did not add a started run, so r4 starts too.
  while (resumed().size() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  bool logged = false;
  for (const auto& e : activity_entries())
    logged = logged || (e.level == "warn" && e.source == "background" && e.text == "Queued resume failed: r3: Resume refused.");
  EXPECT_TRUE(logged);
}

TEST_F(CutOffTest, ExitMidQueueEndsTheThreadAndLeavesTheRestCutOff) {
  for (int i = 0; i < 5; ++i) put_run("r" + std::to_string(i), at(6h), {at(std::chrono::hours(i + 1))});
  {
    std::lock_guard lk(m_);
    working_ids_ = {"new-r0", "new-r1", "new-r2"};
  }
  svc_.queue_pause = 10s;  // the wait itself must end on the token
  configure(state(), svc_);
  EXPECT_EQ(driver().ok("background_resume_all")["queued"].get<int>(), 2);
  const auto t0 = std::chrono::steady_clock::now();
  on_exit(state(), 2s);
  // The pause is 10 s and on_exit is given 2 s, so returning within 1 s shows the wait was
  // interrupted and neither time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  {
    std::lock_guard lk(cut_off_state(state())->m);
    // No resume thread is left. The count belongs to the shared state and is read under that
    // state's own mutex, not the fixture's.
    EXPECT_EQ(cut_off_state(state())->active, 0u);
  }
  EXPECT_EQ(resumed().size(), 3u);
}

TEST_F(CutOffTest, AutomaticResumeTakesTheNewestTwoNotAskingAndRemembersTheNewRuns) {
  put_run("old", at(6h), {at(3h)});
  put_run("mid", at(6h), {at(2h)});
  put_run("new", at(6h), {at(1h)});
  put_run("asks", at(6h), {at(10min)}, true, runs::kInterrupted, runs::AccessMode::ask);
  put_run("done-before", at(6h), {at(20min)});
  // A run remembered here is passed over, although at 20 minutes it is newer than the two that get
  // resumed.
  put_setting_text("background_auto_resumed", R"(["done-before"])");
  // Longer than the fixture's 50 ms, to leave time to ask for the banner while the resume is still
  // pending.
  svc_.auto_wait = 300ms;
  configure(state(), svc_);
  start_auto_resume(state_ptr());
  auto pending = driver().ok("background_cut_off");
  // While the automatic resume is pending the answer lists no runs, though several are cut off.
  EXPECT_EQ(pending.dump(), R"({"runs":[],"pending":true})");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cut_off_state(state())->auto_resume_pending.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_THAT(resumed(), ElementsAre("new", "mid"));
  // The new ids are added to those already stored. If such a run is itself cut off later, it is
  // then not resumed automatically again.
  EXPECT_EQ(auto_resumed_ids_read(state()), (std::set<std::string>{"done-before", "new-new", "new-mid"}));
  const auto entries = activity_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().text, "Resumed 2 run(s) cut off by the last quit; 0 could not be resumed; 1 left for you.");
  EXPECT_EQ(driver().ok("background_cut_off")["pending"].get<bool>(), false);
}

TEST_F(CutOffTest, AutomaticResumeLeavesAskRunsForTheUser) {
  put_run("a1", at(6h), {at(1h)}, true, runs::kInterrupted, runs::AccessMode::ask);
  put_run("a2", at(6h), {at(2h)}, true, runs::kInterrupted, runs::AccessMode::ask);
  start_auto_resume(state_ptr());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The checks below rely on the log line being written before the pending flag goes false.
  while (cut_off_state(state())->auto_resume_pending.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(resumed().empty());
  EXPECT_EQ(activity_entries().back().text, "2 run(s) cut off by the last quit were left for you.");
}

TEST_F(CutOffTest, AutomaticResumeWaitingItsSecondsEndsOnTheExitToken) {
  put_run("a", at(6h), {at(1h)});
  // This run would be resumed once the wait was over, so an empty resumed() at the end shows that
  // the exit came first. The pending flag must be cleared on that path too.
  svc_.auto_wait = 30s;
  configure(state(), svc_);
  start_auto_resume(state_ptr());
  const auto t0 = std::chrono::steady_clock::now();
  on_exit(state(), 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(cut_off_state(state())->auto_resume_pending.load());
  EXPECT_TRUE(resumed().empty());
}

}  // namespace
}  // namespace mv::platform::cut_off
