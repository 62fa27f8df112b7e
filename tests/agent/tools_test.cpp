// The built-in agent's tools: call parsing, file tools, the shell with its group kill and
// redaction, a write that a stop interrupts, the line diff, the web tool and HTML to text.

#include <fstream>
#include <unistd.h>

#include "agent/diff.hpp"
#include "agent/file_tools.hpp"
#include "agent/html_text.hpp"
#include "agent/runner_fixture.hpp"
#include "agent/shell_tool.hpp"
#include "agent/tools.hpp"
#include "agent/web_tool.hpp"
#include "app/work_dirs.hpp"
#include "base/sandbox.hpp"
#include "base/url_host.hpp"
#include "support/proc_scan.hpp"

namespace mv::agent::testing {
namespace {

// Each case gives a model's text, the calls expected in it and the first call's arguments. A brace
// inside a string does not count and a stray closing one is skipped, but an opening brace that is
// not closed hides the call after it. An array of calls is read; a call nested under another key
// is not.
TEST(ToolCalls, PlainJsonCallsAreFoundInText) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    // The arguments as json::write prints them, with sorted keys: "content" comes before "path"
    // although the text has them the other way round.
    std::string first_args;
  };
  // Arguments may be an object or a string holding one, and a string that does not parse becomes
  // an empty object. "parameters" is used when "arguments" is missing; an "arguments" of the wrong
  // type still wins and becomes empty.
  std::vector<Case> cases = {
      {R"(prose {"name": "read_file", "arguments": {"path": "README.md"}} more)", {"read_file"}, R"({"path":"README.md"})"},
      {R"({"name":"list_files","arguments":{}} and {"name":"search","arguments":{"pattern":"x"}})", {"list_files", "search"}, "{}"},
      {R"({"name":"read_file","arguments":"{\"path\": \"a\"}"})", {"read_file"}, R"({"path":"a"})"},
      {R"({"name":"read_file","arguments":"not json"})", {"read_file"}, "{}"},
      {R"({"name":"read_file","parameters":{"path":"p"}})", {"read_file"}, R"({"path":"p"})"},
      {R"({"name":"read_file","arguments":[1],"parameters":{"path":"p"}})", {"read_file"}, "{}"},
      {R"({"name":"write_file","arguments":{"path":"a","content":"} \" {"}})", {"write_file"}, R"({"content":"} \" {","path":"a"})"},
      {R"(} {"name":"read_file","arguments":{}})", {"read_file"}, "{}"},
      {R"({ never closed {"name":"read_file","arguments":{}})", {}, ""},
      {R"([{"name":"read_file","arguments":{}},{"name":"search","arguments":{}}])", {"read_file", "search"}, "{}"},
      {R"({"tool_calls":[{"name":"read_file","arguments":{}}]})", {}, ""},
      {R"({"name":"search_docs","arguments":{"query":"x"}})", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto calls = extract_json_tool_calls(c.text);
    std::vector<std::string> names;
    for (const auto& k : calls) names.push_back(k.name);
    EXPECT_EQ(names, c.names);
    // Cases that expect no call have no first element to look at.
    if (!calls.empty()) {
      EXPECT_EQ(json::write(calls[0].arguments), c.first_args);
    }
  }
}

// The second argument adds a tool when the mode may change things: auto with true gives seven, ask
// with false gives six, and read only stays at its three even with true.
TEST(ToolCatalogue, OfferedToolsFollowTheAccessMode) {
  EXPECT_EQ(tool_spec_names(tool_specs_for_session(runs::AccessMode::read_only, true)),
            (std::vector<std::string>{"list_files", "read_file", "search"}));
  EXPECT_EQ(tool_spec_names(tool_specs_for_session(runs::AccessMode::ask, false)),
            (std::vector<std::string>{"list_files", "read_file", "search", "write_file", "edit_file", "run_command"}));
  EXPECT_EQ(tool_specs_for_session(runs::AccessMode::auto_, true).size(), 7u);
  const auto specs = builtin_tool_specs();
  // Index 5 is run_command, the sixth name in the list above, so the order of the specs matters
  // here.
  EXPECT_EQ(specs[5]["function"]["description"],
            "Run a shell command (sh) with the project root as the working directory. 120 second timeout.");
  EXPECT_EQ(json::write(specs[0]).rfind(R"({"function":{"description":)", 0), 0u);
}

