// Terminal sessions over real shells and pseudo-terminals: sizes, output to the last byte, the
// exit, the limits, and closing that leaves nothing of the session running.
#include "terminal/sessions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "base/process.hpp"
#include "terminal/processes.hpp"
#include "terminal_fixture.hpp"

namespace mv::terminal::testing {
namespace {

TEST_F(TerminalTest, SizeIsSetAtOpenAndByResizeWithinItsBounds) {
  const std::string id = open(1, 100, 30);
  // stty size prints rows before columns, so 100 columns by 30 rows reads back as "30 100".
  type(id, "stty size\n");
  ASSERT_TRUE(wait_output(1, "30 100\r\n")) << output(1);
  ASSERT_TRUE(driver().call_json("terminal_resize", {{"id", id}, {"cols", 132}, {"rows", 40}}).ok);
  type(id, "stty size; tput cols\n");
  ASSERT_TRUE(wait_output(1, "40 132\r\n132\r\n")) << output(1);

  struct Case {
    int asked;
    int got;
  };
  // Both dimensions are clamped to 2 through 1000: 0 and 1 become 2, 5000 becomes 1000, and the
  // bounds themselves pass unchanged.
  for (Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{999, 999}, Case{1000, 1000}, Case{5000, 1000}}) {
    // The search starts after the output so far. The first three cases all expect "2 2", so
    // without this offset the second and third would match the first one's answer.
    const std::size_t from = output(1).size();
    ASSERT_TRUE(driver().call_json("terminal_resize", {{"id", id}, {"cols", c.asked}, {"rows", c.asked}}).ok);
    type(id, "stty size\n");
    const std::string want = std::to_string(c.got) + " " + std::to_string(c.got) + "\r\n";
    EXPECT_TRUE(wait_output(1, want, std::chrono::seconds(10), from)) << c.asked << ": " << output(1).substr(from);
  }
}

TEST_F(TerminalTest, AShellThatExitsSendsEveryByteThenItsCode) {
  // 3.75 MB of random bytes print as 5 MB of base64.
  std::mt19937 gen(7);
  // Base64 turns 3 bytes into 4 characters, so 3,750,000 bytes give 5,000,000 characters, with
  // line breaks on top.
  std::string bytes(3'750'000, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // base64 reads it.
  std::ofstream(project() / "data.bin", std::ios::binary) << bytes;
  auto expected = process::run({.argv = {"base64", (project() / "data.bin").string()}});
  ASSERT_TRUE(expected.ok());
  std::string want;
  // The terminal sends each newline as a carriage return and a newline, so the expected text is
  // rewritten the same way.
  for (char c : expected->out) want += c == '\n' ? std::string("\r\n") : std::string(1, c);

  const std::string id = open(1);
  // The exit is on the same line, so the shell ends right after base64 has written its last byte,
  // when output may still be on its way to the page.
  type(id, "base64 data.bin; exit 3\n");
  ASSERT_TRUE(wait_exit(1, std::chrono::seconds(30)));
  const std::string out = output(1);
  // A search instead of a comparison, because the output also holds the prompt and the echo of the
  // typed line.
  EXPECT_NE(out.find(want), std::string::npos) << "got " << out.size() << " bytes";
  EXPECT_EQ(exit_code(1), 3);
  // Output comes as written texts, each the very bytes json::write makes of its message.
  std::size_t batches = 0;
  for (const auto& m : driver().channel(1).messages()) {
    if (!m.data || m.data->value("type", "") != "data") continue;
    ++batches;
    ASSERT_TRUE(m.written) << json::write(*m.data);
    EXPECT_EQ(*m.written, json::write(*m.data));
  }
  EXPECT_GT(batches, 1u);
  // The exit event is the last message, and the session is gone.
  EXPECT_EQ(driver().channel(1).data().back().value("type", ""), "exit");
  EXPECT_EQ(driver().err("terminal_write", R"({"id":")" + id + R"(","data":"x"})"), "That terminal is closed.");
  EXPECT_EQ(terms_->size(), 0u);
}

// $$ is the shell's own pid, so the second case kills the shell itself with signal 9 and gives 128
// + 9 = 137. Plain exit codes pass through unchanged, up to 255.
TEST_F(TerminalTest, ExitCodeOfASignalIs128PlusItsNumber) {
  struct Case {
    std::string line;
    int code;
  };
  // Each case opens its session on a channel of its own, so an earlier shell's exit event cannot
  // satisfy a later wait.
  std::uint64_t ch = 1;
  for (const Case& c : {Case{"exit 0\n", 0}, Case{"kill -9 $$\n", 137}, Case{"exit 255\n", 255}}) {
    const std::string id = open(ch);
    type(id, c.line);
    ASSERT_TRUE(wait_exit(ch)) << c.line;
    EXPECT_EQ(exit_code(ch), c.code) << c.line;
    ++ch;
  }
}

TEST_F(TerminalTest, TheShellGetsOnlyTheTerminalAsDescriptors) {
  const std::string id = open(1);
  // The shell works out 40+2, so "listed-42" appears only once the command has run; the echo of
  // the typed line still shows the sum. The redirection is opened in the child that runs ls, so
  // fds.txt is not among the shell's own descriptors.
  type(id, "ls -l /proc/$$/fd > fds.txt; echo listed-$((40+2))\n");
  ASSERT_TRUE(wait_output(1, "listed-42")) << output(1);
  auto session = terms_->get(id);
  ASSERT_TRUE(session);
  std::ifstream in(project() / "fds.txt");
  std::string line;
  int entries = 0;
  while (std::getline(in, line)) {
    // ls -l begins a directory listing with a total line, which is no descriptor.
    if (line.rfind("total", 0) == 0) continue;
    ++entries;
    EXPECT_NE(line.find("-> " + session->device().string()), std::string::npos) << line;
  }
  // Standard input, output and error at least. The shell may keep further descriptors, as long as
  // they too point at this terminal.
  EXPECT_GE(entries, 3);
}

TEST_F(TerminalTest, OpenWorksInTheProjectFolderAndRefusesOtherWindowsAndBadFolders) {
  json::Ordered args = {
      {"runId", ""}, {"projectPath", project().string()}, {"cols", 80}, {"rows", 24}, {"onEvent", {{"__channel", 1}}}};
  auto a = driver().call_json("terminal_open", args);
  ASSERT_TRUE(a.ok) << a.error();
  // The reported folder has its symbolic links resolved, so the comparison needs the canonical
  // path as well.
  EXPECT_EQ(a.value["cwd"], fs::canonical(project()).string());
  const std::string id = a.value["id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  type(id, "pwd\n");
  EXPECT_TRUE(wait_output(1, fs::canonical(project()).string() + "\r\n"));

  const std::string main_only = "The terminal is only available in the main window.";
  // The third argument names the calling window. The arguments and the id are otherwise valid, so
  // the calling window is the only reason left for these four refusals.
  EXPECT_EQ(driver().call_json("terminal_open", args, "quick").error(), main_only);
  EXPECT_EQ(driver().call_json("terminal_write", {{"id", id}, {"data", "x"}}, "quick").error(), main_only);
  EXPECT_EQ(driver().call_json("terminal_resize", {{"id", id}, {"cols", 9}, {"rows", 9}}, "quick").error(), main_only);
  EXPECT_EQ(driver().call_json("terminal_close", {{"id", id}}, "quick").error(), main_only);

  args["projectPath"] = (scratch() / "missing").string();
  EXPECT_NE(driver().call_json("terminal_open", args).error().find("is not usable"), std::string::npos);
  // The first session is still the only one: the refused close did not end it, and neither failed
  // open left a session behind.
  EXPECT_EQ(terms_->size(), 1u);
}

TEST_F(TerminalTest, LimitsOfSessionsPastesAndQueuedInput) {
  std::vector<std::string> ids;
  for (std::uint64_t ch = 1; ch <= 12; ++ch) ids.push_back(open(ch));
  json::Ordered args = {
      {"projectPath", project().string()}, {"cols", 80}, {"rows", 24}, {"onEvent", {{"__channel", 99}}}};
  EXPECT_EQ(driver().call_json("terminal_open", args).error(), "12 terminals are open. Close one first.");
  // A closed session frees its place by the time the command returns, so the next open succeeds
  // without waiting.
  ASSERT_TRUE(driver().call_json("terminal_close", {{"id", ids.back()}}).ok);
  ids.pop_back();
  ASSERT_TRUE(driver().call_json("terminal_open", args).ok);

  const std::string id = ids.front();
  type(id, "sleep 60\n");  // nothing reads the terminal's input from now on
  // Waits for the echo of the command before the large writes begin.
  ASSERT_TRUE(wait_output(1, "sleep 60\r\n"));
  auto write = [&](std::size_t n) {
    return driver().call_json("terminal_write", {{"id", id}, {"data", std::string(n, 'a')}});
  };
  // One byte over the limit of 1,048,576 for a single write, so it is refused for its size,
  // whatever is already queued.
  EXPECT_EQ(write(1'048'577).error(), "That is too much to paste into the terminal at once.");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(write(1'048'576).ok) << i;  // up to 4,194,304 may wait
  // Four writes of 1,048,576 bytes come to 4,194,304, which is the whole allowance, so a fifth of
  // the same size is turned away. An empty write adds nothing and is still accepted.
  EXPECT_EQ(write(1'048'576).error(), "The program in the terminal is not reading its input right now.");
  EXPECT_TRUE(write(0).ok);

  EXPECT_EQ(driver().call_json("terminal_write", {{"id", "nope"}, {"data", "x"}}).error(), "That terminal is closed.");
  EXPECT_EQ(driver().call_json("terminal_resize", {{"id", "nope"}, {"cols", 9}, {"rows", 9}}).error(),
            "That terminal is closed.");
  // Closing an unknown id succeeds, unlike writing or resizing, so closing a terminal that has
  // already ended is no error.
  EXPECT_TRUE(driver().call_json("terminal_close", {{"id", "nope"}}).ok);
}

// ---- closing ---------------------------------------------------------------------------------

enum class CloseBy { command, run, folder, all };

// Runs the same test once for each way of closing, so all of them are held to the same cleanup.
class TerminalCloseTest : public TerminalTest, public ::testing::WithParamInterface<CloseBy> {};

TEST_P(TerminalCloseTest, EndsTheShellItsJobsAndWhatLeftTheSession) {
  // Each way gets its own block of ten durations, for instance 61010 to 61013 for CloseBy::run, so
  // a sleep is matched only to the case that started it.
  const int base = 61000 + 10 * static_cast<int>(GetParam());
  auto spawned =
      terminal_spawn(terms_, fs::canonical(project()), std::string("run-7"), 80, 24, driver().channel_ptr(1));
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  const std::string id = (*spawned)["id"].get<std::string>();
  // The test's pid in each duration, so another run of these tests at the same time (another
  // checkout's) never counts as ours.
  auto n = [&](int i) { return std::to_string(base + i) + "." + std::to_string(::getpid()); };
  // Four kinds of process that closing has to reach: a plain background job, one that ignores the
  // hangup signal (an ignored signal stays ignored across exec), one that setsid moved to another
  // session, and the foreground job.
  type(id, "sleep " + n(0) + " &\n");
  type(id, "(trap '' HUP; exec sleep " + n(1) + ") &\n");
  type(id, "setsid sleep " + n(2) + " &\n");
  type(id, "sleep " + n(3) + "\n");
  std::vector<std::vector<std::string>> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back({"sleep", n(i)});
  const auto seen_until = Clock::now() + std::chrono::seconds(10);
  auto all_seen = [&] {
    for (const auto& j : jobs)
      if (processes_running(j).empty()) return false;
    return true;
  };
  while (!all_seen() && Clock::now() < seen_until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // All four must be seen running first; a sleep that never started would otherwise count as
  // ended.
  ASSERT_TRUE(all_seen()) << output(1);
  // Ctrl+Z. A stopped process does not act on a hangup until it is continued, so this adds one
  // more state that closing must cope with.
  type(id, "\x1a");  // the foreground sleep becomes a stopped job
  ASSERT_TRUE(wait_output(1, "Stopped")) << output(1);
  // Read while the session still exists, because after the close it can no longer be looked up by
  // its id.
  const pid_t shell = terms_->get(id)->shell_pid();

  switch (GetParam()) {
    case CloseBy::command: ASSERT_TRUE(driver().call_json("terminal_close", {{"id", id}}).ok); break;
    case CloseBy::run: EXPECT_EQ(terminal_close_run(*terms_, "run-7").size(), 1u); break;
    // The folder given here is scratch(), not the session's own working folder, so this also
    // covers a session that runs further down the tree.
    case CloseBy::folder: EXPECT_EQ(terminal_close_under(*terms_, scratch()).size(), 1u); break;
    case CloseBy::all: EXPECT_EQ(terminal_close_all(*terms_).size(), 1u); break;
  }
  const auto until = Clock::now() + std::chrono::seconds(2);
  auto any_left = [&] {
    for (const auto& j : jobs)
      if (!processes_running(j).empty()) return true;
    // Signal 0 sends nothing and only checks that the pid exists. A shell that has died but was
    // not reaped still counts, so closing must reap it too.
    return ::kill(shell, 0) == 0;
  };
  while (any_left() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& j : jobs) EXPECT_TRUE(processes_running(j).empty()) << j[1];
  EXPECT_NE(::kill(shell, 0), 0) << "the shell is still there";
  // The page still gets the end.
  EXPECT_TRUE(wait_exit(1, std::chrono::seconds(2)));
  EXPECT_EQ(terms_->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, TerminalCloseTest,
                         ::testing::Values(CloseBy::command, CloseBy::run, CloseBy::folder, CloseBy::all));

TEST_F(TerminalTest, AShellThatExitsTakesWhatItLeftOnItsTerminalWithIt) {
  // What a shell leaves when it exits is ended too, whether it is in the shell's group or left
  // the session and only holds the terminal open; a shell that leaves nothing ends as well.
  auto n = [&](int i) { return std::to_string(62000 + i) + "." + std::to_string(::getpid()); };
  const std::string id = open(1);
  type(id, "(trap '' HUP; exec sleep " + n(0) + ") &\n");
  type(id, "setsid sleep " + n(1) + " &\n");
  const std::vector<std::vector<std::string>> jobs = {{"sleep", n(0)}, {"sleep", n(1)}};
  const auto seen_until = Clock::now() + std::chrono::seconds(10);
  // With true, asks whether every job is up, for the wait before the exit; with false, whether at
  // least one is, for the wait afterwards.
  auto running = [&](bool all) {
    std::size_t up = 0;
    for (const auto& j : jobs) up += processes_running(j).empty() ? 0 : 1;
    return all ? up == jobs.size() : up > 0;
  };
  while (!running(true) && Clock::now() < seen_until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(running(true)) << output(1);
  type(id, "exit 4\n");
  ASSERT_TRUE(wait_exit(1, std::chrono::seconds(5)));
  // The code is the shell's own, unaffected by the processes that were ended along with it.
  EXPECT_EQ(exit_code(1), 4);
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (running(false) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running(false));

  const std::string quiet = open(2);
  type(quiet, "exit 0\n");
  EXPECT_TRUE(wait_exit(2, std::chrono::seconds(5)));
  EXPECT_EQ(exit_code(2), 0);
}

TEST_F(TerminalTest, ClosingByFolderAndRunPicksOnlyTheirSessions) {
  fs::create_directories(project() / "sub");
  fs::create_directories(scratch() / "project-two");
  auto make = [&](const fs::path& cwd, std::optional<std::string> run, std::uint64_t ch) {
    auto r = terminal_spawn(terms_, cwd, run, 80, 24, driver().channel_ptr(ch));
    EXPECT_TRUE(r.ok()) << r.error();
  };
  make(project(), std::nullopt, 1);
  make(project() / "sub", std::string("a"), 2);
  make(scratch() / "project-two", std::string("b"), 3);
  // "project" is not a prefix of "project-two": components, not characters.
  EXPECT_EQ(terminal_close_under(*terms_, project()).size(), 2u);
  // Run "a" belonged to the session in project()/sub, which the close by folder has just ended, so
  // nothing is left to pick. Run "b" lies outside that folder and is still open.
  EXPECT_EQ(terminal_close_run(*terms_, "a").size(), 0u);
  EXPECT_EQ(terminal_close_run(*terms_, "b").size(), 1u);
  EXPECT_EQ(terms_->size(), 0u);
}

// ---- output waits for the page ----------------------------------------------------------------

// A page's channel that can stop taking what is sent: meanwhile what was sent waits (and
// counts as waiting); once it takes again, it hashes the output between two markers.
class SlowPage : public app::Channel {
 public:
  // Output arrives as base64 text. It is held in that form while paused and decoded only for
  // hashing, and messages of another type, such as the exit, are ignored.
  void send(const json::Ordered& m) override {
    std::lock_guard lk(m_);
    if (m.value("type", "") != "data") return;
    const std::string data = m["data"].get<std::string>();
    if (paused_) {
      held_.push_back(data);
      held_bytes_ += data.size();
      return;
    }
    hash_.feed(base64_decode(data));
  }
  void send_bytes(std::vector<std::uint8_t>) override {}
  // Counts the base64 text, not the decoded bytes, so 3 bytes of output weigh 4 here.
  std::size_t waiting() const override {
    std::lock_guard lk(m_);
    return held_bytes_;
  }
  // Hashes the held output in order of arrival under the same lock that send takes. A new message
  // therefore cannot slip in ahead of older ones, which would change the digest.
  void resume() {
    std::lock_guard lk(m_);
    paused_ = false;
    for (const auto& d : held_) hash_.feed(base64_decode(d));
    held_.clear();
    held_bytes_ = 0;
  }
  bool done() const {
    std::lock_guard lk(m_);
    return hash_.done();
  }
  std::string digest() const {
    std::lock_guard lk(m_);
    return hash_.digest();
  }
  std::size_t hashed() const {
    std::lock_guard lk(m_);
    return hash_.hashed();
  }

 private:
  mutable std::mutex m_;
  // Starts paused, so the page takes nothing until resume is called.
  bool paused_ = true;
  std::vector<std::string> held_;
  std::size_t held_bytes_ = 0;
  mv::testing::MarkedHash hash_;
};

// The second field of statm is the resident size in pages, hence the factor: 5000 pages of 4096
// bytes are 20,480,000 bytes.
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(TerminalTest, OutputWaitsWhileThePageTakesNothingAndLosesNothing) {
  // 100 MB of random bytes and their SHA-256, made without holding them in memory.
  const fs::path big = project() / "big.bin";
  const std::string want = mv::testing::write_random_file(big.string(), 100, 11);
  auto page = std::make_shared<SlowPage>();
  auto spawned = terminal_spawn(terms_, project(), std::nullopt, 80, 24, page);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  auto session = terms_->get((*spawned)["id"].get<std::string>());
  const std::size_t start = resident_bytes();
  // Turning off opost keeps the terminal from rewriting newlines, which would change the hash. The
  // markers hold the byte 1, which printf produces from the typed backslash and digits, so an echo
  // of the command line cannot pass for a marker.
  ASSERT_TRUE(
      session->write("stty -opost -echo; printf '\\001BEGIN\\001'; cat big.bin; printf '\\001END\\001'\n").ok());

  // Unread, the output stops at about 1 MiB waiting (the rest stays with cat, which blocks).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The upper bound leaves room for some batches beyond the limit; the lower one shows that output
  // really flowed before it stopped.
  EXPECT_LE(page->waiting(), kHeldBytes + 4 * kBatchBytes + 128 * 1024);
  EXPECT_GE(page->waiting(), kHeldBytes / 2);
  // Catches output piling up elsewhere in the process: 100 MiB held in memory would far exceed a
  // growth of 16 MiB.
  EXPECT_LT(resident_bytes(), start + (std::size_t{16} << 20));

  page->resume();
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (!page->done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(page->done()) << page->hashed() << " bytes hashed";
  // The exact count between the markers tells lost or repeated bytes apart from changed ones,
  // which only the digest would show.
  EXPECT_EQ(page->hashed(), std::size_t{100} << 20);
  EXPECT_TRUE(page->digest() == want);
}

TEST(ChooseShell, AbsoluteExecutableFilesOnly) {
  const fs::path dir = fs::temp_directory_path() / ("mv-shell-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "#!/bin/sh\n";
  // An absolute path to an existing file, but without execute permission, so that this alone is
  // what rules it out.
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::optional<std::string> shell;
    std::string chosen;
  };
  // Everything but the last case falls back to /bin/sh: unset, not absolute, missing, a directory,
  // and not executable. The directory matters because directories normally carry execute
  // permission, so a check of that permission alone would accept it.
  for (const Case& c :
       {Case{std::nullopt, "/bin/sh"}, Case{"bash", "/bin/sh"}, Case{"/no/such/shell", "/bin/sh"},
        Case{dir.string(), "/bin/sh"}, Case{(dir / "plain").string(), "/bin/sh"}, Case{"/bin/bash", "/bin/bash"}}) {
    if (c.shell) ::setenv("SHELL", c.shell->c_str(), 1);
    else ::unsetenv("SHELL");
    EXPECT_EQ(choose_shell(), c.chosen) << c.shell.value_or("(unset)");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mv::terminal::testing
