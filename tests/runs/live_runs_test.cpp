/*
 * Exercises runs held in memory, the approvals they wait on and the count of holders per busy
 * folder. The plain tests build a run by hand, push events into it and compare its snapshot with
 * the operations handed to a recording store. The fixture tests send commands through a driver and
 * read the run's row back from the database, so one approval is seen in the queue, in the events
 * and in storage. Stopping a run is the thread through many of them: it must reach tokens, pending
 * approvals and the folder check without leaving callbacks behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "base/unicode.hpp"
#include "runs/busy_guard.hpp"
#include "runs/internal/live_runs.hpp"

namespace mv::runs::testing {
namespace {

// A run whose store records the operations instead of applying them.
struct RecordedRun {
  LiveRunPtr run;
  // Shared with the store callback, which keeps its own reference, so recording stays valid for as
  // long as the run holds that callback.
  std::shared_ptr<std::vector<RunStoreOp>> ops = std::make_shared<std::vector<RunStoreOp>>();
  explicit RecordedRun(const std::string& root = "/w/p", std::optional<Continuation> cont = std::nullopt)
      : run(new_live_run("r", test_config(root), root, nullptr)) {
    // Attaching already sends operations: an upsert of the run first, then one checkpoint save for
    // each checkpoint in the continuation. The tests therefore find the upsert at index 0 and
    // count their own events from there.
    attach_store(*run, [ops = ops](RunStoreOp op) { ops->push_back(std::move(op)); }, cont);
  }
};

// The summary follows the events as they are pushed: each tool call adds one to the count and
// replaces the last action with the tool name and its short text, while the step count is taken
// from Done, here 7.
TEST(LiveRunTest, SummaryUpkeep) {
  RecordedRun r;
  push_event(*r.run, tool_call("1", "read_file", {{"path", "a"}}, "a"));
  push_event(*r.run, tool_call("2", "run_command", {{"command", "ls"}}, "ls -la"));
  push_event(*r.run, event::Done{"d", 7});
  auto s = run_snapshot(*r.run).summary;
  EXPECT_EQ(s.tool_calls, 2u);
  EXPECT_EQ(s.last_action, "run_command ls -la");
  EXPECT_EQ(s.steps, 7u);
  // Each AppendEvent carries its seq and the summary right after that event.
  ASSERT_EQ(r.ops->size(), 4u);
  EXPECT_TRUE(std::holds_alternative<UpsertRun>((*r.ops)[0]));
  for (std::int64_t i = 0; i < 3; ++i) {
    // The upsert from attaching sits at index 0, so the event with seq i is at i + 1. The third
    // event is Done, which leaves the count at 2.
    const auto& op = std::get<AppendEvent>((*r.ops)[static_cast<std::size_t>(i) + 1]);
    EXPECT_EQ(op.seq, i);
    EXPECT_EQ(op.summary.tool_calls, i == 0 ? 1u : 2u);
  }
  // The counters stop at their maximum instead of wrapping.
  r.run->with_state([](RunState& st) { st.summary.tool_calls = UINT32_MAX; });
  push_event(*r.run, tool_call("3", "x", nullptr));
  EXPECT_EQ(run_snapshot(*r.run).summary.tool_calls, UINT32_MAX);
}

// Written ranges reported out of order, or after a gap: the run lets go of events only as far as
// the written seqs run on from its first held one, and only once they are at least half of what
// it holds (each event is moved about once); new events keep their seqs.
TEST(LiveRunTest, WrittenEventsLeaveTheRunOnlyWithoutAGap) {
  RecordedRun r;
  const auto push = [&](int from, int to) {
    for (int i = from; i < to; ++i) push_event(*r.run, event::Note{std::to_string(i)});
  };
  // Gives the first held seq and the joined note texts, so "3:34" means that events 3 and 4 are
  // held and 0 to 2 have been let go.
  const auto held = [&] {
    return r.run->with_state([](RunState& st) {
      std::string texts;
      for (const auto& e : st.events) texts += e.event.as<event::Note>()->text;
      return std::to_string(st.first_seq) + ":" + texts;
    });
  };
  // The written range is half open, first to end - 1, and held is the expected text after the
  // step.
  struct Step {
    int push_to;  // events 0..push_to-1 pushed before the step
    std::int64_t first, end;
    const char* held;
  };
  int pushed = 0;
  // Traced: 4 alone leaves a gap before it, so nothing goes. 0-2 then makes three of five, and
  // they leave. 3 closes the gap to the remembered 4, so both go. With 5 to 8 held, 5 alone is one
  // of four and stays; adding 6 and 7 makes three of four. The late report of 2-3 lies before the
  // first held seq and changes nothing.
  for (const Step& s : {Step{5, 4, 5, "0:01234"}, Step{5, 0, 3, "3:34"}, Step{5, 3, 4, "5:"},
                        Step{9, 5, 6, "5:5678"}, Step{9, 6, 8, "8:8"}, Step{9, 2, 4, "8:8"}}) {
    push(pushed, s.push_to);
    pushed = s.push_to;
    forget_stored(*r.run, s.first, s.end);
    EXPECT_EQ(held(), s.held) << s.first << "-" << s.end;
  }
  push_event(*r.run, event::Note{"9"});
  // Only one event was held before this push, yet the new one gets seq 9: numbering runs on from
  // the first held seq plus the number held, not from the size of the list.
  EXPECT_EQ(std::get<AppendEvent>(r.ops->back()).seq, 9);
  EXPECT_EQ(held(), "8:89");
}

TEST(LiveRunTest, StoreAttachmentAndContinuation) {
  auto bare = new_live_run("x", test_config(), "/w/p", nullptr);
  push_event(*bare, event::Note{"no store yet"});  // dropped by the store, kept by the run
  EXPECT_EQ(run_snapshot(*bare).events.size(), 1u);

  // Both checkpoints are for the same file. Each is saved to the store, but the changed files name
  // a.rs just once.
  Continuation cont{"earlier", {Checkpoint{"a.rs", "/w/p/a.rs", std::string("1"), false, {}},
                                Checkpoint{"a.rs", "/w/p/a.rs", std::string("2"), false, {}}}};
  RecordedRun r("/w/p", cont);
  ASSERT_EQ(r.ops->size(), 3u);
  EXPECT_EQ(std::get<UpsertRun>((*r.ops)[0]).summary.resumed_from, "earlier");
  EXPECT_EQ(std::get<UpsertRun>((*r.ops)[0]).summary.state, "running");
  EXPECT_EQ(std::get<UpsertRun>((*r.ops)[0]).summary.stage, "planned");
  EXPECT_TRUE(std::holds_alternative<SaveCheckpoint>((*r.ops)[1]));
  EXPECT_TRUE(std::holds_alternative<SaveCheckpoint>((*r.ops)[2]));
  EXPECT_EQ(run_snapshot(*r.run).changed_files, std::vector<std::string>{"a.rs"});
  // A second set is refused and returns false, so a run cannot be switched to another store after
  // operations have gone to the first.
  EXPECT_FALSE(r.run->store.set([](RunStoreOp) {}));  // set once
}

// Registering a second run under the same id replaces the first. The use count of 1 shows that the
// registry dropped its reference to the old run and that only the local pointer is left.
TEST(LiveRunTest, RegistryReplacesAndLooksUp) {
  LiveRuns reg;
  auto a = new_live_run("same", test_config(), "/w/p", nullptr);
  auto b = new_live_run("same", test_config(), "/w/q", nullptr);
  register_live_run(reg, a);
  register_live_run(reg, b);
  EXPECT_EQ(live_run_get(reg, "same")->get(), b.get());
  EXPECT_EQ(a.use_count(), 1);
  auto missing = live_run_get(reg, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No agent session with id nope.");
  EXPECT_EQ(missing.code(), ErrorCode::not_found);
}

TEST(LiveRunTest, FolderHasActiveRunUntilTheTaskFinishes) {
  LiveRuns reg;
  auto run = new_live_run("r", test_config("/w/p"), "/w/p/app", nullptr);
  register_live_run(reg, run);
  push_event(*run, event::Status{"waiting_approval"});
  // The run works in /w/p/app. A folder above it, the folder itself and one inside it count as in
  // use, while /w/p/application shares only the leading text and must not match: the comparison is
  // by path part, not by string prefix.
  const struct {
    const char* folder;
    bool active;
  } cases[] = {{"/w/p", true}, {"/w/p/app", true}, {"/w/p/app/src", true}, {"/w/p/application", false}, {"/w/q", false}};
  for (const auto& c : cases) EXPECT_EQ(folder_has_active_run(reg, c.folder), c.active) << c.folder;
  // Stopped, but the worker has not ended: the folder stays in use, the page sees "stopped".
  stop_live_run(*run);
  EXPECT_EQ(run_snapshot(*run).summary.state, "stopped");
  EXPECT_TRUE(folder_has_active_run(reg, "/w/p"));
  // The finished flag, not the state in the summary, frees the folder. Here it is set by hand in
  // place of a worker that ends.
  run->finished.store(true);
  for (const auto& c : cases) EXPECT_FALSE(folder_has_active_run(reg, c.folder)) << c.folder;
}

TEST(LiveRunTest, FolderIsCanonicalisedBeforeComparing) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("mv-runs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "real" / "sub");
  // Creating a symlink throws when the name is already taken, so a link left by an earlier run
  // with the same process id goes first.
  std::filesystem::remove(dir / "link");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  LiveRuns reg;
  // Registered under the canonical path, because the temp folder may itself be reached through a
  // symlink. The lookups below then go through the link and with a trailing slash, and match only
  // if the folder asked about is resolved first.
  register_live_run(reg, new_live_run("r", test_config(), (std::filesystem::canonical(dir / "real")).string(), nullptr));
  EXPECT_TRUE(folder_has_active_run(reg, (dir / "link" / "sub").string()));
  EXPECT_TRUE(folder_has_active_run(reg, (dir / "link").string() + "/"));
  std::filesystem::remove_all(dir);
}

// The run's stop reaches a piece of work's token only while its forwarder lives, whether the
// stop comes during the work or came before it, and a finished forwarder leaves nothing behind.
TEST(LiveRunTest, StopForwarderCancelsTheTokenOnlyWhileItLives) {
  // Each case fixes when the stop comes relative to the forwarder's life, and whether the token
  // should end up cancelled.
  struct Case {
    const char* what;
    bool stopped_before;
    bool forwarder_gone_first;
    bool token_cancelled;
  };
  const Case cases[] = {
      {"stopped while working", false, false, true},
      {"already stopped", true, false, true},
      {"stopped after the work", false, true, false},
  };
  for (const auto& c : cases) {
    auto run = new_live_run("s", test_config(), "/w/p", nullptr);
    if (c.stopped_before) stop_live_run(*run);
    CancelToken token;
    {
      // The inner block ends the forwarder's life before the checks. In the already stopped case
      // nothing calls stop in here, so the constructor itself has to pass the earlier stop on.
      StopForwarder forward(*run, token);
      if (!c.forwarder_gone_first && !c.stopped_before) stop_live_run(*run);
    }
    if (c.forwarder_gone_first) {
      // Zero callbacks shows that the destructor unregistered the forwarder. Otherwise the stop on
      // the next line would call into something that no longer exists.
      EXPECT_EQ(run->stop.callbacks(), 0u) << c.what;
      stop_live_run(*run);
    }
    EXPECT_TRUE(run->stop.cancelled()) << c.what;
    EXPECT_EQ(token.cancelled(), c.token_cancelled) << c.what;
  }
}

// A stop from another thread wakes a wait on the forwarded token at once, with no polling.
TEST(LiveRunTest, StopFromAnotherThreadWakesAForwardedWait) {
  auto run = new_live_run("s", test_config(), "/w/p", nullptr);
  CancelToken token;
  StopForwarder forward(*run, token);
  std::thread stopper([&] { stop_live_run(*run); });
  // The stop may land before or during the wait, and both must return true. The long limit makes a
  // missed wake-up show as a false result and not as a pass after a short delay.
  EXPECT_TRUE(token.wait_for(std::chrono::minutes(5)));
  stopper.join();
}

// ---- approvals ------------------------------------------------------------------------------------

// Waits for a Later<bool>.
bool wait_answer(const app::Later<bool>& later) {
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  // An error counts as "no", just like a denial, so callers see only whether the action was
  // allowed.
  later.then([p](Result<bool> r) { p->set_value(r.ok() && *r); });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

// Turns the events into short strings, the type plus the state or the answer, so a test can
// compare a whole sequence at once.
std::vector<std::string> event_lines(LiveRun& run) {
  std::vector<std::string> out;
  for (const auto& e : run_snapshot(run).events) {
    std::string line = e.event.type();
    if (auto* s = e.event.as<event::Status>()) line += " " + s->state;
    if (auto* a = e.event.as<event::ApprovalResolved>()) line += a->allowed ? " true" : " false";
    out.push_back(line);
  }
  return out;
}

TEST_F(RunsTest, ApprovalsThroughTheQueueAndByRun) {
  auto run = inline_run("r1");
  register_live_run(*live, run);
  EXPECT_EQ(json::write(driver().ok("approvals_list", "{}")), "[]");

  // The first line of the preview becomes the summary in the queue, and the full text stays in the
  // detail.
  auto answer = request_approval(run, "write_file", {{"path", "a"}}, "--- a\n+++ b\nmore lines");
  auto list = driver().ok("approvals_list", "{}");
  ASSERT_EQ(list.size(), 1u);
  const auto& entry = list[0];
  EXPECT_EQ(entry["kind"], "agent");
  EXPECT_EQ(entry["source"], "Agent \u00b7 Fix the build");
  EXPECT_EQ(entry["tool"], "write_file");
  EXPECT_EQ(entry["summary"], "--- a");
  EXPECT_EQ(entry["detail"], "--- a\n+++ b\nmore lines");
  EXPECT_EQ(entry["session_id"], "r1");
  EXPECT_TRUE(entry["run_id"].is_null());
  EXPECT_EQ(run_snapshot(*run).summary.state, "waiting_approval");
  // The row is read straight after the request with no wait, so this test depends on the run's
  // store operations being applied by the time the call returns.
  EXPECT_EQ(one("SELECT state FROM agent_runs WHERE id = 'r1'"), "waiting_approval");

  const std::string id = entry["id"].get<std::string>();
  const std::string args = R"({"id":")" + id + R"(","allow":true})";
  EXPECT_TRUE(driver().ok("approvals_resolve", args).is_null());
  EXPECT_TRUE(wait_answer(answer));
  // The second answer is refused on both routes, each with its own message: the queue says it was
  // already answered, the run says nothing is pending under that id.
  EXPECT_EQ(driver().err("approvals_resolve", args), "That approval was already answered.");
  EXPECT_EQ(answer_agent(*run, id, true).error(), "No pending approval with that id (it may already be resolved).");
  EXPECT_EQ(event_lines(*run), (std::vector<std::string>{"approval_request", "status waiting_approval",
                                                         "approval_resolved true", "status running"}));
  EXPECT_EQ(one("SELECT state FROM agent_runs WHERE id = 'r1'"), "running");

  // By run, denied.
  // A waiter whose own token fires gives up with "no"; the question stays until it is answered.
  auto third = request_approval(run, "run_command", {{"command", "ls"}}, "ls");
  CancelToken give_up;
  // The thread is detached and may outlive this scope, so it takes the token by copy. Copies share
  // one cancelled state, which is why cancelling the copy ends the wait on the original.
  std::thread([give_up] { give_up.cancel(); }).detach();
  EXPECT_FALSE(await_approval(third, &give_up));
  ASSERT_EQ(pending_for_run(*run).size(), 1u);
  ASSERT_TRUE(answer_agent(*run, *pending_for_run(*run)[0].approval_id, true).ok());
  // Each answered approval adds four events: request, waiting, resolved, running. The first takes
  // 0 to 3, so this one's answer is at 6 and the next one's at 10.
  EXPECT_EQ(event_lines(*run)[6], "approval_resolved true");

  auto second = request_approval(run, "run_command", {{"command", "rm x"}}, "rm x");
  const auto pending = pending_for_run(*run);
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(answer_agent(*run, *pending[0].approval_id, false).ok());
  EXPECT_FALSE(wait_answer(second));
  EXPECT_EQ(answer_agent(*run, *pending[0].approval_id, false).error(),
            "No pending approval with that id (it may already be resolved).");
  EXPECT_EQ(event_lines(*run).back(), "status running");
  EXPECT_EQ(event_lines(*run)[10], "approval_resolved false");
}

TEST(AwaitApproval, ManyAnswersLeaveNoCallbackOnTheRunsToken) {
  CancelToken stop;
  for (int i = 0; i < 200; ++i) {
    auto [later, promise] = app::make_later<bool>();
    // The answer may come before or after the wait begins, and the many rounds give both orders a
    // chance. Each wait must take its callback off the shared token again, or the count below
    // would grow with the rounds.
    std::thread([p = std::move(promise), i]() mutable { p.resolve(i % 2 == 0); }).detach();
    EXPECT_EQ(await_approval(later, &stop), i % 2 == 0);
  }
  EXPECT_EQ(stop.callbacks(), 0u);
  // The token still wakes a waiter after all those answers.
  auto [waiting, unanswered] = app::make_later<bool>();
  std::thread([stop] { stop.cancel(); }).detach();
  EXPECT_FALSE(await_approval(waiting, &stop));
}

// Stopping answers the pending approval with "no" before the stopped status is recorded, and no
// "running" status comes between them, as it would after an ordinary answer.
TEST_F(RunsTest, StopWhileWaitingAnswersNoAndRecordsStopped) {
  auto run = inline_run("r1");
  register_live_run(*live, run);
  auto answer = request_approval(run, "run_command", {{"command", "make"}}, "make");
  stop_live_run(*run);
  EXPECT_FALSE(wait_answer(answer));
  EXPECT_EQ(event_lines(*run), (std::vector<std::string>{"approval_request", "status waiting_approval",
                                                         "approval_resolved false", "status stopped"}));
  EXPECT_EQ(one("SELECT state FROM agent_runs WHERE id = 'r1'"), "stopped");
  EXPECT_TRUE(pending_list(*live, *decisions).empty());
  // A request on a stopped run is refused at once, without events.
  EXPECT_FALSE(await_approval(request_approval(run, "x", nullptr, "p")));
  EXPECT_FALSE(wait_answer(request_approval(run, "x", nullptr, "p")));
  EXPECT_EQ(event_lines(*run).size(), 4u);
}

TEST_F(RunsTest, QueueMergesFlowDecisionsInTimeOrder) {
  auto run = new_live_run("r1", config(), "/w/p", nullptr);
  register_live_run(*live, run);
  auto [gate_later, gate_promise] = app::make_later<bool>();
  auto [shell_later, shell_promise] = app::make_later<bool>();
  decisions->with([&](auto& t) {
    // The shell step is one second older than the gate, and the gate shares its time with both
    // agent approvals below, so the list tests the order by time as well as the order among
    // equals.
    t.emplace(FlowDecisions::Key{"flow", "gate1"},
              PendingDecision{"flow", "gate1", "gate", "Review step", "note", "text", "2020-01-01T00:00:02+00:00", gate_promise});
    t.emplace(FlowDecisions::Key{"flow", "sh"},
              PendingDecision{"flow", "sh", "shell", "Build", "make", "make all", "2020-01-01T00:00:01+00:00", shell_promise});
  });
  run->with_state([](RunState& st) {
    st.approvals.emplace("b-id", WaitingApproval{"t", "p", "2020-01-01T00:00:02+00:00", app::make_later<bool>().second});
    st.approvals.emplace("a-id", WaitingApproval{"t", std::string(200, 'x') + "\nsecond", "2020-01-01T00:00:02+00:00",
                                                 app::make_later<bool>().second});
  });
  auto list = driver().ok("approvals_list", "{}");
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"].get<std::string>() + "/" + e["kind"].get<std::string>() + "/" + e["tool"].get<std::string>());
  // The oldest comes first. The three at second 02 follow as a-id, b-id, flow:gate1, although b-id
  // was put in before a-id. Flow entries get the id run:node, which the resolve call below uses.
  EXPECT_EQ(ids, (std::vector<std::string>{"flow:sh/shell/shell", "a-id/agent/t", "b-id/agent/t", "flow:gate1/gate/human gate"}));
  // The 200 characters are cut to 160 plus one ellipsis, and the second line is dropped. The count
  // is in characters, not bytes.
  EXPECT_EQ(unicode::count(list[1]["summary"].get<std::string>()), 161u);
  EXPECT_EQ(list[0]["source"], "Flow \u00b7 Build");
  EXPECT_EQ(list[0]["run_id"], "flow");
  EXPECT_TRUE(list[0]["session_id"].is_null());

  EXPECT_TRUE(driver().ok("approvals_resolve", R"({"id":"flow:gate1","allow":true})").is_null());
  EXPECT_TRUE(wait_answer(gate_later));
  EXPECT_EQ(answer_flow_node(*decisions, "flow", "gate1", true).error(),
            "Nothing is waiting on that node (it may already be resolved).");
  // A queue entry whose run has gone.
  live->erase("r1");
  // Built by hand to stand for a list read earlier. The first entry names a session that is no
  // longer registered, the second names a flow but leaves its last field empty, so resolve must
  // return an error for each.
  std::vector<PendingApproval> stale = {PendingApproval{"a-id", "agent", "", "", "", "", "", "r1", "a-id", {}, {}},
                                        PendingApproval{"half", "gate", "", "", "", "", "", {}, {}, "flow", {}}};
  EXPECT_EQ(resolve(stale, "a-id", true, *live, *decisions).error(), "No agent session with id r1.");
  EXPECT_EQ(resolve(stale, "half", true, *live, *decisions).error(),
            "That approval is missing its session or run, so it cannot be answered from the queue.");
  (void)shell_later;
}

TEST(ApprovalTextTest, ShortenLine) {
  const std::string seventy(70, 'o');
  // The limit counts characters, and the ellipsis comes on top of it: 71 characters with a limit
  // of 70 give 70 plus the ellipsis, while exactly 70 stay as they are. Only the first line is
  // kept, trimmed, and two-byte letters are not split.
  const struct {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {seventy, 70, seventy},
      {seventy + "p", 70, seventy + "\u2026"},
      {"  first line \r\nsecond", 70, "first line"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_line(c.in, c.n), c.out) << c.in;
}

// ---- busy guard -----------------------------------------------------------------------------------

TEST(BusyGuardTest, CountsHoldersPerCanonicalFolder) {
  auto reg = std::make_shared<BusyFolders>();
  auto dir = std::filesystem::temp_directory_path() / ("mv-busy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto canon = std::filesystem::canonical(dir);
  {
    auto a = acquire_busy(reg, dir.string());
    {
      // The trailing slash leads to the same canonical folder, so the second holder raises the
      // same count to 2 and its end brings it back to 1.
      auto b = acquire_busy(reg, dir.string() + "/");
      EXPECT_EQ(reg->count(canon), 2u);
    }
    EXPECT_EQ(reg->count(canon), 1u);
    // Moving hands over the hold without changing the count. The moved-from guard must not release
    // as well, and the folder is free only once the block ends.
    auto moved = std::move(a);
    EXPECT_TRUE(reg->is_busy(canon));
  }
  EXPECT_FALSE(reg->is_busy(canon));
  {
    // A folder that does not exist cannot be resolved on disk, so it is held under the path as
    // given and released under that same path.
    auto ghost = acquire_busy(reg, "/no/such/folder");
    EXPECT_TRUE(reg->is_busy("/no/such/folder"));
  }
  EXPECT_FALSE(reg->is_busy("/no/such/folder"));
  // A holder that fails on its way releases too.
  try {
    auto g = acquire_busy(reg, dir.string());
    throw std::runtime_error("tool failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(reg->is_busy(canon));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mv::runs::testing
