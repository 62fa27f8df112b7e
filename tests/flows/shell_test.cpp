// Shell nodes on the real /bin/sh: approval, exit codes, output tails, the input in the
// environment and in its file, and nothing left running after a stop or a lingering child.

#include <unistd.h>

#include <fstream>

#include "flows/fixture.hpp"
#include "support/proc_scan.hpp"

namespace mv::flows::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Base of the tests that run real commands. A run needs its question answered before the command
// starts: run_shell does so by itself, while tests that act during the run start the flow and send
// the decision on their own.
class ShellNodes : public FlowsTest {
 protected:
  void SetUp() override {
    FlowsTest::SetUp();
    // The folder must exist first, since a shell node whose working folder is missing is refused.
    fs::create_directories(scratch());
  }
  json::Ordered shell(const std::string& command, json::Ordered extra = json::Ordered::object()) {
    json::Ordered c{{"command", command}, {"cwd", scratch().string()}};
    // Extra fields go in last, so one named "command" or "cwd" replaces the default.
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return node("sh", "shell", c);
  }
  // Runs START(text) -> SHELL -> OUTPUT, allowing the command when it asks; gives the record.
  json::Ordered run_shell(const json::Ordered& sh, const std::string& input = "", std::uint64_t ch = 1) {
    // The wires and the decision name the node "sh", so the node passed in must carry that id. It
    // is nodes[1] in the record, the output nodes[2].
    auto f = flow_of({node("s", "start", {{"text", input}}), sh, node("o", "output")}, {wire("s", "sh"), wire("sh", "o")});
    auto id = start(f, ch);
    // A node refused before its question sends no decision; the wait then gives false and the
    // record is fetched without an answer.
    if (wait_event("decision", ch, std::chrono::seconds(5)))
      driver().call_json("flow_decide", {{"runId", id}, {"nodeId", "sh"}, {"allow", true}});
    return finished(ch);
  }
  // Empty when the channel saw no decision, which the refusal test uses to show that nothing was
  // asked.
  std::string decision_text(std::uint64_t ch = 1) {
    for (const auto& e : events(ch))
      if (e["type"] == "decision") return e["text"];
    return {};
  }
};

TEST_F(ShellNodes, ExitCodesOutputAndContinueOnError) {
  // The pauses keep the writes to the two streams apart, so that their order in the joined output
  // is certain.
  const std::string cmd = "echo out1; sleep 0.1; echo err1 >&2; sleep 0.1; echo out2; exit 2";
  auto rec = run_shell(shell(cmd), "", 1);
  EXPECT_EQ(rec["nodes"][1]["error"], "Command exited with status 2.\nout1\nerr1\nout2\n");
  EXPECT_EQ(rec["nodes"][2]["state"], "skipped");
  EXPECT_EQ(decision_text(1), "$ " + cmd + "\nin " + scratch().string() + "\n\nFLOW_INPUT: 0 characters from the previous node");

  // With "1" the failed command passes its output on, headed by its exit status. The value "true"
  // does not switch this on, as the next run shows.
  rec = run_shell(shell(cmd, {{"continueOnError", "1"}}), "", 2);
  EXPECT_EQ(rec["result"], "exit 2\nout1\nerr1\nout2\n");
  rec = run_shell(shell(cmd, {{"continueOnError", "true"}}), "", 3);
  EXPECT_EQ(rec["status"], "failed");

  // The shell's printf writes byte 0xFF, which is not valid UTF-8 and comes out as U+FFFD, the
  // bytes EF BF BD. The expected literal is split because the "b" would otherwise be read as a hex
  // digit.
  rec = run_shell(shell("printf 'a\\377b'"), "", 4);
  EXPECT_EQ(rec["result"], "exit 0\na\xEF\xBF\xBD" "b");
  // 10003 characters are printed and the last 6000 are kept: 5997 times "a" and the three of
  // "END".
  rec = run_shell(shell("head -c 10000 /dev/zero | tr '\\0' a; printf END"), "", 5);
  const std::string kept = rec["result"];
  EXPECT_EQ(kept, "exit 0\n" + std::string(5997, 'a') + "END");
  bool small_previews = true;
  // The finished output starts with "exit" and may be longer; only the previews sent before it are
  // held to 1500 bytes.
  for (const auto& e : events(5))
    if (e["type"] == "node_output" && e["node_id"] == "sh" && e["text"].get<std::string>().rfind("exit", 0) != 0)
      small_previews = small_previews && e["text"].get<std::string>().size() <= 1500;
  EXPECT_TRUE(small_previews);
}