TEST(FileTools, PathsStayInsideTheProject) {
  RunHarness h;
  h.write("sub/notes.txt", "n\n");
  // The sibling's path begins with the project's own path, so "…2/a" would pass a plain comparison
  // of text prefixes. The check has to compare whole path components.
  fs::create_directory(h.dir().string() + "2");
  // The link lies inside the project but leads out of it, so "out/hosts" is caught only when links
  // are resolved.
  fs::create_symlink("/etc", h.dir() / "out");
  const auto root = h.dir();
  for (const std::string& bad : std::vector<std::string>{"..", "sub/../../x", "/etc/passwd", root.string() + "2/a", "out/hosts"}) {
    auto r = resolve_in_project(root, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Path " + bad + " is outside the project folder.");
  }
  EXPECT_EQ(resolve_in_project(root, "sub/../sub/notes.txt").value(), root / "sub/notes.txt");
  // Neither the folders nor the file exist yet. The path is still resolved, since a tool that
  // creates files needs it.
  EXPECT_EQ(resolve_in_project(root, "new/dir/f.txt").value(), root / "new/dir/f.txt");
  // This folder lies beside the harness's own, so it is removed by hand.
  fs::remove_all(root.string() + "2");
}

// The system's calls end a path at its first NUL, so "a.txt\0.x" would name a.txt; an empty
// path names no file. Both are refused before anything is read or written.
TEST(FileTools, AnEmptyPathOrOneHoldingANulTouchesNoFile) {
  RunHarness h;
  h.write("a.txt", "kept");
  // The length is given because the string would otherwise end at its first NUL. Five characters,
  // the NUL, two more and the literal's closing NUL make 9.
  const std::string nul("a.txt\0.x", 9);
  const struct {
    const char* tool;
    json::Value args;
    std::string error;
  } cases[] = {
      {"write_file", {{"path", nul}, {"content", "lost"}}, "path holds a NUL character."},
      {"edit_file", {{"path", nul}, {"old_text", "kept"}, {"new_text", "lost"}}, "path holds a NUL character."},
      {"read_file", {{"path", nul}}, "path holds a NUL character."},
      {"search", {{"pattern", "kept"}, {"path", nul}}, "path holds a NUL character."},
      {"write_file", {{"path", " "}, {"content", "lost"}}, "path is empty."},
      {"edit_file", {{"path", ""}, {"old_text", "kept"}, {"new_text", "lost"}}, "path is empty."},
      {"read_file", {{"path", ""}}, "path is empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + json::write(c.args));
    auto r = file_tools_blocking(h.dir(), c.tool, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(h.read("a.txt"), "kept");
  // A single entry in the folder shows that no call created a file under a shortened or odd name.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.dir()), fs::directory_iterator()), 1);
  // Where a folder is meant, an empty path is still the project's own.
  EXPECT_EQ(file_tools_blocking(h.dir(), "list_files", {{"path", ""}}).value(), "a.txt");
}

TEST(FileTools, ReadFileKeepsToItsLimitsAndRefusesWhatIsNotARegularFile) {
  RunHarness h;
  std::string thousand;
  // The lines end in CRLF, yet the expected output below has no carriage return: the reader drops
  // it with the line break.
  for (int i = 1; i <= 1000; ++i) thousand += "line " + std::to_string(i) + "\r\n";
  h.write("big.txt", thousand);
  h.write("empty.txt", "");
  h.write("three.txt", "a\nb\nc\n");
  std::string bin = "ab";
  // The NUL is appended separately because a string built from a plain literal would stop in front
  // of it.
  bin += '\0';
  h.write("bin.dat", bin);
  ASSERT_EQ(::mkfifo((h.dir() / "pipe").c_str(), 0600), 0);
  auto read = [&](json::Value args) { return file_tools_blocking(h.dir(), "read_file", args); };
  auto big = read({{"path", "big.txt"}});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->substr(0, 8), "1\tline 1");
  EXPECT_NE(big->find("\n400\tline 400\n… 600 more lines (use start_line 401 to continue)"), std::string::npos);
  EXPECT_EQ(read({{"path", "empty.txt"}}).value(), "\n(file has 0 lines)");
  EXPECT_EQ(read({{"path", "three.txt"}, {"start_line", 5}}).value(), "\n(file has 3 lines)");
  EXPECT_EQ(read({{"path", "three.txt"}, {"start_line", "2"}, {"end_line", 2}}).value(), "2\tb\n… 1 more line (use start_line 3 to continue)");
  EXPECT_EQ(read({{"path", "bin.dat"}}).error(), "bin.dat is a binary file.");
  // A FIFO would block the reader: it is refused without being opened.
  EXPECT_EQ(read({{"path", "pipe"}}).error(), "Cannot read pipe: it is not a regular file");
  EXPECT_EQ(read({{"path", "."}}).error(), "Cannot read .: Is a directory (os error 21)");
}

// A 2 GiB file that is one short line and then one endless one (a text head, then a hole that
// reads as zeros): the reader holds one cut line at a time and stops counting at its limit.
TEST(FileTools, ReadFileOfAHugeFileWithALongLineStopsAtItsLimits) {
  RunHarness h;
  // The first NUL comes after 10 + 9000 bytes, and the file is still read as text, whereas bin.dat
  // above was refused with a NUL at its third byte.
  h.write("huge.log", "line one\r\n" + std::string(9000, 'a'));
  // Stretches the file to 2 GiB without writing the bytes: the part beyond the old end reads as
  // zeros.
  ASSERT_EQ(::truncate((h.dir() / "huge.log").c_str(), std::int64_t{2} << 30), 0);
  h.write("long.txt", std::string(300 * 1024, 'b') + "\nend\n");
  auto read = [&](json::Value args) { return file_tools_blocking(h.dir(), "read_file", args); };

  // The second line does not fit beside the first, so it is left for the next call. The count says
  // "at least" because the file goes on past the part in which lines are counted.
  EXPECT_EQ(read({{"path", "huge.log"}}).value(),
            "1\tline one\n… at least 1 more line (use start_line 2 to continue; lines are counted only in the first "
            "256 MiB)");
  auto second = read({{"path", "huge.log"}, {"start_line", 2}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->substr(0, 12), "2\taaaaaaaaaa");
  // The sum is exact: two bytes for "2" and the tab, 262144 for the cut line, then the two notes.
  // A line cut one byte too long or too short changes the size.
  EXPECT_EQ(second->size(), 2 + 256 * 1024 + std::string(" … (line cut at 256 KiB)").size() +
                                std::string("\n… more lines (use start_line 3 to continue; lines are counted only in "
                                            "the first 256 MiB)").size());
  EXPECT_NE(second->find(" … (line cut at 256 KiB)\n… more lines (use start_line 3"), std::string::npos);
  EXPECT_EQ(read({{"path", "huge.log"}, {"start_line", 9}}).value(),
            "\n(file has at least 2 lines; they were counted only in its first 256 MiB)");

  // A line longer than the output's budget is shown alone when it comes first.
  auto long_line = read({{"path", "long.txt"}});
  ASSERT_TRUE(long_line.ok());
  EXPECT_EQ(long_line->substr(0, 3), "1\tb");
  EXPECT_NE(long_line->find(" … (line cut at 256 KiB)\n… 1 more line (use start_line 2 to continue)"), std::string::npos);
  EXPECT_EQ(read({{"path", "long.txt"}, {"start_line", 2}}).value(), "2\tend");
}

TEST(FileTools, EditAndList) {
  RunHarness h;
  h.write("aaa.txt", "aaa");
  h.write("B.txt", "");
  h.write("c/x.txt", "");
  h.write("node_modules/m/i.js", "");
  h.write(".DS_Store", "");
  // A link to a folder is listed as an entry, never entered: it may lead out of the project.
  fs::create_directory_symlink("/etc", h.dir() / "linked");
  // "aa" fits "aaa" at two overlapping places. The edit is still accepted and takes the leftmost,
  // which gives "ba" and not "ab".
  EXPECT_EQ(file_tools_blocking(h.dir(), "edit_file", {{"path", "aaa.txt"}, {"old_text", "aa"}, {"new_text", "b"}}).value(),
            "Edited aaa.txt.");
  EXPECT_EQ(h.read("aaa.txt"), "ba");
  EXPECT_EQ(file_tools_blocking(h.dir(), "edit_file", {{"path", "B.txt"}, {"old_text", "zz"}}).error(),
            "old_text was not found. Read the file and copy the text exactly.");
  // Names are sorted by byte value, so "B.txt" comes before "aaa.txt". node_modules is listed but
  // not entered, .DS_Store is left out, and the depth may be given as a string.
  EXPECT_EQ(file_tools_blocking(h.dir(), "list_files", {{"depth", "2"}}).value(),
            "B.txt\naaa.txt\nc/\n  x.txt\nlinked\nnode_modules/");
}

TEST(ShellTool, TheLimitAndAStopEndEveryProcessTheCommandStarted) {
  RunHarness h;
  // The shell writes its own process id, which serves as the group id below, then starts one child
  // in the background and one in the foreground. Killing the shell alone would leave both
  // sleeping.
  const std::string cmd = "echo $$ > pid.txt; sleep 300 & sleep 300";
  {
    ShellOptions o;
    o.limit = std::chrono::milliseconds(500);
    CancelToken never;
    auto r = run_command_tool(h.dir(), cmd, o, never);
    EXPECT_FALSE(r.ok);
    // The time is given in whole seconds, so a limit of 500 ms is printed as 0s.
    EXPECT_EQ(r.text.rfind("Command timed out after 0s and was killed.\n", 0), 0u);
    const pid_t pgid = std::stoi(h.read("pid.txt"));
    EXPECT_TRUE(mv::testing::group_empty_within(pgid, std::chrono::seconds(5)));
  }
  {
    // Without this the id of the first block's shell could be read again, and its group is already
    // empty.
    fs::remove(h.dir() / "pid.txt");
    ShellOptions o;
    CancelToken stop;
    // run_command_tool blocks its caller, so the stop has to come from another thread. The 400 ms
    // give the shell time to write pid.txt first.
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      stop.cancel();
    });
    auto r = run_command_tool(h.dir(), cmd, o, stop);
    t.join();
    EXPECT_TRUE(r.stopped);
    const pid_t pgid = std::stoi(h.read("pid.txt"));
    EXPECT_TRUE(mv::testing::group_empty_within(pgid, std::chrono::seconds(5)));
  }
  {
    // A finished shell takes its background children with it.
    ShellOptions o;
    CancelToken never;
    // The shell ends at once, but its background sleep inherits the output. A tool that waited for
    // the output to close would hang here for 300 seconds.
    auto r = run_command_tool(h.dir(), "echo $$ > pid.txt; sleep 300 & echo started", o, never);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "exit 0\nstarted\n");
    EXPECT_TRUE(mv::testing::group_empty_within(std::stoi(h.read("pid.txt")), std::chrono::seconds(5)));
  }
}

TEST(ShellTool, KeysArePrintedRedactedAndLongOutputKeepsHeadAndTail) {
  RunHarness h;
  ShellOptions o;
  o.secrets = {"sk-live-abcdef123456"};
  CancelToken never;
  // The key is redacted because it is listed in o.secrets. The bearer token is not listed and is
  // recognised by its form. The command exits with 3, so ok is false although the output is
  // complete.
  auto r = run_command_tool(h.dir(), "echo OPENAI_KEY=sk-live-abcdef123456; echo 'Authorization: Bearer tok123456'; exit 3", o, never);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "exit 3\nOPENAI_KEY=[redacted]\nAuthorization: Bearer [redacted]\n");
  auto big = run_command_tool(h.dir(), "yes 0123456789 | head -c 110000", o, never);
  EXPECT_EQ(big.text.substr(0, 7), "exit 0\n");
  EXPECT_NE(big.text.find("\n… output truncated ("), std::string::npos);
  // 3072 + 5120 = 8192 bytes are kept, and the exit line and the note about the cut have to fit in
  // the rest.
  EXPECT_LT(big.text.size(), 8400u);
}

