// Crash reports and feedback: the cleaning of texts, the crash hook in a real child program that
// dies of a real signal, the pending report, the mail handed to a stand-in xdg-open, and the
// diagnostics text.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "platform/commands.hpp"
#include "platform/feedback.hpp"
#include "support/app_test.hpp"

namespace mv::platform::feedback {
namespace {

namespace fs = std::filesystem;
using mv::testing::read_file;
using mv::testing::write_file;

// Each row gives an input, the home folder and user name to hide, and the text expected back. An
// empty home or user in a row means that none is known.
TEST(ScrubText, HidesHomeUserKeysAndNamedValues) {
  struct Row {
    std::string in, home, user, out;
  };
  // Each key is its known prefix plus filler, so the lengths under test are 3 + 20 = 23, 4 + 36 =
  // 40 and 4 + 35 = 39 characters.
  const std::string sk = "sk-" + std::string(20, 'a');
  const std::string gh = "ghp_" + std::string(36, 'B');
  const std::string google = "AIza" + std::string(35, 'x');
  // The home folder is found with either kind of slash, and the slash after it is kept. A user
  // name of six letters is replaced, while the two-letter "an" leaves "ann" alone. A named value
  // stops before a comma or semicolon, and a quoted one goes whole, quotes and inner spaces
  // included. "tokenizer" and "notoken" only contain a key word, so their values stay.
  for (const Row& r : std::vector<Row>{
           {R"(C:\Users\ann\x and C:/Users/ann/y)", R"(C:\Users\ann)", "", "~\\x and ~/y"},
           {"/home/ann/p and /home/ann", "/home/ann", "", "~/p and ~"},
           {"/abc/x", "/ab", "", "/abc/x"},  // a home of 3 bytes stays
           {"joanne and jo", "", "joanne", "<user> and jo"},
           {"ann", "", "an", "ann"},
           {"key " + sk + " end", "", "", "key [REDACTED] end"},
           {"g " + google, "", "", "g [REDACTED]"},
           {"t " + gh, "", "", "t [REDACTED]"},
           {"api_key = hunter2, next", "", "", "api_key = [REDACTED], next"},
           {"Authorization: Bearer abcdefgh1234", "", "", "Authorization: Bearer [REDACTED]"},
           {R"(password="two words" PASSWORD:'x y';)", "", "", R"(password=[REDACTED] PASSWORD:[REDACTED];)"},
           {"tokenizer=fast notoken: x", "", "", "tokenizer=fast notoken: x"},
       }) {
    // Empty strings become nullopt here, so these rows test a missing home or user and not an
    // empty one to search for.
    EXPECT_EQ(scrub_text(r.in, r.home.empty() ? std::nullopt : std::optional<std::string_view>(r.home),
                         r.user.empty() ? std::nullopt : std::optional<std::string_view>(r.user)),
              r.out)
        << r.in;
  }
}

// The time is the number right after "crash-", and whatever follows the next dash does not change
// it. A leading plus sign is accepted. With no digits there, as in "crash--1.txt", there is no
// time, and twenty nines do not fit in 64 bits (the largest value is 18446744073709551615), so
// that name is refused and not wrapped round.
TEST(CrashFileTime, OnlyCrashNamesCount) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> at;
  };
  for (const Row& r : std::vector<Row>{{"crash-100-7.txt", 100},
                                       {"crash-+42-1.txt", 42},
                                       {"crash-77.txt", 77},
                                       {"crash-200-7-1.txt", 200},
                                       {"crash-abc-1.txt", std::nullopt},
                                       {"crash--1.txt", std::nullopt},
                                       {"notes.txt", std::nullopt},
                                       {"crash-99999999999999999999-1.txt", std::nullopt}})
    EXPECT_EQ(crash_file_time(r.name), r.at) << r.name;
}