// A command's output leaves the node redacted: the next node, a model prompt or another command,
// never receives a key the command printed.
TEST_F(ShellNodes, AKeyACommandPrintsNeverReachesTheNextNode) {
  const std::string key = "sk-proj-" + std::string(40, 'Q') + "123";
  // The second command writes its input to this file, which shows what it really received; the
  // record alone could not, as outputs are redacted there anyway.
  const fs::path seen = scratch() / "seen.txt";
  auto f = flow_of({node("s", "start", {{"text", ""}}), node("sh", "shell", {{"command", "echo key " + key}, {"cwd", scratch().string()}}),
                    node("sh2", "shell", {{"command", "printf '%s' \"$FLOW_INPUT\" > " + seen.string()}, {"cwd", scratch().string()}}),
                    node("o", "output")},
                   {wire("s", "sh"), wire("sh", "sh2"), wire("sh2", "o")});
  auto id = start(f);
  // Both commands ask, one after the other. The decision is looked up by node id because the first
  // one stays among the events and would satisfy a plain wait for the second.
  for (const char* n : {"sh", "sh2"}) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    bool asked = false;
    while (!asked && Clock::now() < end) {
      for (const auto& e : events())
        if (e.value("type", "") == "decision" && e.value("node_id", "") == n) asked = true;
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(asked) << n;
    driver().call_json("flow_decide", {{"runId", id}, {"nodeId", n}, {"allow", true}});
  }
  auto rec = finished();
  EXPECT_EQ(rec["status"], "done") << json::write(rec);
  std::ifstream in(seen);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "exit 0\nkey [REDACTED]\n");
}

TEST_F(ShellNodes, RefusalsBeforeAndAtTheQuestion) {
  // A command of blanks alone counts as none.
  auto rec = run_shell(shell("   "), "", 1);
  EXPECT_EQ(rec["nodes"][1]["error"], "Enter a command.");
  std::ofstream(scratch() / "file") << "x";
  // The path exists but is a file, and it is refused just like a missing folder.
  rec = run_shell(node("sh", "shell", {{"command", "true"}, {"cwd", (scratch() / "file").string()}}), "", 2);
  EXPECT_EQ(rec["nodes"][1]["error"], "The working folder " + (scratch() / "file").string() + " does not exist.");
  for (auto ch : {1, 2}) EXPECT_TRUE(decision_text(ch).empty());

  auto f = flow_of({node("s", "start"), shell("true")}, {wire("s", "sh")});
  auto id = start(f, 3);
  ASSERT_TRUE(wait_event("decision", 3));
  // From the approval queue, as a shell entry.
  auto queue = driver().ok("approvals_list");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["tool"], "shell");
  EXPECT_EQ(queue[0]["summary"], "Run this command?");
  driver().call_json("approvals_resolve", {{"id", id + ":sh"}, {"allow", false}});
  EXPECT_EQ(finished(3)["nodes"][1]["error"], "The command was not approved.");
}

TEST_F(ShellNodes, ALongInputReachesTheCommandThroughItsFileAndTheCutVariable) {
  std::string input;
  for (int i = 0; i < 250000; ++i) input += "\xE6\xBC\xA2";  // 漢, three bytes
  // Three lines come back: the bytes in the variable, the bytes in the file, and the file's path.
  auto rec = run_shell(shell("printf %s \"$FLOW_INPUT\" | wc -c; wc -c < \"$FLOW_INPUT_FILE\"; echo \"$FLOW_INPUT_FILE\""), input);
  // At three bytes a character, 43666 make 130998 bytes and one more would make 131001, over the
  // limit. The file's 100000 characters make 300000 bytes.
  const std::string out = rec["result"];
  // 43666 characters fit in 131000 bytes; the file holds the first 100000 characters.
  EXPECT_EQ(out.substr(0, out.find('/')), "exit 0\n130998\n300000\n");
  // The lines before the path hold no slash, so it runs from the first slash to the last line
  // break.
  const std::string file = out.substr(out.find('/'), out.rfind('\n') - out.find('/'));
  EXPECT_FALSE(fs::exists(file)) << file;
  // The question gives the length of the cut variable, not that of the whole input.
  EXPECT_NE(decision_text().find("FLOW_INPUT: 43666 characters"), std::string::npos);
}