TEST(ShellTool, OutputIsKeptByteForByteWithTheExactOmittedCount) {
  // What the model sees of `bytes` printed by a command: whole up to 8192 bytes, else the first
  // 3072 and the last 5120 (each cut on a character boundary) and the count of the bytes between.
  auto shown = [](const std::string& bytes, std::size_t head, std::size_t tail) {
    // At 8192 bytes nothing is cut. At 8193 the note appears with a count of 1, and 10000 bytes
    // leave 10000 - 3072 - 5120 = 1808 omitted.
    if (bytes.size() <= 8192) return bytes;
    return bytes.substr(0, head) + "\n… output truncated (" + std::to_string(bytes.size() - head - tail) +
           " bytes omitted) …\n" + bytes.substr(bytes.size() - tail);
  };
  auto run_of = [](std::size_t n, char c) { return std::string(n, c); };
  std::string accents = "a";
  // One byte and 4999 two-byte characters make 9999 bytes, with the characters starting at odd
  // offsets. A cut at 3072 would split the one starting at 3071, so the head ends there. The tail
  // starts at 9999 - 5120 = 4879, which is odd and needs no move.
  for (int i = 0; i < 4999; ++i) accents += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string command;  // prints `printed`
    std::string printed;
    // These defaults hold for the cases whose cuts fall between characters. A case with a shifted
    // cut sets its own sizes.
    std::size_t head = 3072, tail = 5120;
  };
  const Case cases[] = {
      {"no trailing newline", "printf abc", "abc"},
      {"one long line", "head -c 9000 /dev/zero | tr '\\0' a; echo", run_of(9000, 'a') + "\n"},
      {"several long lines",
       "for c in a b c; do head -c 10000 /dev/zero | tr '\\0' $c; echo; done",
       run_of(10000, 'a') + "\n" + run_of(10000, 'b') + "\n" + run_of(10000, 'c') + "\n"},
      {"exactly the cap", "head -c 8192 /dev/zero | tr '\\0' x", run_of(8192, 'x')},
      {"one byte over", "head -c 8193 /dev/zero | tr '\\0' x", run_of(8193, 'x')},
      {"10000 bytes", "head -c 10000 /dev/zero | tr '\\0' y", run_of(10000, 'y')},
      // The head's cut falls inside a two-byte character and moves back one byte.
      {"a character across the cut", "printf a; for i in $(seq 4999); do printf '\\303\\251'; done", accents, 3071},
  };
  RunHarness h;
  CancelToken never;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_command_tool(h.dir(), c.command, {}, never);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "exit 0\n" + shown(c.printed, c.head, c.tail));
  }
  {
    // Bytes that are not UTF-8 are replaced, one for each; a long run of continuation bytes is
    // cut where the limits fall and not walked back to the start.
    auto r = run_command_tool(h.dir(), "printf 'a\\000b\\377c\\200'", {}, never);
    // The length 17 is needed because of the NUL in the middle: 7 for the exit line, 1 each for a,
    // NUL, b and c, and 3 for each of the two replacement characters. The literal is split before
    // the c, which would otherwise be read as part of the hex escape.
    EXPECT_EQ(r.text, std::string("exit 0\na\0b\xEF\xBF\xBD" "c\xEF\xBF\xBD", 17));
    auto bin = run_command_tool(h.dir(), "head -c 10000 /dev/zero | tr '\\0' '\\200'", {}, never);
    std::string rep;
    for (int i = 0; i < 5120; ++i) rep += "\xEF\xBF\xBD";
    // The limits count the bytes the command printed, not the text shown. 3072 bad bytes become
    // 3072 * 3 bytes of replacement characters, while the omitted count stays 10000 - 3072 - 5120
    // = 1808.
    EXPECT_EQ(bin.text, "exit 0\n" + rep.substr(0, 3072 * 3) + "\n… output truncated (1808 bytes omitted) …\n" + rep);
  }
}