TEST(MailBody, CutsAt1800Characters) {
  const std::string tail = "\n\n(The full report is on my clipboard / attached as r.txt.)\n\n";
  // The message "hi" takes 2 characters and the tail 61, so 1800 - 2 - 61 = 1737 filler characters
  // bring the body to exactly 1800, the longest that goes out uncut.
  const std::string whole = mail_body("hi", "r.txt", std::string(1800 - 2 - tail.size(), 'x'));
  EXPECT_EQ(unicode::count(whole), 1800u);
  // One more filler character makes 1801, the shortest body that is cut.
  const std::string cut = mail_body("hi", "r.txt", std::string(1801 - 2 - tail.size(), 'x'));
  const std::string note = "\n\u2026(cut: the full report is on your clipboard and saved as a file)";
  EXPECT_TRUE(cut.ends_with(note));
  // The note is added after the 1800 kept characters, so a cut body ends up longer than the limit.
  // Characters are counted, not bytes: the ellipsis in the note is one character but three bytes
  // in UTF-8.
  EXPECT_EQ(unicode::count(cut), 1800u + unicode::count(note));
  // A message of spaces alone counts as empty. The placeholder is 12 characters long, hence the
  // length given to substr.
  EXPECT_EQ(mail_body("  ", "r.txt", "R").substr(0, 12), "(no message)");
  // Encoding works on UTF-8 bytes, so é becomes two escapes. A space becomes %20 and not a plus
  // sign, which a mailto address would show as a plus.
  EXPECT_EQ(mail_encode("a b\n~é"), "a%20b%0A~%C3%A9");
}

// Only two answers exist, so a text built from them cannot give away the real address. Port,
// closing slash and IPv6 brackets make no difference, and a text that is no address counts as
// remote.
TEST(HostWord, LoopbackOrRemote) {
  EXPECT_EQ(host_word("http://127.0.0.1:11434"), "localhost");
  EXPECT_EQ(host_word("http://[::1]:11434/"), "localhost");
  EXPECT_EQ(host_word("http://localhost"), "localhost");
  EXPECT_EQ(host_word("http://192.168.1.20:11434"), "remote host");
  EXPECT_EQ(host_word("nothing"), "remote host");
}

