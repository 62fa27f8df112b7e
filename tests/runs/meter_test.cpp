/*
 * Checks how a run's events are turned into evidence and how that evidence gives the run's stage.
 * Events are fed one at a time to a meter state, which numbers them, matches each tool result to
 * its earlier call and keeps a list of file changes, tests and builds. The stage then comes either
 * from that state or from the bare list, and the last test holds the two ways against each other.
 * Order matters throughout, since a check counts only against the file changes that came before
 * it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runs/meter.hpp"
#include "runs/internal/meter.hpp"

namespace mv::runs::meter {
namespace {

// What one shell command gives when it finishes with ok = true: "test", "build" or "".
std::string metered(const std::string& command) {
  MeterState m;
  // The call and the result share the id "c", which is how the result finds its command again.
  classify_steps(m, StoredEvent{"t0", event::ToolCall{"c", "run_command", {{"command", command}}, ""}});
  classify_steps(m, StoredEvent{"t1", event::ToolResult{"c", true, "s", "o"}});
  // A command that changes files adds file evidence at the call already, as "sed -i" does, so
  // those items are passed over to reach what the result gave.
  for (const auto& e : m.evidence)
    if (e.kind != "file") return e.kind;
  return "";
}

// A passing result is evidence only if the exit status is that of the check itself. After "||
// true", "; true" or a pipe into tail, success says nothing about the tests, while pipefail brings
// the failure through the pipe. Flags such as --no-run, --collect-only and --help run no tests and
// give nothing. Operators inside quotes are plain text, and output sent to /dev/null is no file
// change.
TEST(RunMeterTest, CommandCases) {
  const struct {
    const char* command;
    const char* kind;     // what its result is metered as
    bool mutates;         // whether the call itself counts as a file change
  } cases[] = {
      {"cargo test", "test", false},
      {"cargo +nightly test", "test", false},
      {"cargo +nightly test --no-run", "", false},
      {"cd app && npm run build", "build", false},
      {"tsc", "build", false},
      {"make", "build", false},
      {"make test", "test", false},
      {"make && make test", "test", false},  // a test segment wins
      {"DEBUG=1 cargo test --workspace", "test", false},
      {"CI=1 npx --yes vitest run", "test", false},
      {"npx vitest run", "test", false},
      {"python3 -m pytest -q", "test", false},
      {"pytest --collect-only", "", false},
      {"jest --help", "", false},
      {"cargo test || true", "", false},
      {"cargo test; true", "", false},
      {"cargo test && exit 0", "", false},
      {"cargo test 2>&1 | tail -50", "", false},
      {"set -o pipefail; cargo test 2>&1 | tail -50", "test", false},
      {"echo 'a || b' && cargo build", "build", false},
      {"ls -la", "", false},
      {"sed -i s/a/b/ f", "", true},
      {"echo x > out.txt", "", true},
      {"cargo test > /dev/null", "test", false},
      {"ls > /dev/null", "", false},
      {"grep '>' f", "", false},
      {"echo \"rm -rf x\"", "", false},
      {"git checkout main", "", true},
      {"npx prettier src --write", "", true},
      {"npm install", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metered(c.command), c.kind) << c.command;
    EXPECT_EQ(mutates_files(c.command), c.mutates) << c.command;
  }
}

TEST(RunMeterTest, EvidenceFromEvents) {
  MeterState m;
  // The time is built from the next seq, so "t1" and seq 1 must belong to the same event. Each
  // event takes a number, even a note that leaves no evidence.
  auto feed = [&](AgentEvent e) { classify_steps(m, StoredEvent{"t" + std::to_string(m.next_seq), std::move(e)}); };
  feed(event::Note{"n"});
  feed(event::FileChanged{"src/a.rs", "created"});
  feed(event::ToolCall{"1", "Write", {{"file_path", 5}, {"path", "p"}}, ""});     // non-text file_path: no path
  feed(event::ToolCall{"2", "Edit", {{"path", " b.rs "}}, ""});
  const std::string long_command = "cargo test " + std::string(150, 'x');
  feed(event::ToolCall{"3", "Bash", {{"command", long_command}}, ""});
  feed(event::ToolResult{"3", false, "summary", "   " + std::string(500, 'o') + "  "});
  feed(event::ToolResult{"never-called", true, "", ""});
  feed(event::ToolCall{"4", "shell", {{"command", "rm -rf " + std::string(120, 'z')}}, ""});
  feed(event::ToolCall{"5", "shell", {{"command", "pytest"}}, ""});
  feed(event::ToolResult{"5", true, "  passed  ", "  "});

  // Ten events leave six items: three file changes, the failed test, the rm command and the passed
  // test. The note, the result without a call and the test calls themselves add none.
  ASSERT_EQ(m.evidence.size(), 6u);
  EXPECT_EQ(m.evidence[0].label, "created src/a.rs");
  EXPECT_EQ(m.evidence[0].seq, 1u);
  EXPECT_EQ(m.evidence[0].at, "t1");
  // A file_path that is not text does not fall back to path, so the label is the tool name alone.
  EXPECT_EQ(m.evidence[1].label, "Write");
  // The label is trimmed as a whole after joining: "Edit" plus a space plus " b.rs " keeps two
  // spaces inside and loses the one at the end.
  EXPECT_EQ(m.evidence[2].label, "Edit  b.rs");
  EXPECT_EQ(m.evidence[3].kind, "test");
  EXPECT_FALSE(m.evidence[3].ok);
  EXPECT_EQ(m.evidence[3].label, long_command.substr(0, 120));
  // The padding is trimmed before the cut to 400, so the spaces in front take nothing from the
  // excerpt.
  EXPECT_EQ(m.evidence[3].excerpt, std::string(400, 'o'));
  // A check takes the seq of its result, 5, and not of its call, 4. A file changed while the test
  // was running therefore counts as older than the result.
  EXPECT_EQ(m.evidence[3].seq, 5u);
  EXPECT_EQ(m.evidence[4].label, "$ " + ("rm -rf " + std::string(120, 'z')).substr(0, 100) + " (may write files)");
  EXPECT_EQ(m.evidence[5].excerpt, "passed");  // the summary when the output is blank
  EXPECT_EQ(m.next_seq, 10u);
}

// The stage depends on kind, outcome and seq, so the text fields stay empty.
MeterEvidence item(const char* kind, bool ok, std::uint64_t seq) { return MeterEvidence{kind, "", ok, "", "", seq, false}; }

// The stage looks at passing checks newer than the last file change. With a test at 5 and a change
// at 8 it falls back to changed and is stale; a build at 9 lifts it to built but leaves the test
// stale; a test at 10 clears that. Only a done run on the wren harness reaches verified, and a
// later failing test holds it at tested.
TEST(RunMeterTest, StageCases) {
  const struct {
    const char* name;
    std::vector<MeterEvidence> evidence;
    const char* state;
    Harness harness;
    const char* stage;
    bool stale;
  } cases[] = {
      {"nothing", {}, "done", Harness::wren, "planned", false},
      {"file then passing test, done", {item("file", true, 3), item("test", true, 5)}, "done", Harness::wren, "verified", false},
      {"the same on claude", {item("file", true, 3), item("test", true, 5)}, "done", Harness::claude, "tested", false},
      {"the same still running", {item("file", true, 3), item("test", true, 5)}, "running", Harness::wren, "tested", false},
      {"test, then a file change", {item("test", true, 5), item("file", true, 8)}, "running", Harness::wren, "changed", true},
      {"then a build", {item("test", true, 5), item("file", true, 8), item("build", true, 9)}, "running", Harness::wren,
       "built", true},
      {"then a test",
       {item("test", true, 5), item("file", true, 8), item("build", true, 9), item("test", true, 10)}, "running",
       Harness::wren, "tested", false},
      {"passing then failing test", {item("test", true, 5), item("test", false, 7)}, "done", Harness::wren, "tested", false},
      {"build before a file change", {item("build", true, 2), item("file", true, 4)}, "running", Harness::wren, "changed", true},
      {"failing build only", {item("build", false, 2)}, "done", Harness::wren, "planned", false},
  };
  for (const auto& c : cases) {
    auto [stage, stale] = stage_of(c.evidence, c.state, c.harness);
    EXPECT_EQ(stage, c.stage) << c.name;
    EXPECT_EQ(stale, c.stale) << c.name;
  }
  // The view marks each passing check older than the last file change.
  auto view = meter_snapshot({item("test", true, 5), item("test", false, 6), item("file", true, 8), item("build", true, 9)},
                             "running", Harness::wren);
  // The last change is at 8: the passing test at 5 is marked, the failing one at 6 is not because
  // only passing checks go stale, and the build at 9 is newer.
  EXPECT_TRUE(view.evidence[0].stale);
  EXPECT_FALSE(view.evidence[1].stale);
  EXPECT_FALSE(view.evidence[3].stale);
  EXPECT_EQ(json::write(view.evidence[0].to_json()),
            R"({"kind":"test","label":"","ok":true,"at":"","excerpt":"","seq":5,"stale":true})");
}

// The stage kept up to date event by event equals the stage recomputed from the whole evidence
// list, after every event of random runs (file changes, passing and failing tests and builds,
// commands that are neither, results without a call), for both harnesses and both states.
TEST(RunMeterTest, IncrementalStageEqualsFullRecomputation) {
  // The fixed seed gives the same sequences each time, so the run and event numbers in a failure
  // message lead back to the same case.
  std::mt19937 rng(20261226);
  const char* commands[] = {"cargo test", "make", "ls", "npm run build", "pytest", "rm x", "tsc"};
  for (int run = 0; run < 200; ++run) {
    MeterState m;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      const std::string id = std::to_string(i);
      switch (rng() % 5) {
        case 0: classify_steps(m, StoredEvent{"t", event::FileChanged{"f" + id, "modified"}}); break;
        case 1: classify_steps(m, StoredEvent{"t", event::Note{"n"}}); break;
        case 2: classify_steps(m, StoredEvent{"t", event::ToolCall{"w" + id, "Write", {{"path", "p"}}, ""}}); break;
        default: {
          const std::string command = commands[rng() % std::size(commands)];
          classify_steps(m, StoredEvent{"t", event::ToolCall{id, "Bash", {{"command", command}}, ""}});
          // About one call in four gets no result, and about a third of the results fail, so calls
          // left open and failed checks are mixed in with the passing ones.
          if (rng() % 4 != 0) classify_steps(m, StoredEvent{"t", event::ToolResult{id, rng() % 3 != 0, "", "o"}});
        }
      }
      // Compared after each step and not just at the end, because a later event could hide a
      // moment when the two disagreed.
      for (const char* state : {"running", "done"})
        for (Harness h : {Harness::wren, Harness::claude})
          ASSERT_EQ(stage_of(m, state, h), stage_of(m.evidence, state, h))
              << "run " << run << " event " << i << " " << state;
    }
  }
}

}  // namespace
}  // namespace mv::runs::meter
