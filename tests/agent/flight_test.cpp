// The flight record: a fixture run's events and usage rows against the golden record, and the
// edge cases of pairing results, approvals and missing events.
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/flight.hpp"
#include "fixture.hpp"

namespace mv::agent::testing {
namespace {

using mv::testing::read_file;

// Points into the source tree, not the build folder, so a golden file rewritten by the test is the
// one kept with the sources.
fs::path golden(const std::string& name) { return mv::testing::source_dir() / "tests" / "agent" / "golden" / name; }

// The order of the file is kept, and the caller uses each event's position as its sequence number.
std::vector<runs::StoredEvent> fixture_events() {
  std::vector<runs::StoredEvent> out;
  for (const auto& e : json::Ordered::parse(read_file(golden("flight_events.json"))))
    out.push_back({e["at"].get<std::string>(), runs::AgentEvent::from_json(e["event"])});
  return out;
}

class FlightTest : public AgentTest {};

TEST_F(FlightTest, FixtureRunMatchesTheGoldenRecord) {
  // The run is stored without events because store_run would stamp its own times on them; the
  // fixture's events are appended below with the times from the file.
  store_run("f1", config(), "done", {});
  const auto events = fixture_events();
  runs::AgentSessionSummary s;
  s.id = "f1";
  s.state = "done";
  for (std::size_t i = 0; i < events.size(); ++i)
    ASSERT_TRUE(apply(runs::AppendEvent{"f1", events[i].at, events[i].event, static_cast<std::int64_t>(i), s}).ok());
  // The rows are inserted out of time order, two share the same time, and one has no cost, so
  // sorting, ties and partial costs all come into play. The row for f2 has large numbers that
  // would stand out if usage were not limited to this run.
  exec("INSERT INTO usage(id, at, day, source, provider, model, input, output, cost, cost_source, ref) VALUES "
       "('u3', 1767261610, 'd', 'agent', 'p', 'm', 200, 20, 0.02, 'reported', 'f1'),"
       "('u1', 1767261602, 'd', 'agent', 'p', 'm', 100, 10, 0.01, 'listed', 'f1'),"
       "('u2', 1767261602, 'd', 'agent', 'p', 'm', 50, 5, NULL, 'unpriced', 'f1'),"
       "('u4', 1767261700, 'd', 'agent', 'p', 'm', 1, 1, 0.5, 'computed', 'f1'),"
       "('other', 1767261600, 'd', 'agent', 'p', 'm', 9999, 9999, 9.0, 'listed', 'f2')");
  const std::string got = driver().ok("agent_flight", R"({"id":"f1"})").dump(2) + "\n";
  // Setting the variable to any value, even an empty one, rewrites the golden file first. The
  // comparison then reads what was just written and passes, so the changed file has to be checked
  // by hand.
  if (std::getenv("MV_UPDATE_GOLDEN")) mv::testing::write_file(golden("flight_record.json"), got);
  EXPECT_EQ(got, read_file(golden("flight_record.json")));
}

TEST_F(FlightTest, EmptyAndMissingRuns) {
  EXPECT_EQ(driver().err("agent_flight", R"({"id":"nope"})"), "No agent session with id nope.");
  store_run("empty", config(), "done", {});
  EXPECT_EQ(driver().ok("agent_flight", R"({"id":"empty"})").dump(),
            R"({"steps":[],"started_at":"","duration_ms":0,"first_failure":null,"slowest":null,)"
            R"("totals":{"tool_calls":0,"failed_tools":0,"files":0,"input_tokens":0,"output_tokens":0,"cost":null,"cost_partial":false}})");
  // Status and Thinking events make no steps, yet they still set the start and the length: one
  // second between them gives 1000 ms. With no usage rows the cost is 0.0 here, unlike the null
  // for the run without events.
  auto only_status = flight::build({{"2026-01-01T10:00:00+00:00", runs::event::Status{"running"}},
                                    {"2026-01-01T10:00:01+00:00", runs::event::Thinking{"x"}}},
                                   runs::Harness::wren, {});
  EXPECT_TRUE(only_status.steps.empty());
  EXPECT_EQ(only_status.started_at, "2026-01-01T10:00:00+00:00");
  EXPECT_EQ(only_status.duration_ms, 1000u);
  EXPECT_EQ(only_status.totals.cost, 0.0);
}

// A command-line tool's call names its file by the full path, the file event after it by the path
// in the project: one file. Other path texts stay apart, and so does a file outside the project.
TEST(FlightFiles, AToolsCallAndItsFileEventCountOnce) {
  const std::string at = "2026-01-01T10:00:00+00:00";
  const auto write = [&](const char* id, const std::string& path) {
    return runs::StoredEvent{at, runs::event::ToolCall{id, "Write", json::Value{{"file_path", path}}, path}};
  };
  // Five different path texts appear here, and that is the count when no folder is given. With
  // /work/p as the folder some of them meet as one file and 3 remain; /elsewhere/notes.md lies
  // outside it and stays separate.
  const std::vector<runs::StoredEvent> events = {
      write("1", "/work/p/notes.md"),
      {at, runs::event::ToolResult{"1", true, "ok", "ok"}},
      {at, runs::event::FileChanged{"notes.md", "created"}},
      write("2", "/work/p/./src/../notes.md"),
      write("3", "/elsewhere/notes.md"),
      {at, runs::event::FileChanged{"./notes.md", "modified"}},
  };
  EXPECT_EQ(flight::build(events, runs::Harness::claude, {}, "/work/p").totals.files, 3u);
  // Without the folder every text is its own file.
  EXPECT_EQ(flight::build(events, runs::Harness::claude, {}).totals.files, 5u);
}

TEST(FlightLines, FirstLineTrimsBeforeCutting) {
  // Leading blank lines are skipped, and the spaces and the carriage return around the text are
  // trimmed. The limit is a plain cut: 300 characters become exactly 80, with no mark added.
  EXPECT_EQ(flight::first_line("\n\n  words here \r\nnext", 120), "words here");
  EXPECT_EQ(flight::first_line(std::string(300, 'x'), 80), std::string(80, 'x'));
  std::vector<usage::UsageRow> rows(3);
  rows[0].at = 5;
  rows[0].id = "a";
  rows[1].at = 1;
  rows[1].id = "b";
  rows[2].at = 5;
  rows[2].id = "c";
  // Rows are ordered by time, so b at 1 comes first. a and c share time 5 and come out as a, then
  // c.
  auto sorted = flight::sort_usage(rows);
  EXPECT_EQ(sorted[0].id + sorted[1].id + sorted[2].id, "bac");
}

}  // namespace
}  // namespace mv::agent::testing
