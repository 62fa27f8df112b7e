// A run cut off by a crash: a child program pushes events into a live run on a data folder and
// is killed with SIGKILL; the start-up repair then finds the run and ends it as "interrupted".

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "base/process.hpp"
#include "runs/interrupted.hpp"
#include "support/temp_home.hpp"

namespace mv::runs {
namespace {

// Starts a child program that stores run events in a data folder, kills it in mid-work, then opens
// the same folder and repairs it. The order matters: the child must be dead and reaped before the
// state is opened, and the stored state is checked before the repair so that the change can be
// credited to it. Afterwards the event rows are compared one by one with the sequence the child
// was writing.
class CrashTest : public mv::testing::TempHomeTest {};

// Returns only the first column of each row, as text, so numbers are compared as strings.
std::vector<std::string> rows(app::AppState& st, const std::string& sql) {
  return st.db.with([&](app::Connection& c) {
    SQLite::Statement q(c, sql);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  });
}

TEST_F(CrashTest, KilledRunComesBackInterruptedWithEveryStoredEvent) {
  const std::filesystem::path data = scratch() / "data";
  process::Command cmd;
  cmd.argv = {MV_RUNS_PUSH_LOOP, data.string(), "crashed-run"};
  cmd.err = process::Stderr::null;
  auto child = process::Child::start(cmd);
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = child->take_stdout();
  ASSERT_TRUE(out);
  // The child's first line is awaited before its database is opened; the read-only reader below
  // would not create a missing file.
  ASSERT_EQ(out->read_line(process::Millis(20000)).status, process::ReadStatus::line);
  // Watch the store through a reader of our own until a few hundred events are committed.
  long long seen = 0;
  {
    SQLite::Database reader(data / "morrowvane.sqlite", SQLite::OPEN_READONLY);
    // The child is writing all the time, so the reader waits for a lock instead of failing at
    // once.
    reader.setBusyTimeout(5000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen < 300) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loop program stopped storing";
      SQLite::Statement q(reader, "SELECT COUNT(*) FROM agent_events WHERE run_id = 'crashed-run'");
      q.executeStep();
      seen = q.getColumn(0).getInt64();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const pid_t pid = child->pid();
  child->kill();
  // A killed child keeps its /proc entry until it is reaped, so the check below has to follow
  // this.
  const auto status = child->reap();
  EXPECT_EQ(status.signal, 9) << status.describe();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  auto state = app::AppState::open(data);
  ASSERT_TRUE(state.ok()) << state.error();
  app::AppState& st = **state;
  // Opening the state does not itself repair the run; it is still marked as running.
  EXPECT_EQ(rows(st, "SELECT state FROM agent_runs"), std::vector<std::string>{"running"});
  ASSERT_TRUE(mark_interrupted_runs(st).ok());

  const auto seqs = rows(st, "SELECT seq FROM agent_events WHERE run_id = 'crashed-run' ORDER BY seq");
  // Text events and state events keep their word under different keys; coalesce takes whichever is
  // there.
  const auto texts = rows(st, "SELECT coalesce(json_extract(event, '$.text'), json_extract(event, '$.state')) "
                              "FROM agent_events WHERE run_id = 'crashed-run' ORDER BY seq");
  const long long n = static_cast<long long>(seqs.size());
  // The repair adds two events, the note and the final state. More may have been committed after
  // the last count, hence "at least".
  ASSERT_GE(n - 2, seen) << "an event committed before the kill is missing";
  // Numbers start at 0 and have no gap, also across the join between the child's events and the
  // repair's.
  for (long long i = 0; i < n; ++i) ASSERT_EQ(seqs[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_EQ(texts[0], "running");
  for (long long i = 1; i < n - 2; ++i) ASSERT_EQ(texts[static_cast<std::size_t>(i)], "event " + std::to_string(i));
  EXPECT_EQ(texts[static_cast<std::size_t>(n - 2)], kInterruptedNote);
  EXPECT_EQ(texts[static_cast<std::size_t>(n - 1)], "interrupted");
  // With 300 events stored as 0 to 299, the note is 300 and the state 301, so n is 302 and
  // last_seq 301.
  EXPECT_EQ(rows(st, "SELECT state || ' ' || last_seq FROM agent_runs"),
            std::vector<std::string>{"interrupted " + std::to_string(n - 1)});

  // The next start finds nothing to do.
  ASSERT_TRUE(mark_interrupted_runs(st).ok());
  EXPECT_EQ(rows(st, "SELECT COUNT(*) FROM agent_events"), std::vector<std::string>{std::to_string(n)});
}

}  // namespace
}  // namespace mv::runs