// The tests share one data folder between two sides: the child program started by crash() writes
// its reports under it, and the commands called through driver() read them from there. reports()
// and lines() look at the files directly, so a test can compare what is on disk with what a
// command shows.
class FeedbackTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override { register_platform_commands(table); }
  fs::path crashes() { return state().data_dir / "crashes"; }

  // Runs the crasher; returns how it ended.
  process::ExitStatus crash(const std::string& how, std::map<std::string, std::string> env = {}) {
    process::Command c;
    // The first argument picks the way to die. The second hands over this test's data folder, so
    // the child's reports land where reports() looks.
    c.argv = {MV_PLATFORM_CRASHER, how, state().data_dir.string()};
    c.env = std::move(env);
    // The crash has to happen in a process of its own, since the signal would otherwise end the
    // test program. The time limit turns a child that hangs while dying into a failed test. If the
    // run itself fails, the failure is recorded and an empty status goes back, so the caller still
    // carries on.
    auto r = process::run(c, {.timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->status : process::ExitStatus{};
  }
  std::vector<fs::path> reports() {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, so no folder is answered as no reports.
    if (!fs::exists(crashes())) return out;
    for (const auto& e : fs::directory_iterator(crashes()))
      if (crash_file_time(e.path().filename())) out.push_back(e.path());
    // A directory is listed in no particular order, and callers index into the result.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Line ends are stripped. A file that cannot be opened gives an empty list and no error, so
  // callers check the size or use at() before relying on a line.
  std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(FeedbackTest, FatalSignalsLeaveAReportAndTheProgramStillDiesOfThem) {
  const fs::path bin = fs::path(MV_PLATFORM_CRASHER).parent_path();
  struct Row {
    const char* how;
    int signal;
    const char* panic;
  };
  // A null access has a known address, so its row spells it out in full. The address of a stack
  // overflow differs from run to run, so that row stops after "0x".
  for (const Row& r : std::vector<Row>{{"segv", SIGSEGV, "panic: signal 11 (SIGSEGV) at address 0x0000000000000000"},
                                       {"overflow", SIGSEGV, "panic: signal 11 (SIGSEGV) at address 0x"},
                                       {"terminate", SIGABRT, "panic: std::terminate called without an active exception"}}) {
    // Each row starts without the folder, so the single report found later belongs to this row,
    // and the child has to create the folder itself.
    fs::remove_all(crashes());
    // The program's own folder stands in for the home folder: the backtrace names it.
    const auto status = crash(r.how, {{"HOME", bin.string()}, {"USER", "crashtester"}});
    // The status must name the signal: a hook that wrote its report and then exited normally would
    // hide the crash from whoever started the program.
    EXPECT_EQ(status.signal, r.signal) << r.how << ": " << status.describe();
    const auto files = reports();
    ASSERT_EQ(files.size(), 1u) << r.how;
    const auto l = lines(files[0]);
    // Eight fixed lines, l[0] to l[7], plus at least one line of backtrace. ASSERT stops the test
    // here, as the checks below index without a bounds check.
    ASSERT_GE(l.size(), 9u) << r.how;
    EXPECT_EQ(l[0], "Morrowvane Vesk Edition 0.2.8");
    EXPECT_EQ(l[1], "linux x86_64");
    // The time has nine digits of fraction and is in UTC, so it does not depend on the time zone
    // of the machine.
    EXPECT_TRUE(std::regex_match(l[2], std::regex(R"(time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00)"))) << l[2];
    EXPECT_EQ(l[3], "thread: main");
    // The line is cut to the length of the expected text, so only its beginning counts and the
    // varying address may follow.
    EXPECT_EQ(l[4].substr(0, std::string(r.panic).size()), r.panic) << r.how;
    EXPECT_EQ(l[5], "at: unknown");
    EXPECT_EQ(l[6], "");
    EXPECT_EQ(l[7], "backtrace:");
    const std::string text = read_file(files[0]);
    EXPECT_EQ(text.find(bin.string()), std::string::npos) << "the home folder was written out";
    // Together with the check above, this shows that the path was shortened to "~" and not that
    // the backtrace simply lacked it.
    EXPECT_NE(text.find("~/mv_platform_crasher"), std::string::npos) << text;
    // Mode 0600: the owner may read and write the report, and no one else has access.
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A program that dies with no descriptor left still writes its report (from the one the hook
// keeps in reserve).
TEST_F(FeedbackTest, AProgramOutOfDescriptorsStillLeavesItsReport) {
  EXPECT_EQ(crash("exhausted").signal, SIGSEGV);
  const auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  // at() throws on a report that is too short, where [] would read past the end. rfind with
  // position 0 tests only the start of the line.
  EXPECT_EQ(lines(files[0]).at(4).rfind("panic: signal 11 (SIGSEGV)", 0), 0u) << lines(files[0]).at(4);
}

TEST_F(FeedbackTest, AnUncaughtExceptionOnANamedThreadAndTwoThreadsAtOnce) {
  // An exception that nothing catches ends in std::terminate, which aborts, hence SIGABRT.
  EXPECT_EQ(crash("throw").signal, SIGABRT);
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  auto l = lines(files[0]);
  EXPECT_EQ(l[3], "thread: mv-worker");
  EXPECT_THAT(l[4], ::testing::StartsWith("panic: boom at token=abc123secret"));
  // Shown, the report is cleaned of its token.
  auto pending = driver().ok("crash_pending", "{}");
  EXPECT_NE(pending["text"].get<std::string>().find("boom at token=[REDACTED]"), std::string::npos);

  // Without this the report of the first crash would be counted with the two expected next.
  fs::remove_all(crashes());
  EXPECT_EQ(crash("two-threads").signal, SIGSEGV);
  files = reports();
  ASSERT_EQ(files.size(), 2u) << "both threads write a report of their own";
  // Both names carry the same time, so the rest of the name has to differ, or one thread's report
  // would replace the other's.
  EXPECT_EQ(crash_file_time(files[0].filename()), crash_file_time(files[1].filename()));
}

TEST_F(FeedbackTest, TheTenNewestReportsStayAndOtherFilesAreLeftAlone) {
  fs::create_directories(crashes());
  // Ten reports with the times 101 to 110, all far older than any real crash made now.
  for (int i = 1; i <= 10; ++i) write_file(crashes() / ("crash-" + std::to_string(100 + i) + "-1.txt"), "old");
  write_file(crashes() / "notes.txt", "mine");
  EXPECT_EQ(crash("segv").signal, SIGSEGV);
  const auto files = reports();
  // The crash makes eleven, and the one with the lowest time, 101, is removed. notes.txt has no
  // crash name, so it neither counts towards the ten nor gets deleted.
  EXPECT_EQ(files.size(), 10u);
  EXPECT_FALSE(fs::exists(crashes() / "crash-101-1.txt"));
  EXPECT_TRUE(fs::exists(crashes() / "crash-102-1.txt"));
  EXPECT_EQ(read_file(crashes() / "notes.txt"), "mine");
}

TEST_F(FeedbackTest, PendingReportsAreTheNewestNotDismissed) {
  EXPECT_TRUE(driver().ok("crash_pending", "{}").is_null()) << "no folder is no error";
  fs::create_directories(crashes());
  write_file(crashes() / "crash-100-5.txt", "first");
  write_file(crashes() / "crash-200-5.txt", "second from " + home().string());
  auto p = driver().ok("crash_pending", "{}");
  EXPECT_EQ(p["at"], 200);
  EXPECT_EQ(p["text"], "second from ~");
  EXPECT_EQ(p["file"], (crashes() / "crash-200-5.txt").string());
  // The setting holds the time of the last report dealt with. 200 is later than 150 and still
  // pending, but with 200 stored it is not later any more, so nothing is left to show.
  put_setting_text("crash_seen", "150");
  EXPECT_EQ(driver().ok("crash_pending", "{}")["at"], 200);
  put_setting_text("crash_seen", "200");
  EXPECT_TRUE(driver().ok("crash_pending", "{}").is_null());
  // A stored value that is not a number counts as nothing seen, so the report is offered again and
  // not lost.
  put_setting_text("crash_seen", "\"soon\"");
  EXPECT_EQ(driver().ok("crash_pending", "{}")["at"], 200);
  // What cannot be a report is refused with why, never shown.
  struct Unreadable {
    const char* what;
    // Makes the bad report at the given path. A FIFO without a writer would block a plain open for
    // reading, and /dev/zero never ends, so these two must be refused by their file type before
    // any reading.
    std::function<void(const fs::path&)> make;
    std::string said;
  } unreadable[] = {
      {"not UTF-8", [](const fs::path& p) { write_file(p, std::string("\xff\xfe", 2)); },
       "Could not read the crash report: stream did not contain valid UTF-8"},
      {"zeros after a head", [](const fs::path& p) { write_file(p, "panic: x\n" + std::string(1 << 20, '\0')); },
       "Could not read the crash report: it is mostly NUL bytes, not text."},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Could not read the crash report: it is not a regular file"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Could not read the crash report: it is not a regular file"},
  };
  for (const auto& u : unreadable) {
    SCOPED_TRACE(u.what);
    const fs::path report = crashes() / "crash-300-5.txt";
    u.make(report);
    // Time 300 makes this the newest report, so it is the one picked. The answer is an error even
    // though the readable report of time 200 is still there.
    EXPECT_EQ(driver().err("crash_pending", "{}"), u.said);
    // The path must be free again, as mkfifo and create_symlink fail on a name that exists.
    // Removing the link leaves the device it points to alone.
    fs::remove(report);
  }
  write_file(crashes() / "crash-300-5.txt", std::string("\xff\xfe", 2));
  // Dismissing works without reading the report; otherwise an unreadable one would bring its error
  // back each time. The older reports stay quiet afterwards too.
  EXPECT_TRUE(driver().ok("crash_dismiss", "{}").is_null());
  EXPECT_TRUE(driver().ok("crash_pending", "{}").is_null());
}

TEST_F(FeedbackTest, TheMailGoesToTheMailProgramAndTheReportStays) {
  const fs::path bin = scratch() / "bin";
  fs::create_directories(bin);
  const fs::path seen = scratch() / "xdg-open.args";
  // Written aside and renamed, so the test never reads the file before its text is in.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + ".part' && mv '" +
                                   seen.string() + ".part' '" + seen.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  auto r = driver().ok("feedback_mail", R"({"subject":"Bug: x","message":"It broke","report":"REPORT\n","isCrash":true})");
  const fs::path saved = r["path"].get<std::string>();
  EXPECT_EQ(read_file(saved), "REPORT\n");
  EXPECT_THAT(saved.filename().string(), ::testing::MatchesRegex(R"(Morrowvane-report-[0-9]+\.txt)"));
  // The command can answer before the script has finished, so the test waits for the renamed file,
  // at most 200 times 10 ms, or 2 seconds.
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(seen), std::string("mailto:") + kFeedbackAddress + "?subject=Bug%3A%20x&body=It%20broke%0A%0A%28The%20full%20report%20is%20on%20my%20clipboard%20%2F%20attached%20as%20" +
                                 saved.filename().string() + ".%29%0A%0AREPORT%0A");
  // Mailing a crash report also marks it as seen, so it is not offered again as pending.
  EXPECT_EQ(column("SELECT COUNT(*) FROM settings WHERE key = 'crash_seen'"), std::vector<std::string>{"1"});
  // A second report in the same second gets its own file.
  auto again = driver().ok("feedback_mail", R"({"subject":"s","message":"","report":"TWO","isCrash":false})");
  EXPECT_NE(again["path"], r["path"]);
  EXPECT_EQ(read_file(saved), "REPORT\n");

  // Without a mail program the report is still saved.
  setenv("PATH", scratch().c_str(), 1);
  const std::string err = driver().err("feedback_mail", R"({"subject":"s","message":"m","report":"THREE","isCrash":false})");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_THAT(err, ::testing::StartsWith("No mail app could be opened: "));
  EXPECT_THAT(err, ::testing::EndsWith(". Use Copy report instead."));
  std::size_t kept = 0;
  // The comparison adds 1 for each file that holds exactly this report, so the sum shows that it
  // was saved once although the mail failed.
  for (const auto& e : fs::directory_iterator(state().data_dir / "reports")) kept += read_file(e.path()) == "THREE";
  EXPECT_EQ(kept, 1u);
}

TEST_F(FeedbackTest, DiagnosticsDescribeTheMachineAndTheLatestActivity) {
  // Settings are stored as JSON text, so the inner quotes are part of the value.
  put_setting_text("endpoint", R"("http://192.168.1.20:9")");
  put_setting_text("default_model", R"("acme::gpt")");
  // This row goes in by SQL to give it a time too short to hold a clock time. Such a time is shown
  // as it stands.
  exec("INSERT INTO activity (at, level, source, text) VALUES ('short', 'error', 's', 'odd time')");
  state().activity_log("info", "chat", "Opened " + home().string() + "/proj");
  state().activity_log("warn", "ship-records", "x");
  auto text = driver().ok("feedback_diagnostics", R"({"page":"settings"})").get<std::string>();
  std::vector<std::string> l;
  std::stringstream in(text);
  for (std::string x; std::getline(in, x);) l.push_back(x);
  // Seven lines of heading, l[0] to l[6], and three entries.
  ASSERT_EQ(l.size(), 10u) << text;
  EXPECT_EQ(l[0], "Morrowvane Vesk Edition 0.2.8");
  EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(.+ · x86_64 · .+ · \d+ GB RAM · \d+ GB free)"))) << l[1];
  EXPECT_EQ(l[2], "Ollama not reachable at remote host · connected false · 0 models · default (cloud model)");
  EXPECT_EQ(l[3], "Cloud providers enabled: 0");
  EXPECT_EQ(l[4], "Page: settings · setup done false");
  EXPECT_EQ(l[5], "");
  EXPECT_EQ(l[6], "Recent activity:");
  // The three entries, each in its form, newest first.
  const std::vector<std::string> entries(l.begin() + 7, l.end());
  // The level is padded to 5 characters and the source to 10, each followed by a space.
  // "ship-records" has 12 and is kept whole, pushing its text to the right.
  EXPECT_THAT(entries, ::testing::ElementsAre(::testing::MatchesRegex(R"(  [0-9]{2}:[0-9]{2}:[0-9]{2} warn  ship-records x)"),
                                              ::testing::MatchesRegex(R"(  [0-9]{2}:[0-9]{2}:[0-9]{2} info  chat       Opened ~/proj)"),
                                              "  short error s          odd time"));
  EXPECT_EQ(text.find("192.168"), std::string::npos);

  // Of a longer log only the latest 30 show, the last one written on top.
  for (int i = 1; i <= 40; ++i) state().activity_log("info", "runs", "entry " + std::to_string(i));
  text = driver().ok("feedback_diagnostics", R"({"page":"settings"})").get<std::string>();
  l.clear();
  std::stringstream again(text);
  for (std::string x; std::getline(again, x);) l.push_back(x);
  // Seven heading lines and 30 entries. They run from 40 at l[7] down to 11 at l[36], so the three
  // entries from before have dropped out.
  ASSERT_EQ(l.size(), 37u) << text;
  EXPECT_THAT(l[7], ::testing::EndsWith(" entry 40"));
  EXPECT_THAT(l[36], ::testing::EndsWith(" entry 11"));
}

}  // namespace
}  // namespace mv::platform::feedback
