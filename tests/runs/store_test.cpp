/*
 * Tests the path of a run's events, summaries and checkpoints into the database tables and back
 * out through the loaders, the run list and the paged reader. Some tests apply single store
 * operations, others push events to a run and look at the rows that result. The middle part
 * replaces the pool with executors that delay, reorder or hold tasks, to show that operations keep
 * their order, that a failing one undoes only itself and that the queue stays bounded. SQL
 * triggers that abort chosen rows stand for write failures. The later tests follow the repair of
 * cut-off runs, the single failure report, and runs whose events lie partly in the tables and
 * partly in memory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <SQLiteCpp/Statement.h>

#include "fixture.hpp"
#include "support/command_driver.hpp"
#include "runs/interrupted.hpp"
#include "runs/sessions.hpp"
#include "runs/internal/sessions.hpp"
#include "runs/internal/store.hpp"

namespace mv::runs::testing {
namespace {

using namespace std::chrono_literals;

// The start time is an argument because both the pruning of old runs and the order of the run list
// depend on it.
AgentSessionSummary summary_of(const std::string& id, const std::string& started, const std::string& state = "running") {
  AgentSessionSummary s;
  s.id = id;
  s.objective = "o";
  s.model = "m";
  s.project_path = "/w/p";
  s.state = state;
  s.started_at = started;
  s.stage = "planned";
  return s;
}

// The status that follows "done" is dropped without using up a seq, so the eight pushes give seqs
// 0 to 6 and the late note gets 6. A note is still accepted after the end; only the state is
// final.
TEST_F(RunsTest, PushedEventsAreStoredInOrderWithTheSummary) {
  std::vector<std::string> heard;
  auto run = inline_run("r1", "/w/p", [&](const AgentEvent& e) { heard.push_back(e.type()); });
  push_event(*run, event::Status{"running"});
  push_event(*run, tool_call("c1", "Edit", {{"file_path", "/w/p/src/a.rs"}}));
  push_event(*run, tool_call("c2", "run_command", {{"command", "cargo test"}}));
  push_event(*run, tool_result("c2", true));
  push_event(*run, event::Done{"all good", 7});
  push_event(*run, event::Status{"done"});
  push_event(*run, event::Status{"running"});  // after a final state: dropped everywhere
  push_event(*run, event::Note{"after the end"});

  EXPECT_EQ(column("SELECT seq FROM agent_events WHERE run_id = 'r1' ORDER BY seq"),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(one("SELECT json_extract(event, '$.type') FROM agent_events WHERE seq = 6"), "note");
  EXPECT_EQ(one("SELECT state FROM agent_runs WHERE id = 'r1'"), "done");
  EXPECT_EQ(one("SELECT last_seq FROM agent_runs WHERE id = 'r1'"), "6");
  // The run edited a file, then ran cargo test with a good result, which takes the stage to
  // verified.
  EXPECT_EQ(one("SELECT json_extract(summary, '$.stage') FROM agent_runs"), "verified");
  EXPECT_EQ(one("SELECT json_extract(summary, '$.steps') FROM agent_runs"), "7");
  EXPECT_EQ(one("SELECT json_extract(summary, '$.tool_calls') FROM agent_runs"), "2");
  // Taken from the latest tool call; the result, done, status and note events after it leave it
  // alone.
  EXPECT_EQ(one("SELECT json_extract(summary, '$.last_action') FROM agent_runs"), "run_command s");
  EXPECT_EQ(heard, (std::vector<std::string>{"status", "tool_call", "tool_call", "tool_result", "done", "status", "note"}));

  auto session = get_session(state(), *live, "r1");  // not registered: read back from the tables
  ASSERT_TRUE(session);
  EXPECT_EQ(session->events.size(), 7u);
  EXPECT_EQ(session->summary.state, "done");
  EXPECT_EQ(session->meter.stage, "verified");
  // The session built from the tables and the one built from memory must give the same JSON, so a
  // field added to one path has to be added to the other.
  EXPECT_EQ(json::write(session->to_json()), json::write(run_snapshot(*run).to_json()));
}

// One run more than the limit of 200 is stored, and the surplus has to go from all three tables.
// Each run has one event and one checkpoint, so each table ends with 200 rows.
TEST_F(RunsTest, StoreKeepsTheNewest200RunsWithTheirEventsAndCheckpoints) {
  char started[64];
  for (int i = 0; i < 201; ++i) {
    // Minutes and seconds are padded to two digits, so the order of the texts is the order of the
    // times; run200 starts at 00:03:20.
    std::snprintf(started, sizeof started, "2027-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    const std::string id = "run" + std::to_string(i);
    ASSERT_TRUE(apply(UpsertRun{config(), summary_of(id, started)}).ok());
    ASSERT_TRUE(apply(AppendEvent{id, started, event::Note{"n"}, 0, summary_of(id, started)}).ok());
    ASSERT_TRUE(apply(SaveCheckpoint{id, Checkpoint{"a", "/w/p/a", std::string("x"), false, {}}}).ok());
  }
  // run0 lost everything at run200's upsert (which came before run200's own event and checkpoint).
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_runs"), "200");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_runs WHERE id = 'run0'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_events WHERE run_id = 'run0'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_checkpoints WHERE run_id = 'run0'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_events"), "200");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_checkpoints"), "200");
  // Equal times: the lower rowid counts as older.
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("twin", "2027-01-01T00:00:01+00:00")}).ok());
  // With run0 gone, run1 holds the oldest time, 00:00:01, and twin has the same one. twin makes
  // 201 runs again, and of the two equal times run1 goes because it was inserted first.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_runs WHERE id IN ('run1', 'twin')"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_runs WHERE id = 'twin'"), "1");
}

TEST_F(RunsTest, ApplyEdgeCases) {
  const std::string t = "2027-01-01T00:00:00+00:00";
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("r", t)}).ok());
  // The steps number marks which summary ended up in the row.
  auto with_steps = [&](std::uint32_t steps) {
    auto s = summary_of("r", t);
    s.steps = steps;
    return s;
  };
  // An older summary never replaces a newer one; both events are kept.
  ASSERT_TRUE(apply(AppendEvent{"r", t, event::Note{"five"}, 5, with_steps(5)}).ok());
  // Seq 4 arrives after seq 5. Its event row is added, but the summary that came with it is older
  // than the stored one, so steps stays 5.
  ASSERT_TRUE(apply(AppendEvent{"r", t, event::Note{"four"}, 4, with_steps(4)}).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_events WHERE run_id = 'r'"), "2");
  EXPECT_EQ(one("SELECT json_extract(summary, '$.steps') FROM agent_runs"), "5");
  // An upsert resets last_seq, so the same seq updates the summary again.
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("r", t)}).ok());
  // -1 lies below the first seq, 0, so the first event after an upsert always counts as newer.
  EXPECT_EQ(one("SELECT last_seq FROM agent_runs"), "-1");
  ASSERT_TRUE(apply(AppendEvent{"r", t, event::Note{"five"}, 5, with_steps(9)}).ok());
  // Without the reset seq 5 would not be newer than the stored 5, and steps would have stayed at
  // the upsert's value.
  EXPECT_EQ(one("SELECT json_extract(summary, '$.steps') FROM agent_runs"), "9");
  // An event of a run without a row is stored; nothing else changes.
  ASSERT_TRUE(apply(AppendEvent{"ghost", t, event::Note{"n"}, 0, summary_of("ghost", t)}).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_runs"), "1");

  // The stored copy of tool arguments is cut; the event itself is not.
  AgentEvent call = tool_call("c", "Write", {{"content", std::string(10000, 'x')}});
  ASSERT_TRUE(apply(AppendEvent{"r", t, call, 6, with_steps(9)}).ok());
  // 4096 kept characters and a mark of 12 make 4108; length() counts characters of a text, not
  // bytes.
  EXPECT_EQ(one("SELECT length(json_extract(event, '$.args.content')) FROM agent_events WHERE seq = 6"), "4108");
  EXPECT_EQ(call.as<event::ToolCall>()->args["content"].get<std::string>().size(), 10000u);
  AgentEvent result = event::ToolResult{"c", true, "s", std::string(10000, 'y')};
  ASSERT_TRUE(apply(AppendEvent{"r", t, result, 7, with_steps(9)}).ok());
  // The cap covers tool arguments only, so the output of a tool result is stored at its full 10000
  // characters.
  EXPECT_EQ(one("SELECT length(json_extract(event, '$.output')) FROM agent_events WHERE seq = 7"), "10000");
}

TEST_F(RunsTest, CheckpointsKeepTheFirstStateAndReadBackByTheRowRules) {
  // Exactly the largest original that is stored. One byte more, as in the first checkpoint, leaves
  // the bytes out and sets too_large.
  const std::string cap(kMaxOriginalBytes, 'a');
  ASSERT_TRUE(apply(SaveCheckpoint{"r", Checkpoint{"big", "/p/big", cap + "b", false, {"/p/d"}}}).ok());
  ASSERT_TRUE(apply(SaveCheckpoint{"r", Checkpoint{"cap", "/p/cap", cap, false, {}}}).ok());
  ASSERT_TRUE(apply(SaveCheckpoint{"r", Checkpoint{"new", "/p/new", std::nullopt, false, {}}}).ok());
  ASSERT_TRUE(apply(SaveCheckpoint{"r", Checkpoint{"cap", "/p/cap", std::string("later"), false, {}}}).ok());
  // The three digits are: original is NULL, existed, too_large. "big" existed but its bytes were
  // not kept (111), "cap" is kept whole (010), and "new" had no file before (100). The later save
  // of /p/cap adds no second row.
  EXPECT_EQ(column("SELECT rel || ':' || (original IS NULL) || existed || too_large FROM agent_checkpoints ORDER BY rowid"),
            (std::vector<std::string>{"big:111", "cap:010", "new:100"}));
  // Rows written by hand: existed 0 with bytes, existed 1 with NULL, created_dirs not JSON, a
  // text original (unreadable row).
  exec("INSERT INTO agent_checkpoints VALUES ('h', 'x', '/p/x', X'41', 0, 0, '[\"/p/q\"]')");
  exec("INSERT INTO agent_checkpoints VALUES ('h', 'y', '/p/y', NULL, 1, 0, 'nope')");
  exec("INSERT INTO agent_checkpoints VALUES ('h', 'z', '/p/z', 'text', 1, 0, '[]')");
  auto cps = state().db.with([](app::Connection& db) { return run_store::load_checkpoints(db, "h"); });
  // Only x and y come back; z is skipped because its original is a text and not a blob.
  ASSERT_EQ(cps.size(), 2u);
  // existed decides: with 0 the file counts as new, although the row holds bytes.
  EXPECT_FALSE(cps[0].original);
  EXPECT_EQ(cps[0].created_dirs, (std::vector<std::filesystem::path>{"/p/q"}));
  ASSERT_TRUE(cps[1].original);
  // existed 1 gives an original even though the column is NULL.
  EXPECT_EQ(*cps[1].original, "");
  // A created_dirs that is not JSON costs only the list of folders, not the checkpoint.
  EXPECT_TRUE(cps[1].created_dirs.empty());

  // Deleting a path that has no checkpoint is no error. "cap" and "new" remain.
  ASSERT_TRUE(apply(DeleteCheckpoints{"r", {"/p/big", "/p/none"}}).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_checkpoints WHERE run_id = 'r'"), "2");
  // Continuing a run whose row is gone still moves its checkpoints away.
  ASSERT_TRUE(apply(MarkContinued{"r", "r2"}).ok());
  // The rows now belong to r2; no run row for r is needed for that, and the operation still
  // succeeds.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_checkpoints WHERE run_id = 'r'"), "0");
}

// Unreadable rows must not hide the readable ones around them: an event that does not read is left
// out, and a run that does not read counts as not there.
TEST_F(RunsTest, LoadersSkipWhatDoesNotRead) {
  const std::string t = "2027-01-01T00:00:00+00:00";
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("r", t)}).ok());
  ASSERT_TRUE(apply(MarkContinued{"r", "r2"}).ok());
  auto run = state().db.with([](app::Connection& db) { return run_store::load_run(db, "r"); });
  ASSERT_TRUE(run);
  EXPECT_EQ(run->second.resumed_into, "r2");
  // Marking a run as continued changes its summary but is not an event, so last_seq stays as the
  // upsert left it.
  EXPECT_EQ(one("SELECT last_seq FROM agent_runs"), "-1");

  exec("INSERT INTO agent_events VALUES ('r', 0, 'a0', '{\"type\":\"note\",\"text\":\"zero\"}')");
  exec("INSERT INTO agent_events VALUES ('r', 1, 'a1', '{\"type\":\"nonsense\"}')");
  // A valid object with text after it does not read either, so a row is not accepted on its
  // beginning alone.
  exec("INSERT INTO agent_events VALUES ('r', 2, 'a2', '{\"type\":\"note\",\"text\":\"two\"} x')");
  exec("INSERT INTO agent_events VALUES ('r', 3, 'a3', '{\"type\":\"note\",\"text\":\"three\"}')");
  auto events = state().db.with([](app::Connection& db) { return run_store::load_events(db, "r"); });
  // Seq 1 has an unknown type and seq 2 has trailing text; the times a0 and a3 show which rows are
  // left.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at, "a0");
  EXPECT_EQ(events[1].at, "a3");

  exec(
      "INSERT INTO agent_runs(id, config, summary, state, created_at, updated_at) VALUES ('bad', '{', '{}', 'done', "
      "'x', 'x')");
  EXPECT_FALSE(state().db.with([](app::Connection& db) { return run_store::load_run(db, "bad"); }));
  EXPECT_FALSE(state().db.with([](app::Connection& db) { return run_store::load_run(db, "unknown"); }));
  // A run whose row does not read gives the sentence for a run that does not exist, and not a
  // parse error.
  auto found = run_store::find_run(state(), *live, "bad");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "No agent session with id bad.");
}

// The list goes from newest to oldest. The live run started just now, long after the stored 2020
// times, so it leads.
TEST_F(RunsTest, RunListMergesLiveAndStoredRunsOnce) {
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("a", "2020-01-01T00:00:05+00:00", "done")}).ok());
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("b", "2020-01-01T00:00:09+00:00", "done")}).ok());
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("c", "2020-01-01T00:00:05+00:00", "done")}).ok());
  // The stored row of "a" says done, but the live run hides it and the list shows running.
  auto run = new_live_run("a", config(), "/w/p", nullptr);  // also stored: listed once, live
  register_live_run(*live, run);
  push_event(*run, event::Note{"x"});
  // A stored run that started at the same moment as the live one comes after it.
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("d", run_snapshot(*run).summary.started_at, "done")}).ok());
  auto list = run_store::list_runs(state(), *live);
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id + ":" + s.state);
  // Stored a and c share a time and keep the database's order.
  EXPECT_EQ(ids, (std::vector<std::string>{"a:running", "d:done", "b:done", "c:done"}));
}

// Writing tools and file events both name changed files. Paths are made relative to the project
// and normalised, so "./src/b.rs" becomes "src/b.rs". Paths outside the project, the project
// folder itself and the path of a reading tool give nothing.
TEST_F(RunsTest, ChangedFilesFromToolCallsAndFileEvents) {
  const std::string project = scratch().string();
  std::filesystem::create_directories(scratch() / "src");
  std::vector<StoredEvent> events;
  auto add = [&](AgentEvent e) { events.push_back(StoredEvent{"t", std::move(e)}); };
  add(tool_call("1", "Edit", {{"file_path", project + "/src/a.rs"}}));
  // file_path is looked at first, and the usable "path" beside it is not tried when file_path is
  // there but is not a text.
  add(tool_call("2", "Write", {{"file_path", 5}, {"path", "b.rs"}}));  // a non-text file_path gives nothing
  add(tool_call("3", "Write", {{"path", "./src/b.rs"}}));
  add(tool_call("4", "Write", {{"path", "../outside.rs"}}));
  add(tool_call("5", "Write", {{"path", "/elsewhere/c.rs"}}));
  add(tool_call("6", "Write", {{"path", project}}));
  add(tool_call("7", "read_file", {{"path", "d.rs"}}));
  add(event::FileChanged{"src/a.rs", "modified"});
  // src/a.rs comes from call 1 and again from the file event. It is listed once, at its latest
  // place, so src/b.rs stands before it.
  EXPECT_EQ(changed_files(events, project), (std::vector<std::string>{"src/b.rs", "src/a.rs"}));
  add(event::Note{"undo: restored lower case does nothing"});
  EXPECT_EQ(changed_files(events, project).size(), 2u);
  // Empties the list of everything changed before the note. The match is on the capital "Undo:
  // restored" beginning.
  add(event::Note{"Undo: restored 2 files"});
  EXPECT_TRUE(changed_files(events, project).empty());
  // The variant that takes no project folder follows the same rule for undo notes.
  EXPECT_TRUE(run_store::changed_files_of_events(events).empty());
}

// A stored run's changed files: an undo note empties those its events name, but files whose
// checkpoints are still stored stay changed. Dropping checkpoints is one transaction: a failing
// row keeps every row of the operation.
TEST_F(RunsTest, StoredSessionsKeepFilesWhoseCheckpointsRemain) {
  // The events name a.txt and b.txt, while c.txt is known only by its checkpoint. The undo note
  // then clears the names from the events, so what is listed at the end comes from the checkpoints
  // alone.
  auto run = inline_run("s1");
  push_event(*run, event::FileChanged{"a.txt", "modified"});
  push_event(*run, event::FileChanged{"b.txt", "modified"});
  for (const char* rel : {"a.txt", "b.txt", "c.txt"})
    store_op(*run, SaveCheckpoint{"s1", Checkpoint{rel, std::string("/w/p/") + rel, std::string("x"), false, {}}});
  push_event(*run, event::Note{"Undo: restored 1 file"});
  // Refuses to delete one chosen row, so that a delete of several paths fails part way.
  exec("CREATE TRIGGER keep_c BEFORE DELETE ON agent_checkpoints WHEN old.abs = '/w/p/c.txt' "
       "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_FALSE(apply(DeleteCheckpoints{"s1", {"/w/p/a.txt", "/w/p/c.txt"}}).ok());
  // The deletion of a.txt is rolled back together with the refused one of c.txt, so all three rows
  // are there.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_checkpoints WHERE run_id = 's1'"), "3");
  exec("DROP TRIGGER keep_c");
  ASSERT_TRUE(apply(DeleteCheckpoints{"s1", {"/w/p/a.txt"}}).ok());

  auto session = state().db.with([](app::Connection& db) { return run_store::load_session(db, "s1"); });
  ASSERT_TRUE(session);
  // a.txt has lost its checkpoint and is gone; c.txt is listed although no event ever named it.
  EXPECT_EQ(session->changed_files, (std::vector<std::string>{"b.txt", "c.txt"}));
}

// ---- the order of store operations --------------------------------------------------------------

// Runs every task on its own thread after a random delay of up to 3 ms.
class DelayingExecutor {
 public:
  // A fixed seed repeats the delays of a trial, though the threads may still be scheduled
  // differently.
  explicit DelayingExecutor(unsigned seed) : rng_(seed) {}
  // Destroying a std::thread that has not been joined ends the process, so the threads are joined
  // before the members go.
  ~DelayingExecutor() { join(); }
  void operator()(std::function<void()> task) {
    // The lock covers the random generator as well as the vector, as tasks may be handed over from
    // several threads.
    std::lock_guard lk(m_);
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng_));
    threads_.emplace_back([task = std::move(task), delay] {
      // The wait is inside the new thread, so the caller returns at once and a later task can
      // overtake an earlier one.
      std::this_thread::sleep_for(delay);
      task();
    });
  }
  // Takes the threads out under the lock but joins them without it: a running task may hand over
  // another one, which needs the same lock. For that reason it also looks again until no thread is
  // left.
  void join() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard lk(m_);
        ts.swap(threads_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }

 private:
  // Guards rng_ and threads_.
  std::mutex m_;
  std::mt19937 rng_;
  std::vector<std::thread> threads_;
};

// One run through its store callable: two checkpoints, the first dropped again, then the end.
void run_scenario(const std::string& id, StoreCallable store) {
  // The three events get seqs 0 to 2, so a correct end is state done, last_seq 2 and only
  // checkpoint "b". If the deletion of "a" ran before its save, "a" would be left over.
  auto run = new_live_run(id, test_config(), "/w/p", nullptr);
  attach_store(*run, std::move(store));
  push_event(*run, event::Status{"running"});
  store_op(*run, SaveCheckpoint{id, Checkpoint{"a", "/w/p/a", std::string("A"), false, {}}});
  store_op(*run, DeleteCheckpoints{id, {"/w/p/a"}});
  store_op(*run, SaveCheckpoint{id, Checkpoint{"b", "/w/p/b", std::string("B"), false, {}}});
  push_event(*run, event::Done{"done", 1});
  push_event(*run, event::Status{"done"});
}

// Runs the same scenario with and without the ordered queue on an executor that mixes up its
// tasks. The first must come out right in each trial; the second shows that the mixing is strong
// enough to matter.
TEST_F(RunsTest, OrderedStoreQueueSurvivesAnExecutorThatReordersTasks) {
  auto check = [&](const std::string& id) {
    return one("SELECT state FROM agent_runs WHERE id = '" + id + "'") == "done" &&
           one("SELECT last_seq FROM agent_runs WHERE id = '" + id + "'") == "2" &&
           column("SELECT rel FROM agent_checkpoints WHERE run_id = '" + id + "'") == std::vector<std::string>{"b"};
  };
  // The tasks hold the state weakly, so a delayed one does not keep it alive.
  std::weak_ptr<app::AppState> weak = state_ptr();
  int ordered_faults = 0, unordered_faults = 0;
  for (unsigned trial = 0; trial < 12; ++trial) {
    DelayingExecutor exec(trial);
    const std::string ordered_id = "ordered" + std::to_string(trial);
    const std::string unordered_id = "unordered" + std::to_string(trial);
    run_scenario(ordered_id,
                 run_store::make_store_callable(weak, [&](std::function<void()> f) { exec(std::move(f)); }));
    // The one-task-per-operation callable, as a pool would run it without the queue.
    run_scenario(unordered_id, [&, weak](RunStoreOp op) {
      exec([weak, op = std::move(op)] {
        if (auto s = weak.lock()) run_store::persist(*s, op);
      });
    });
    // The tables may be checked only after the last task has run, and the queue may hand over more
    // tasks while earlier ones are running.
    exec.join();
    ordered_faults += check(ordered_id) ? 0 : 1;
    unordered_faults += check(unordered_id) ? 0 : 1;
  }
  EXPECT_EQ(ordered_faults, 0);
  // If this stays at 0, the executor no longer reorders enough and the ordered result proves
  // nothing.
  EXPECT_GT(unordered_faults, 0) << "the unordered pool should have shown the fault in some trial";
}

// A run whose store tasks are held and run by hand, so that a whole burst is queued first.
struct HeldStore {
  // Filled by the store callable through this, so the HeldStore must stay in place for as long as
  // the run can push.
  std::vector<std::function<void()>> tasks;
  std::shared_ptr<app::AppState> owner;  // whose save failures drain() reports

  LiveRunPtr run(const std::shared_ptr<app::AppState>& state, const AgentConfig& c, EventListener listener = nullptr) {
    owner = state;
    auto r = new_live_run("burst", c, "/w/p", std::move(listener));
    attach_store(*r, run_store::make_store_callable(state, [this](std::function<void()> t) { tasks.push_back(std::move(t)); }));
    return r;
  }
  // Runs the one task the burst queued; what it reported on standard error.
  std::string drain() {
    // However many operations are pushed, they share one queued task. The list is not emptied
    // afterwards, so drain() is meant for one call per HeldStore.
    EXPECT_EQ(tasks.size(), 1u);
    // Failures are reported once until reset, so an earlier report would keep this drain silent.
    run_store::save_failure_report(*owner).reset();
    ::testing::internal::CaptureStderr();
    for (auto& t : tasks) t();
    std::string err = ::testing::internal::GetCapturedStderr();
    run_store::save_failure_report(*owner).reset();
    return err;
  }
};

// The refused checkpoint lies between two events of the same burst. The events before and after it
// must still be stored, so its failure cannot roll back the shared commit.
TEST_F(RunsTest, AQueuedBurstSharesACommitAndAFailingOperationRollsBackAlone) {
  HeldStore held;
  auto run = held.run(state_ptr(), config());
  push_event(*run, event::Note{"one"});
  // The note above is still only queued at this point; nothing is written before drain().
  exec("CREATE TRIGGER refuse BEFORE INSERT ON agent_checkpoints BEGIN SELECT RAISE(ABORT, 'refused'); END");
  store_op(*run, SaveCheckpoint{"burst", Checkpoint{"a", "/w/p/a", std::string("A"), false, {}}});  // fails
  push_event(*run, event::Note{"two"});
  push_event(*run, event::Status{"done"});
  EXPECT_NE(held.drain().find("refused"), std::string::npos);
  // A checkpoint takes no seq, so the refused one leaves no gap: two notes and the status are 0, 1
  // and 2.
  EXPECT_EQ(column("SELECT seq FROM agent_events ORDER BY seq"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(one("SELECT state || ' ' || last_seq FROM agent_runs"), "done 2");
}

TEST_F(RunsTest, ABurstOfEventsWritesTheSummaryOfTheLastOneStored) {
  HeldStore held;
  auto run = held.run(state_ptr(), config());
  // Matches on the stored JSON text of the event, so only rows that contain "boom" are refused.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON agent_events WHEN NEW.event LIKE '%boom%' BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  push_event(*run, event::Note{"one"});
  push_event(*run, event::ToolCall{"c1", "read_file", json::Value::object(), "a"});
  push_event(*run, event::Note{"boom"});  // the last of the burst fails: the call's summary stands
  EXPECT_NE(held.drain().find("refused"), std::string::npos);
  EXPECT_EQ(column("SELECT seq FROM agent_events ORDER BY seq"), (std::vector<std::string>{"0", "1"}));
  // The refused note had seq 2. last_seq must name a row that exists, so it stays at 1, the tool
  // call.
  EXPECT_EQ(one("SELECT last_seq FROM agent_runs"), "1");
  EXPECT_EQ(one("SELECT json_extract(summary, '$.tool_calls') FROM agent_runs"), "1");
}

// Events pushed together: one operation, the seqs following on from the single pushes, a status
// after the end dropped (no seq, not heard), a row that fails undoing only itself, the summary
// of the last stored row, and the events reading back as pushed.
TEST_F(RunsTest, EventsPushedTogetherAreStoredAsPushedOneByOne) {
  HeldStore held;
  std::vector<std::string> heard;
  auto run = held.run(state_ptr(), config(), [&](const AgentEvent& e) { heard.push_back(e.type()); });
  push_event(*run, event::Note{"first"});
  exec("CREATE TRIGGER refuse BEFORE INSERT ON agent_events WHEN NEW.event LIKE '%boom%' BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  const std::string long_arg(5000, 'x');
  // The call gets seq 1, "boom" 2, the status done 3, the dropped running none, and the last note
  // 4. The 0xff in that note is not valid UTF-8 and must still be stored and read back as the live
  // copy is written.
  push_events(*run, {event::ToolCall{"c1", "Write", {{"content", long_arg}}, "a"}, event::Note{"boom"},
                     event::Status{"done"}, event::Status{"running"}, event::Note{"after \xff the end"}});
  // An empty list queues nothing, and drain() still finds its one task.
  push_events(*run, {});
  EXPECT_NE(held.drain().find("refused"), std::string::npos);
  // The listener hears "boom" although its row is refused later: it is told at the push and does
  // not depend on the store.
  EXPECT_EQ(heard, (std::vector<std::string>{"note", "tool_call", "note", "status", "note"}));
  // The refused row leaves a gap at 2; the later events keep the seqs they were given.
  EXPECT_EQ(column("SELECT seq FROM agent_events ORDER BY seq"), (std::vector<std::string>{"0", "1", "3", "4"}));
  EXPECT_EQ(one("SELECT state || ' ' || last_seq FROM agent_runs"), "done 4");
  EXPECT_EQ(one("SELECT json_extract(summary, '$.tool_calls') FROM agent_runs"), "1");

  // Read back: the stored call's argument is cut as a single push cuts it; the rest as pushed.
  const auto stored = state().db.with([](app::Connection& db) { return run_store::load_events(db, "burst"); });
  const auto live = run_snapshot(*run).events;
  ASSERT_EQ(stored.size(), 4u);
  ASSERT_EQ(live.size(), 5u);
  EXPECT_EQ(stored[1].event.as<event::ToolCall>()->args["content"],
            std::string(4096, 'x') + "\u2026[truncated]");
  EXPECT_EQ(live[1].event.as<event::ToolCall>()->args["content"], long_arg);
  // Pairs of an index in stored and one in live. Seq 2 is missing from the stored rows, so stored
  // 2 and 3 match live 3 and 4. Index 1 is left out, because the stored argument is cut.
  for (const auto& [s, l] : {std::pair{0, 0}, {2, 3}, {3, 4}}) {
    EXPECT_EQ(stored[static_cast<std::size_t>(s)].event.serialize(), live[static_cast<std::size_t>(l)].event.serialize());
    EXPECT_EQ(stored[static_cast<std::size_t>(s)].at, live[static_cast<std::size_t>(l)].at);
  }
}

// A burst long enough to be written several rows a statement: a failing row in a full statement
// (its first, its last) and in the rest after the last full one each undo only themselves.
TEST_F(RunsTest, ALongBurstLosesOnlyItsFailingRows) {
  HeldStore held;
  auto run = held.run(state_ptr(), config());
  exec("CREATE TRIGGER refuse BEFORE INSERT ON agent_events WHEN NEW.event LIKE '%boom%' BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  // These positions are tied to how many rows one statement writes. If that number changes, they
  // have to be chosen anew to hit the first row, the last row and the remainder.
  const std::vector<std::size_t> failing = {0, 15, 21, 37};
  std::vector<AgentEvent> events;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < 40; ++i) {
    const bool boom = std::find(failing.begin(), failing.end(), i) != failing.end();
    events.push_back(event::Note{(boom ? "boom " : "note ") + std::to_string(i)});
    // The expected rows keep their original numbers, so a retry that renumbered or shifted the
    // events would show.
    if (!boom) kept.push_back(std::to_string(i) + " note " + std::to_string(i));
  }
  events.push_back(event::Status{"done"});
  push_events(*run, std::move(events));
  EXPECT_NE(held.drain().find("refused"), std::string::npos);
  // The status at seq 40 has no text member and is checked on its own below.
  EXPECT_EQ(column("SELECT seq || ' ' || json_extract(event, '$.text') FROM agent_events WHERE seq < 40 ORDER BY seq"),
            kept);
  EXPECT_EQ(one("SELECT event FROM agent_events WHERE seq = 40"), R"({"type":"status","state":"done"})");
  EXPECT_EQ(one("SELECT state || ' ' || last_seq FROM agent_runs"), "done 40");

  // The rows read back as the run holds them, times included.
  const auto stored = state().db.with([](app::Connection& db) { return run_store::load_events(db, "burst"); });
  const auto live = run_snapshot(*run).events;
  // 41 pushed events less 4 refused ones make 37 rows.
  ASSERT_EQ(stored.size(), live.size() - failing.size());
  // s moves on only for rows that were stored. Event 0 is skipped, so stored row 0 is compared
  // with event 1; after event 15 is skipped as well, stored row 14 goes with event 16.
  for (std::size_t s = 0, l = 0; l < live.size(); ++l) {
    if (std::find(failing.begin(), failing.end(), l) != failing.end()) continue;
    EXPECT_EQ(stored[s].event.serialize(), live[l].event.serialize());
    EXPECT_EQ(stored[s].at, live[l].at);
    ++s;
  }
}

// ---- start-up repair ----------------------------------------------------------------------------

TEST_F(RunsTest, CutOffRunsBecomeInterruptedWithNoteAndStatus) {
  const std::string t = "2027-01-01T00:00:00+00:00";
  // A run that waits for approval is as unfinished as a running one, and start-up has to close it
  // too.
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("cut", t, "waiting_approval")}).ok());
  ASSERT_TRUE(apply(AppendEvent{"cut", t, event::Note{"zero"}, 0, summary_of("cut", t, "waiting_approval")}).ok());
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("old", t, "interrupted")}).ok());
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("fine", t, "done")}).ok());
  ASSERT_TRUE(mark_interrupted_runs(state()).ok());
  EXPECT_EQ(column("SELECT id || ':' || state FROM agent_runs ORDER BY id"),
            (std::vector<std::string>{"cut:interrupted", "fine:done", "old:interrupted"}));
  // The two added events go on from the stored last_seq: 0 was there, so the note gets 1 and the
  // status 2.
  EXPECT_EQ(column("SELECT seq || ' ' || event FROM agent_events WHERE run_id = 'cut' ORDER BY seq"),
            (std::vector<std::string>{R"(0 {"type":"note","text":"zero"})",
                                      R"(1 {"type":"note","text":"Morrowvane closed while this run was in progress."})",
                                      R"(2 {"type":"status","state":"interrupted"})"}));
  EXPECT_EQ(one("SELECT last_seq FROM agent_runs WHERE id = 'cut'"), "2");
  // Finished runs and runs already marked interrupted gain no events, so repeated start-ups do not
  // pile up notes.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_events WHERE run_id IN ('old', 'fine')"), "0");
}

TEST_F(RunsTest, SaveFailuresAreReportedOnceAndTheRunGoesOn) {
  const std::string t = "2027-01-01T00:00:00+00:00";
  ASSERT_TRUE(apply(UpsertRun{config(), summary_of("cut", t)}).ok());
  // With the table gone each attempt to write an event fails, for the live run as well as for the
  // repair.
  exec("DROP TABLE agent_events");
  run_store::save_failure_report(state()).reset();
  ::testing::internal::CaptureStderr();
  auto run = inline_run("live");
  push_event(*run, event::Note{"one"});
  push_event(*run, event::Note{"two"});
  // The repair returns its failure to the caller even when the printed report has already been
  // used up.
  EXPECT_FALSE(mark_interrupted_runs(state()).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[morrowvane] saving agent runs failed (runs will not survive a restart): Database error: "), 0u)
      << err;
  // One newline means one report, although two pushes and the repair all failed.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(run_snapshot(*run).events.size(), 2u);  // the live run keeps everything
}

// The program's store: a run keeps in memory only what is not yet written, and every reader
// still sees each event once, in order; after a failed write nothing the store lacks is dropped.
TEST_F(RunsTest, AStoredRunHoldsOnlyItsUnwrittenEventsAndReadersSeeThemAll) {
  auto app = std::make_shared<mv::testing::TestApp>();
  app->states().manage(state_ptr());
  auto run = new_live_run("held", config(), "/w/p", nullptr);
  attach_store(*run, app);
  // Gives the seq of the first event in memory and the number held, read together under the run's
  // state so that they belong to the same moment.
  const auto held = [&] { return run->with_state([](RunState& st) { return std::make_pair(st.first_seq, st.events.size()); }); };
  const auto wait_first_seq = [&](std::int64_t seq) {
    // Waits at most about 5 seconds and then returns what there is, so a write that never comes
    // fails the check and does not hang the test.
    for (int i = 0; i < 1000 && held().first != seq; ++i) std::this_thread::sleep_for(5ms);
    return held();
  };
  const auto texts = [](const std::vector<StoredEvent>& events) {
    std::vector<std::string> out;
    // Notes give their text and other events their type, which is enough to compare order and
    // completeness.
    for (const auto& e : events) out.push_back(e.event.as<event::Note>() ? e.event.as<event::Note>()->text : e.event.type());
    return out;
  };
  std::vector<std::string> want;
  for (int b = 0; b < 10; ++b) {
    std::vector<AgentEvent> batch;
    for (int i = 0; i < 100; ++i) {
      want.push_back("n" + std::to_string(b * 100 + i));
      batch.push_back(event::Note{want.back()});
    }
    push_events(*run, std::move(batch));
  }
  push_event(*run, event::Note{"one more"});
  want.push_back("one more");
  // Ten batches of 100 and one single event take the seqs 0 to 1000. Once all are written, nothing
  // is held and the next seq is 1001.
  EXPECT_EQ(wait_first_seq(1001), std::make_pair(std::int64_t{1001}, std::size_t{0}));
  EXPECT_EQ(texts(run_snapshot(*run).events), want);
  auto tail = run_events_from(*run, 998);
  // Starts at seq 998 and reads the stored rows, as memory holds none of them any more.
  EXPECT_EQ(texts(tail.events), (std::vector<std::string>{"n998", "n999", "one more"}));
  EXPECT_EQ(tail.summary.state, "running");
  EXPECT_EQ(tail.next, 1001);
  // The run is not registered, so this side reads the tables, while the snapshot joins the tables
  // with what memory holds.
  EXPECT_EQ(json::write(get_session(state(), *live, "held")->to_json()), json::write(run_snapshot(*run).to_json()));

  // seq 1002 is refused: it and everything after it stay in memory.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON agent_events WHEN NEW.seq = 1002 BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  run_store::save_failure_report(state()).reset();
  ::testing::internal::CaptureStderr();
  // a, b and c get seqs 1001 to 1003 and the status 1004, so the refused row is b.
  for (const char* t : {"a", "b", "c"}) {
    push_event(*run, event::Note{t});
    want.push_back(t);
  }
  push_event(*run, event::Status{"done"});
  want.push_back("status");
  // The state becomes done although b was refused: later events are still written, only the
  // release from memory stops.
  for (int i = 0; i < 1000 && one("SELECT state FROM agent_runs WHERE id = 'held'") != "done"; ++i)
    std::this_thread::sleep_for(5ms);
  app.reset();  // its pool is joined: every write has been tried
  (void)::testing::internal::GetCapturedStderr();
  run_store::save_failure_report(state()).reset();
  const auto [first, n] = held();  // "a" may still be held too: it is let go with the next ones
  EXPECT_LE(first, 1002);
  // The first held seq and the count must reach 1005 together, so the events in memory have no gap
  // up to the end.
  EXPECT_EQ(first + static_cast<std::int64_t>(n), 1005);
  EXPECT_EQ(texts(run_snapshot(*run).events), want);
}

// A run is read a page at a time, stored or live, and the pages join into the whole run; the
// first page's meter and changed files are the whole run's.
TEST_F(RunsTest, RunsAreReadInBoundedPagesThatJoinIntoTheWholeRun) {
  const auto texts = [](const std::vector<StoredEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e.event.as<event::Note>() ? e.event.as<event::Note>()->text : e.event.type());
    return out;
  };
  // Every page from seq 0 on, each within its limits, joined.
  const auto read_all = [&](const std::string& id, std::size_t max_events, std::size_t max_bytes) {
    std::vector<std::string> joined;
    // With the last member false a page carries no changed files, which the loop checks; the
    // default ask further down does bring them.
    EventsAsk ask{0, max_events, max_bytes, false};
    // The bound ends the loop if a page ever fails to move forward. The smallest pages used here
    // need 451 rounds.
    for (int pages = 0; pages < 10000; ++pages) {
      auto page = get_session_page(state(), *live, id, ask);
      EXPECT_TRUE(page);
      if (!page) break;
      EXPECT_EQ(page->events_from, ask.from);
      EXPECT_LE(page->events.size(), max_events);
      EXPECT_TRUE(page->changed_files.empty());
      const auto got = texts(page->events);
      joined.insert(joined.end(), got.begin(), got.end());
      if (!page->events_next) break;
      // The next page starts right after the last event of this one, so nothing is skipped or read
      // twice.
      EXPECT_EQ(*page->events_next, ask.from + static_cast<std::int64_t>(page->events.size()));
      ask.from = *page->events_next;
    }
    return joined;
  };

  auto stored = inline_run("paged");
  std::vector<std::string> want;
  for (int i = 0; i < 450; ++i) {
    // The texts grow by up to 600 characters, so some events alone are larger than the 300 byte
    // limit used below.
    want.push_back("n" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 100, 'x'));
    push_event(*stored, event::Note{want.back()});
    // Puts an event of another kind at seq 11 and brings the total to 451. It lies in the first
    // page, yet the meter and changed files compared below are those of the whole run.
    if (i == 10) {
      push_event(*stored, event::FileChanged{"src/a.rs", "modified"});
      want.push_back("file_changed");
    }
  }
  const auto whole = state().db.with([](app::Connection& db) { return run_store::load_session(db, "paged"); });
  ASSERT_TRUE(whole);
  ASSERT_EQ(texts(whole->events), want);

  auto first = get_session_page(state(), *live, "paged", EventsAsk{});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->events.size(), kPageEvents);
  EXPECT_EQ(first->events_next, std::optional<std::int64_t>(kPageEvents));
  // One past the last seq, which is 450, and not the end of this page.
  EXPECT_EQ(first->events_end, 451);
  EXPECT_EQ(first->changed_files, whole->changed_files);
  EXPECT_EQ(json::write(first->meter.to_json()), json::write(whole->meter.to_json()));
  EXPECT_EQ(first->summary.stage, whole->summary.stage);

  struct Case {
    std::size_t max_events, max_bytes;
  };
  // A page holds at least one event even when that event is over max_bytes. Otherwise the limits
  // 300 and 1 could never get past a large event.
  for (const Case c : {Case{kPageEvents, kPageBytes}, Case{7, kPageBytes}, Case{kPageEvents, 300}, Case{1, 1}})
    EXPECT_EQ(read_all("paged", c.max_events, c.max_bytes), want) << c.max_events << " " << c.max_bytes;

  // Past the end: nothing and nothing more; no events asked: the seq to ask for next.
  auto past = get_session_page(state(), *live, "paged", EventsAsk{9000});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->events.empty());
  EXPECT_FALSE(past->events_next);
  auto none = get_session_page(state(), *live, "paged", EventsAsk{5, 0});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->events.empty());
  // Asking for no events returns the starting seq, so the caller can take the summary first and
  // fetch events from there.
  EXPECT_EQ(none->events_next, std::optional<std::int64_t>(5));
  EXPECT_FALSE(get_session_page(state(), *live, "nope", EventsAsk{}));

  // A live run whose early events are stored and whose late ones are still held: the pages
  // cross from the store into memory without a gap.
  auto app = std::make_shared<mv::testing::TestApp>();
  app->states().manage(state_ptr());
  auto run = new_live_run("mixed", config(), "/w/p", nullptr);
  attach_store(*run, app);
  // Once registered, the run is found by id as a live one, and its pages join stored rows and held
  // events.
  register_live_run(*live, run);
  std::vector<std::string> mixed;
  std::vector<AgentEvent> batch;
  for (int i = 0; i < 300; ++i) {
    mixed.push_back("m" + std::to_string(i));
    batch.push_back(event::Note{mixed.back()});
  }
  push_events(*run, std::move(batch));
  // The first 300 events must be in the table before the trigger below refuses further rows of
  // this run.
  settle_store(*run);
  exec(
      "CREATE TRIGGER refuse_late BEFORE INSERT ON agent_events WHEN NEW.run_id = 'mixed' BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  run_store::save_failure_report(state()).reset();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 30; ++i) {
    mixed.push_back("late" + std::to_string(i));
    push_event(*run, event::Note{mixed.back()});
  }
  const std::int64_t first_held = run->with_state([](RunState& st) { return st.first_seq; });
  // The late events have seqs 300 to 329, so a first held seq below 330 means that some are still
  // in memory and the pages have to cross over.
  EXPECT_LT(first_held, 330);
  EXPECT_EQ(read_all("mixed", 7, kPageBytes), mixed);
  EXPECT_EQ(read_all("mixed", kPageEvents, kPageBytes), mixed);
  auto live_first = get_session_page(state(), *live, "mixed", EventsAsk{});
  ASSERT_TRUE(live_first);
  EXPECT_EQ(live_first->events_end, 330);
  // Taken out of the live list before the app and its pool go, and the captured output ends only
  // after that.
  live->erase("mixed");
  app.reset();
  (void)::testing::internal::GetCapturedStderr();
  run_store::save_failure_report(state()).reset();
}

// A pusher waits while the queue is full, whether its drain runs on another thread or has not
// started at all (its task held by a busy pool): what waits is never much over the bound.
TEST_F(RunsTest, TheStoreQueueIsBoundedAndAPusherWaitsForIt) {
  constexpr std::size_t kChunk = 1024 * 1024;
  // Pushes 40 chunks of 1 MiB and returns the largest amount that was pushed but not yet written,
  // measured after each push returns.
  const auto burst = [&](const std::function<void(std::function<void()>)>& exec, std::atomic<std::size_t>& written) {
    auto store = run_store::ordered_callable(
        [&](const RunStoreOp& op) {
          // Makes writing slower than pushing, so the queue really fills up.
          std::this_thread::sleep_for(2ms);
          // Counted after the pause, so a chunk that is being written still counts as waiting.
          // That is why the checks allow one chunk over the bound. The counter is atomic because
          // the writer may be another thread.
          written += std::get<AppendEvents>(op).bytes.size();
        },
        exec);
    std::size_t pushed = 0, most = 0;
    for (int i = 0; i < 40; ++i) {
      AppendEvents rows{"q", i, std::string(kChunk, 'x'), {{0u, static_cast<std::uint32_t>(kChunk)}}, {}};
      store(std::move(rows));
      pushed += kChunk;
      most = std::max(most, pushed - written.load());
    }
    return most;
  };
  {
    std::vector<std::thread> threads;
    std::atomic<std::size_t> written{0};
    const std::size_t most = burst([&](std::function<void()> t) { threads.emplace_back(std::move(t)); }, written);
    // The drain threads must have ended before the total is read and before the objects they use
    // go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_LE(most, run_store::kMaxQueuedBytes + kChunk);
    EXPECT_EQ(written.load(), 40 * kChunk);
  }
  {
    std::vector<std::function<void()>> held;  // never run until the end
    std::atomic<std::size_t> written{0};
    // No task runs during the burst, so the pusher cannot wait for one to start: the queue must
    // get written without it, or this call would never return.
    const std::size_t most = burst([&](std::function<void()> t) { held.push_back(std::move(t)); }, written);
    EXPECT_LE(most, run_store::kMaxQueuedBytes + kChunk);
    // The held tasks run late and write what is left; the total of 40 chunks shows that nothing
    // was lost or written twice.
    for (auto& t : held) t();
    EXPECT_EQ(written.load(), 40 * kChunk);
  }
}

}  // namespace
}  // namespace mv::runs::testing