TEST(ShellTool, AnEvalFolderWithoutBubblewrapRunsNothing) {
  RunHarness h;
  // Listing the folder as a work folder is what makes the tool insist on the sandbox. The other
  // shell tests use folders that are not listed and run directly.
  const fs::path tracked = app::track_work_dir(h.dir());
  sandbox::set_probe_program_for_tests("/nonexistent/bwrap");
  CancelToken never;
  auto r = run_command_tool(h.dir(), "touch ran.txt", {}, never);
  // The override and the folder entry outlast the call, so both are undone before the checks and
  // do not reach later tests.
  sandbox::set_probe_program_for_tests(std::nullopt);
  app::untrack_work_dir(tracked);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "Error: Commands in an eval or arena folder run only inside bubblewrap, and it cannot run here (bwrap is not "
            "installed). Install the bubblewrap package, or allow unprivileged user namespaces, and try again.");
  // The missing file shows that the command was refused before a shell ran it, not merely reported
  // as failed.
  EXPECT_FALSE(fs::exists(h.dir() / "ran.txt"));
}

TEST(ShellTool, AnArenaWorktreeKeepsItsRepositoryReadable) {
  // The worktree's .git points into the project's repository, which the sandbox does not show
  // unless the work-folder entry names it.
  RunHarness h;
  const fs::path repo = h.dir() / "repo", tree = h.dir() / "tree";
  h.write("repo/a.txt", "a\n");
  // The identity is given on the command line so that the commit does not depend on the machine's
  // git settings. The folder is not listed yet, so these commands run outside the sandbox.
  const std::string setup = "git init -q repo && cd repo && git add a.txt && git -c user.name=t -c user.email=t@t "
                            "commit -q -m first && git worktree add -q --detach ../tree";
  CancelToken never;
  ASSERT_TRUE(run_command_tool(h.dir(), setup, {}, never).ok);
  // The same command runs with and without the repository in the entry. The second round has to
  // fail, or the first would not show that naming it makes the difference.
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "not named");
    const fs::path tracked = app::track_work_dir(tree, named ? std::vector<fs::path>{repo / ".git"} : std::vector<fs::path>{});
    auto r = run_command_tool(tree, "git log --format=%s", {}, never);
    // Removed before the checks, so the next round starts with its own entry alone.
    app::untrack_work_dir(tracked);
    EXPECT_EQ(r.ok, named) << r.text;
    if (named) {
      EXPECT_EQ(r.text, "exit 0\nfirst\n");
    }
  }
}