// A sleep's duration with the test's pid in it, so another run of these tests at the same time
// (another checkout's) never counts as ours.
std::string own(const std::string& seconds) { return seconds + "." + std::to_string(::getpid()); }

TEST_F(ShellNodes, ABackgroundChildDoesNotHoldTheNodeAndIsEnded) {
  const auto t0 = Clock::now();
  // The sleep inherits the shell's output, so reading until that closes would take over ten
  // minutes. The node must end with the shell itself.
  auto rec = run_shell(shell("sleep " + own("617") + " & echo hi"));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(rec["result"], "exit 0\nhi\n");
  EXPECT_TRUE(mv::testing::processes_running({"sleep", own("617")}).empty());
}

TEST_F(ShellNodes, StopEndsACommandThatIgnoresTerm) {
  // An ignored signal stays ignored in the programs the shell starts, so TERM ends neither the
  // shell nor the sleep.
  auto f = flow_of({node("s", "start"), shell("trap '' TERM; sleep " + own("619") + "; echo never")}, {wire("s", "sh")});
  auto id = start(f);
  ASSERT_TRUE(wait_event("decision"));
  driver().call_json("flow_decide", {{"runId", id}, {"nodeId", "sh"}, {"allow", true}});
  const auto until = Clock::now() + std::chrono::seconds(5);
  // Once the sleep is there, the trap before it has been set; a stop sent earlier might meet a
  // shell that still obeys TERM.
  while (mv::testing::processes_running({"sleep", own("619")}).empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(mv::testing::processes_running({"sleep", own("619")}).empty());
  const auto t0 = Clock::now();
  driver().ok("flow_stop", json::write(json::Ordered{{"runId", id}}));
  auto rec = finished();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_EQ(rec["status"], "stopped");
  EXPECT_TRUE(mv::testing::processes_running({"sleep", own("619")}).empty());
}

TEST_F(ShellNodes, TheExitStopsARunningFlowAndItsCommand) {
  auto f = flow_of({node("s", "start"), shell("trap '' TERM; sleep " + own("621"))}, {wire("s", "sh")});
  auto id = start(f);
  ASSERT_TRUE(wait_event("decision"));
  driver().call_json("flow_decide", {{"runId", id}, {"nodeId", "sh"}, {"allow", true}});
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (mv::testing::processes_running({"sleep", own("621")}).empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto t0 = Clock::now();
  // No flow_stop is sent: the exit itself must end the run. The checks after it do not poll, so
  // slot and processes must be clear when it returns.
  on_exit(state());
  // Within the program's bounded exit, although the command ignores TERM.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(mv::testing::processes_running({"sleep", own("621")}).empty());
}

// The highest resident memory of this process so far, in kB, or 0 if the line is absent. It is a
// peak, so memory that was used and given back still shows.
long high_water_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST_F(ShellNodes, MemoryStaysFlatThroughAHundredMegabytesOfOutput) {
  run_shell(shell("head -c 1000000 /dev/zero"), "", 1);  // warm up the paths once
  const long before = high_water_kb();
  auto rec = run_shell(shell("head -c 100000000 /dev/zero | tr '\\0' x"), "", 2);
  EXPECT_EQ(rec["result"], "exit 0\n" + std::string(6000, 'x'));
  // The limit is 16384 kB, while the output is about 97656 kB; holding it all in memory would go
  // far past it.
  EXPECT_LT(high_water_kb() - before, 16 * 1024);
}

}  // namespace
}  // namespace mv::flows::testing