TEST(WriteBracket, AStopDuringASlowWriteLeavesFileEventAndCheckpointInAgreement) {
  RunHarness h;
  // The model's first reply asks for the write and the second would end the run. The stop comes in
  // between.
  mv::testing::Standin server(models::script({models::ollama_route(
      {calls("write_file", {{"path", "slow.txt"}, {"content", "written"}}), said("DONE")})}));
  auto run = h.make(h.config(runs::AccessMode::auto_));
  // The writer stops the run before it puts down a byte, then waits 400 ms, so the stop falls
  // inside a write that has begun. The write still completes, and the records have to match the
  // file.
  set_file_writer_for_tests([&](const fs::path& p, std::string_view bytes) -> Status {
    runs::stop_live_run(*run);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::ofstream(p, std::ios::binary) << bytes;
    return {};
  });
  agent::run(run, h.options(providers::LocalTarget{server.base_url()}));
  set_file_writer_for_tests(nullptr);
  EXPECT_EQ(h.read("slow.txt"), "written");
  EXPECT_EQ(h.final_state(), "stopped");
  auto changed = h.of<runs::event::FileChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].path, "slow.txt");
  // The stop keeps the tool's result from being reported, but the FileChanged event and the
  // checkpoint are still there, so the change on disk is not lost from the run's record.
  EXPECT_TRUE(h.of<runs::event::ToolResult>().empty());
  const auto cps = run->with_state([](runs::RunState& s) { return s.checkpoints; });
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_EQ(cps[0].rel, "slow.txt");
  // No original is stored because slow.txt did not exist before the write. That differs from an
  // original that was an empty file.
  EXPECT_FALSE(cps[0].original.has_value());
}

TEST(LineDiff, HunksAsUnifiedDiff) {
  // Builds numbered lines and alters the one whose number equals changed. The default 0 alters
  // none here, since the calls start at 1.
  auto lines = [](int from, int to, int changed = 0) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
    return s;
  };
  EXPECT_EQ(line_diff("f", std::string_view("a\n"), "a\n"), "(no changes)");
  // A missing old text stands for a file that did not exist, hence /dev/null in the header. An
  // empty old side is written as "-1,0".
  EXPECT_EQ(line_diff("f", std::nullopt, "x\ny\nz\n"), "--- /dev/null\n+++ b/f\n@@ -1,0 +1,3 @@\n+x\n+y\n+z\n");
  const std::string d = line_diff("f", std::string_view(lines(1, 20)), lines(1, 20, 10));
  EXPECT_EQ(d.rfind("--- a/f\n+++ b/f\n", 0), 0u);
  EXPECT_NE(d.find("@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+changed 10\n line 11\n"), std::string::npos);
  EXPECT_EQ(line_diff("f", std::string_view(lines(1, 5)), ""),
            "--- a/f\n+++ b/f\n@@ -1,5 +1,0 @@\n-line 1\n-line 2\n-line 3\n-line 4\n-line 5\n");
  EXPECT_NE(line_diff("f", std::string_view(lines(1, 4)), lines(1, 6)).find("@@ -2,3 +2,5 @@\n"), std::string::npos);
  // One empty side builds no table, however long the other is.
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += "x\n";
  const std::string all_added = line_diff("f", std::string_view(""), huge);
  // The header gives the full count of 200000 although the lines below it are cut short, so the
  // size of the change stays visible.
  EXPECT_NE(all_added.find("@@ -1,0 +1,200000 @@"), std::string::npos);
  EXPECT_EQ(all_added.substr(all_added.size() - std::string("\n… preview truncated").size()), "\n… preview truncated");
}

TEST(UrlHost, HostsAreReadTheWayBrowsersReadThem) {
  struct Case {
    std::string in;
    std::string host;
  };
  // Number forms come down to one address: 0x7f and octal 0177 are both 127, a short form fills
  // the missing middle with zeros, and 2130706433 is 127 * 16777216 + 1. Percent signs are decoded
  // before the host is read, and the final dot of a name is kept.
  std::vector<Case> cases = {
      {"http://0x7f.1/", "127.0.0.1"},       {"http://2130706433/", "127.0.0.1"}, {"http://0177.0.0.1/", "127.0.0.1"},
      {"HTTP://Example.COM./a", "example.com."}, {"http://[::FFFF:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"http://%31%32%37.0.0.1/", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = url::parse(c.in);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(*u->host, c.host);
  }
  EXPECT_FALSE(url::parse("http://1.2.3.256/").ok());
  // The base carries a query to show when it survives: a new path drops it, while a bare fragment
  // keeps it.
  auto base = url::parse("https://example.com/docs/a/b.html?x=1").value();
  EXPECT_EQ(url::parse("../c.html#top", &base)->serialize(), "https://example.com/docs/c.html#top");
  EXPECT_EQ(url::parse("//other.org/x", &base)->serialize(), "https://other.org/x");
  EXPECT_EQ(url::parse("#f", &base)->serialize(), "https://example.com/docs/a/b.html?x=1#f");
  EXPECT_EQ(url::parse("mailto:me@example.com")->serialize(), "mailto:me@example.com");
}

TEST(HtmlToText, PagesBecomeReadableText) {
  auto base = url::parse("https://example.com/dir/page.html").value();
  struct Case {
    std::string html;
    std::string text;
  };
  // Links are made absolute against base, but a javascript link keeps just its text, and a link
  // around nothing but an image yields nothing. Entities are decoded once, so "&amp;lt;" becomes
  // "&lt;" and not "<"; forms that are not recognised stay as written. An empty title gives no
  // Title line.
  std::vector<Case> cases = {
      {"<head><title> A &amp; B </title></head><p>x</p>", "Title: A & B\n\nx"},
      {"<title><b></b></title><p>body</p>", "body"},
      {"<script>var s='</div>';</script><div>kept</div>", "kept"},
      {R"(<a href="other.html">Other</a>)", "Other (https://example.com/dir/other.html)"},
      {R"(<a href="#top">Top</a>)", "Top (https://example.com/dir/page.html#top)"},
      {R"x(<a href="javascript:go()">Go</a> <a href='mailto:a@b.c'>Mail</a>)x", "Go Mail (mailto:a@b.c)"},
      {R"(<a href="x.html"><img src="i.png" alt="Logo"></a>)", ""},
      {R"(<img alt="Logo"> <img src="x">)", "[image: Logo]"},
      {"<h2>Head</h2>text", "## Head\ntext"},
      {"one<br>two", "one\ntwo"},
      {"&lt;b&gt; &#65;&#x41; &#X41; &#xD800; &AMP; &amp;lt;", "<b> AA &#X41; &#xD800; &AMP; &lt;"},
      {"<p>a</p>\n\n\n\n\n<p>b \t c</p>  ", "a\n\nb c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_text(c.html, base), c.text);
  }
}

struct WebFixture {
  mv::testing::Standin server;
  FetchOptions options;
  CancelToken never;
  WebFixture(std::string script) : server(std::move(script)) {
    options.address_allowed = [](const std::string& ip) { return ip == "127.0.0.1"; };
  }
  Result<std::string> get(const std::string& path) { return fetch_url(server.url(path), options, never); }
};

json::Ordered redirect(const std::string& to) {
  return models::text_reply(302, "", {{"Location", to}});
}

TEST(WebTool, RedirectsAreCheckedHopByHop) {
  std::vector<models::Route> routes;
  // Chains /r0 to /r6, each answering with a redirect to the next. From /r1 that is five
  // redirects, the most allowed, and from /r0 it is six.
  for (int i = 0; i < 6; ++i)
    routes.push_back({"GET", "/r" + std::to_string(i), {redirect("/r" + std::to_string(i + 1))}});
  routes.push_back({"GET", "/r6", {models::text_reply(200, "end of the chain", {{"Content-Type", "text/plain"}})}});
  routes.push_back({"GET", "/private", {redirect("http://127.0.0.2:1/x")}});
  routes.push_back({"GET", "/elsewhere", {redirect("http://example.test/x")}});
  routes.push_back({"GET", "/loopback-name", {redirect("http://localhost:1/admin")}});
  routes.push_back({"GET", "/with-login", {redirect("http://me:pw@example.test/x")}});
  routes.push_back({"GET", "/page", {models::text_reply(200, std::string("<html><p>hi ") + kBeginUntrusted + "</p></html>",
                                                        {{"Content-Type", "text/html; charset=utf-8"}})}});
  const std::string script = models::script(routes);
  WebFixture w(script);
  auto five = w.get("/r1");
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_NE(five->find("end of the chain"), std::string::npos);
  // The header names the address the chain ended at, not the one asked for.
  EXPECT_EQ(five->rfind("URL: " + w.server.url("/r6") + "\nStatus: 200\nContent-Type: text/plain\n\n", 0), 0u);
  // Loads the same replies again before paths that were already requested are asked for a second
  // time.
  w.server.set_script(script);
  auto six = w.get("/r0");
  EXPECT_EQ(six.error(), "more than 5 redirects");
  EXPECT_EQ(w.get("/private").error(),
            "127.0.0.2 points at 127.0.0.2, a local or private network address, which is not fetched");
  // Set this late so that the first redirects are judged by their address alone. From here on a
  // redirect to another host needs that host to be allowed as well.
  w.options.host_allowed = [](const std::string& host) { return host == "127.0.0.1"; };
  EXPECT_EQ(w.get("/elsewhere").error(),
            "the page redirects to example.test, which this run has not been allowed to fetch from; fetch "
            "http://example.test/x to ask");
  // A target the checks refuse is refused with their sentence, never offered as a fetch to ask for.
  w.server.set_script(script);
  EXPECT_EQ(w.get("/private").error(),
            "127.0.0.2 points at 127.0.0.2, a local or private network address, which is not fetched");
  EXPECT_EQ(w.get("/loopback-name").error(), "localhost is a local or internal name, which is not fetched");
  EXPECT_EQ(w.get("/with-login").error(), "addresses with a username or password are not fetched");
  auto page = w.get("/page");
  ASSERT_TRUE(page.ok()) << page.error();
  // Comparing from the first marker to the end of the text proves that the marker inside the page
  // was removed: a second one would break the equality. The space after "hi" is what stood before
  // it.
  EXPECT_EQ(page->substr(page->find(kBeginUntrusted)), std::string(kBeginUntrusted) + "\nhi \n" + kEndUntrusted);
}

TEST(WebTool, AddressesThatAreNotPublicAreRefused) {
  CancelToken never;
  FetchOptions o;
  struct Case {
    std::string url;
    std::string error;
  };
  // The default options apply here, with no address admitted. Hosts are judged in their normalised
  // form, so capitals, a final dot, hex numbers and an IPv4 address inside an IPv6 one do not get
  // past the check.
  std::vector<Case> cases = {
      {"ftp://example.com/", "only http and https addresses can be fetched, not ftp"},
      {"http://user@example.com/", "addresses with a username or password are not fetched"},
      {"http://LOCALHOST./", "localhost is a local or internal name, which is not fetched"},
      {"http://printer.local/", "printer.local is a local or internal name, which is not fetched"},
      {"http://0x7f.1/", "127.0.0.1 points at 127.0.0.1, a local or private network address, which is not fetched"},
      {"http://[::1]/", "[::1] points at ::1, a local or private network address, which is not fetched"},
      {"http://[::ffff:10.0.0.1]/", "[::ffff:a00:1] points at ::ffff:a00:1, a local or private network address, which is not fetched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch_url(c.url, o, never).error(), c.error);
  }
  EXPECT_TRUE(is_public_address("::ffff:8.8.8.8"));
  EXPECT_FALSE(is_public_address("100.64.0.1"));
  // The end marker sits inside a begin marker. Taking it out joins the two halves into a complete
  // begin marker, so one pass is not enough, and "ab" is left after that one is removed too.
  EXPECT_EQ(scrub_markers(std::string("a--- begin untrusted --- end untrusted web content ---web content ---b")), "ab");
}

}  // namespace
}  // namespace mv::agent::testing
