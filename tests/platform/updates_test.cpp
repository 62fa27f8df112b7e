// Updates: reading versions, the check against a stand-in feed over TLS (a test CA), and
// installing a package signed with a real minisign key beside a stand-in program: the whole
// table of refusals (tampered, another key, rollback, another platform, no package), progress
// events, two installs at once, servers that never answer or stall, a kill -9 mid-download, and
// the restart running the new program without our descriptors.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "platform/commands.hpp"
#include "platform/updates.hpp"
#include "support/app_test.hpp"
#include "support/standin.hpp"
#include "usage/test_ca.hpp"

namespace mv::platform::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mv::testing::read_file;
using mv::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The assertion returns from this helper only: a failing command marks the test as failed and is
// printed, but the caller goes on.
void sh(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}
// Quotes a path for the shell. Nothing inside is escaped, so the path must hold no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
std::string b64(const std::string& bytes) {
  return text::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(VersionParse, ReadsTheFeedsForms) {
  // The numbers and `pre` count only in rows with `ok` true; the others stop after the has_value
  // check.
  struct Row {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
    bool pre;
  };
  // Outer spaces and a doubled lower-case "v" are dropped, and missing parts become 0, so "2"
  // reads as 2.0.0. Each part must fit 64 bits: 18446744073709551615 is the largest that does, and
  // one more is refused instead of wrapping. A fourth part, an empty part, a capital "V" and a
  // space inside are refused too.
  for (const Row& r : std::vector<Row>{
           {" v0.2.8 ", true, 0, 2, 8, false},
           {"vv1.4", true, 1, 4, 0, false},
           {"2", true, 2, 0, 0, false},
           {"0.3.0-rc.1+build.5", true, 0, 3, 0, true},
           {"1.2.3+build-7", true, 1, 2, 3, true},  // a "-" anywhere marks a pre-release
           {"18446744073709551615.0.0", true, UINT64_MAX, 0, 0, false},
           {"18446744073709551616", false, 0, 0, 0, false},
           {"0.3.0.1", false, 0, 0, 0, false},
           {"1..2", false, 0, 0, 0, false},
           {"V1.0", false, 0, 0, 0, false},
           {"1.0 beta", false, 0, 0, 0, false},
           {"", false, 0, 0, 0, false},
       }) {
    auto v = version_parse(r.text);
    ASSERT_EQ(v.has_value(), r.ok) << r.text;
    if (!v) continue;
    EXPECT_EQ(v->major, r.major) << r.text;
    EXPECT_EQ(v->minor, r.minor) << r.text;
    EXPECT_EQ(v->patch, r.patch) << r.text;
    EXPECT_EQ(v->pre, r.pre) << r.text;
  }
}

class UpdatesTest : public mv::testing::AppTest {
 protected:
  // Puts the platform commands in the table, which is how driver() finds update_check and
  // update_install by name.
  void register_commands(app::CommandTable& t) override { register_platform_commands(t); }

  // The order matters: the base comes first, since scratch() and state() are used right after it,
  // and config() comes last, since it reads the server's address, the public key file and the CA
  // made above.
  void SetUp() override {
    AppTest::SetUp();
    ca_ = usage::testing::make_test_ca(scratch() / "ca");
    keys_ = scratch() / "keys";
    fs::create_directories(keys_);
    // -W makes a key without a password, so signing never stops at a prompt. The public half of
    // "k" goes into config(); "other" is a valid key the updater was not given.
    sh("minisign -G -W -p " + q(keys_ / "k.pub") + " -s " + q(keys_ / "k.sec"));
    sh("minisign -G -W -p " + q(keys_ / "other.pub") + " -s " + q(keys_ / "other.sec"));
    app_ = scratch() / "app";
    fs::create_directories(app_);
    // Short known texts, so a test can tell an old file from a new one by its content alone.
    write_file(app_ / "morrowvane", "old program\n");
    write_file(app_ / "libmv_window.so", "old module\n");
    // Starts with no routes; each test sets its own through serve() or set_script().
    server_ = std::make_unique<mv::testing::Standin>(mv::testing::Standin::Options{R"({"routes":[]})", ca_.cert, ca_.key});
    configure(state(), config());
  }

  // Builds a fresh Config on each call, so a test can change one field and pass the result to
  // configure() without carrying over an earlier change. `running` is left at its default, which
  // the tests expect to be 0.2.8.
  Config config() {
    Config c;
    c.server = server_->base_url();
    // The base64 is of the whole public key file, not only of its key line.
    c.public_key = b64(read_file(keys_ / "k.pub"));
    c.program = app_ / "morrowvane";
    http::ClientOptions o;
    o.ca_file = ca_.ca.string();
    c.client = *http::Client::create(o);
    // Two separate limits: one for waiting on the start of an answer, one for silence in the
    // middle of a body.
    c.head_timeout = 3s;
    c.idle_timeout = 3s;
    return c;
  }

  struct Package {
    std::string bytes;
    std::string signature;  // the .minisig file's base64, as the feed carries it
  };
  // A package of `program` and a module, signed with `key` for `comment`.
  Package package(const std::string& comment, const std::string& program = "#!/bin/sh\necho new \"$@\"\n",
                  const std::string& key = "k") {
    // The folder is emptied on each call, so a test can build several packages in turn without old
    // files getting into a later one.
    const fs::path dir = scratch() / "pkg";
    fs::remove_all(dir);
    fs::create_directories(dir / "files");
    write_file(dir / "files" / "morrowvane", program);
    write_file(dir / "files" / "libmv_window.so", "new module\n");
    // The module is named first and so comes first in the archive; the tampering test relies on
    // that layout.
    sh("tar --format=ustar -cf " + q(dir / "p.tar") + " -C " + q(dir / "files") + " libmv_window.so morrowvane");
    // The -t comment is covered by the signature as well. The updater compares it with the program
    // name, platform and version it expects, so a correctly signed package of another version or
    // platform can still be refused.
    sh("minisign -S -s " + q(keys_ / (key + ".sec")) + " -m " + q(dir / "p.tar") + " -x " + q(dir / "p.sig") +
       " -t '" + comment + "'");
    return {read_file(dir / "p.tar"), b64(read_file(dir / "p.sig"))};
  }

  // The feed for `version` offering the package, and the package itself.
  void serve(const std::string& version, const Package& p, const std::string& package_reply = "",
             const std::string& platform = "linux-x86_64") {
    // Replaces the server's whole script. `platform` is the key the package is listed under, so
    // any other value than linux-x86_64 gives a feed with nothing for this machine.
    // `package_reply` is a raw JSON reply that takes the place of the package's bytes, for slow,
    // cut or hanging downloads.
    json::Ordered feed = json::Ordered::object();
    feed["version"] = version;
    feed["notes"] = "Faster.";
    feed["platforms"][platform] = {{"url", server_->url("/pkg.tar")}, {"signature", p.signature}};
    const std::string reply =
        package_reply.empty() ? json::Ordered{{"body_base64", b64(p.bytes)}}.dump() : package_reply;
    // Both routes repeat, so one serve() covers several checks and installs in a row.
    server_->set_script(R"({"routes":[{"path":"/vesk/latest.json","repeat":true,"reply":{"body_json":)" + feed.dump() +
                        R"(}},{"path":"/pkg.tar","repeat":true,"reply":)" + reply + "}]}");
  }

  // What must hold after a refused or failed install: both files as SetUp wrote them, and nothing
  // beside them.
  void expect_untouched() {
    EXPECT_EQ(read_file(app_ / "morrowvane"), "old program\n");
    EXPECT_EQ(read_file(app_ / "libmv_window.so"), "old module\n");
    expect_no_leftovers();
  }
  // Compares the whole folder, so a forgotten temporary or backup file of any name fails it. The
  // names are sorted because a directory is read in no fixed order.
  void expect_no_leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(app_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("libmv_window.so", "morrowvane"));
  }
  std::vector<std::string> event_types(std::uint64_t channel) {
    std::vector<std::string> out;
    for (const auto& m : driver().channel(channel).messages()) out.push_back((*m.data)["type"].get<std::string>());
    return out;
  }

  usage::testing::TestCa ca_;
  fs::path keys_, app_;
  // A pointer because the server needs the CA's certificate and key, which exist only once SetUp
  // has made them.
  std::unique_ptr<mv::testing::Standin> server_;
};

TEST_F(UpdatesTest, CheckComparesTheFeedWithTheRunningVersion) {
  struct Row {
    std::string version;
    bool available;
  };
  // One package serves all rows although it is signed for 0.3.0: a check goes by the feed and does
  // not compare the package's signed version.
  const Package p = package("morrowvane linux-x86_64 0.3.0");
  // Against the running 0.2.8: the same version is no update, "0.3" counts as 0.3.0 and "1" as
  // 1.0.0, and 0.2.8-beta.1 is older than 0.2.8.
  for (const Row& r : std::vector<Row>{{"v0.2.8", false}, {"0.2.9", true}, {"0.3", true}, {"1", true}, {"0.2.8-beta.1", false}}) {
    serve(r.version, p);
    auto info = driver().ok("update_check");
    EXPECT_EQ(info["available"].get<bool>(), r.available) << r.version;
    // The version is passed on as the feed wrote it, not in a normalised form.
    EXPECT_EQ(info["version"], r.version);
    EXPECT_EQ(activity_entries().back().text,
              r.available ? "Update available: " + r.version + " (running 0.2.8)" : "Up to date (0.2.8)");
    // The last row follows one that offered "1", so it also shows that a check finding nothing
    // clears the version remembered before.
    EXPECT_EQ(state().update_version.with([](auto& v) { return v; }),
              r.available ? std::optional<std::string>(r.version) : std::nullopt);
  }
  serve("0.3.0", p);
  // Comparing the dumped text fixes the order of the keys as well as their values. The feed
  // carries no date, hence the null.
  EXPECT_EQ(driver().ok("update_check").dump(),
            R"({"available":true,"current":"0.2.8","version":"0.3.0","notes":"Faster.","pub_date":null,"self_update":true,"download_page":")" +
                server_->base_url() + "/vesk/\"}");
  // A pre-release of the same numbers is older than the release.
  Config c = config();
  c.running = "0.3.0-rc.1";
  configure(state(), c);
  EXPECT_TRUE(driver().ok("update_check")["available"].get<bool>());
}

TEST_F(UpdatesTest, CheckFailuresAreSentencesAndWarnings) {
  struct Row {
    std::string reply;
    std::string error;
  };
  for (const Row& r : std::vector<Row>{
           {R"({"status":500,"body":"x"})", "The update server answered 500 Internal Server Error."},
           {R"({"body":"{not json"})", "The update feed is not valid JSON: "},
           {R"({"body_json":{"version":3}})", "The update feed has no version."},
           {R"({"body_json":["0.3.0"]})", "The update feed has no version."},
           {R"({"body_json":{"version":"0.3.0.1"}})", "The update feed has an unreadable version \"0.3.0.1\"."},
           {R"({"body_json":{"version":"soon"}})", "The update feed has an unreadable version \"soon\"."},
       }) {
    // The route does not repeat, so each row sets a new script for its single request.
    server_->set_script(R"({"routes":[{"path":"/vesk/latest.json","reply":)" + r.reply + "}]}");
    const std::string err = driver().err("update_check");
    // Only the beginning is compared, because the JSON parser's own message follows the colon.
    EXPECT_THAT(err, ::testing::StartsWith(r.error)) << r.reply;
    EXPECT_EQ(activity_entries().back().text, err);
    EXPECT_EQ(activity_entries().back().level, "warn");
  }
}

TEST_F(UpdatesTest, SelfUpdateNeedsAPackageForThisPlatformAndAWritableFolder) {
  const Package p = package("morrowvane linux-x86_64 0.3.0");
  serve("0.3.0", p, "", "windows-x86_64");
  EXPECT_FALSE(driver().ok("update_check")["self_update"].get<bool>());
  // A package listed without a signature could never be verified, so it is not offered for
  // self-update either.
  serve("0.3.0", Package{p.bytes, ""});
  EXPECT_FALSE(driver().ok("update_check")["self_update"].get<bool>());
  serve("0.3.0", p);
  Config c = config();
  c.program = "/proc/morrowvane";  // a folder no one may write to, root included
  configure(state(), c);
  auto info = driver().ok("update_check");
  EXPECT_FALSE(info["self_update"].get<bool>());
  EXPECT_EQ(info["download_page"], server_->base_url() + "/vesk/");
  // Installing anyway is refused with the reason, so the folder is checked by the install as well
  // as by the check.
  EXPECT_THAT(driver().err("update_install", R"({"onEvent":{"__channel":1}})"), HasSubstr("cannot be written"));
  // A build without a signing key (or with an unreadable one) can check, but offers the download page only.
  for (const std::string key : {"", "not a key"}) {
    // A fresh config() undoes the /proc path above, so a false self_update can come only from the
    // key.
    c = config();
    c.public_key = key;
    configure(state(), c);
    info = driver().ok("update_check");
    EXPECT_TRUE(info["available"].get<bool>()) << key;
    EXPECT_FALSE(info["self_update"].get<bool>()) << key;
  }
}

TEST_F(UpdatesTest, InstallsModulesAndProgramAndReportsProgress) {
  const Package p = package("morrowvane linux-x86_64 0.3.0");
  serve("0.3.0", p);
  EXPECT_TRUE(driver().call("update_install", R"({"onEvent":{"__channel":1}})").ok);
  EXPECT_EQ(read_file(app_ / "morrowvane"), "#!/bin/sh\necho new \"$@\"\n");
  EXPECT_EQ(read_file(app_ / "libmv_window.so"), "new module\n");
  // The restart executes this file, so it has to end up executable.
  EXPECT_EQ(fs::status(app_ / "morrowvane").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  expect_no_leftovers();
  const auto msgs = driver().channel(1).messages();
  // Fatal because the indexes below count back from the end: with fewer than three messages,
  // size() - 3 would wrap around.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ((*msgs.front().data)["type"], "progress");
  EXPECT_EQ((*msgs.front().data)["total"], p.bytes.size());
  // The last progress event, just before "installing" and "done", must have counted every byte.
  EXPECT_EQ((*msgs[msgs.size() - 3].data)["downloaded"], p.bytes.size());
  EXPECT_EQ((*msgs[msgs.size() - 2].data).dump(), R"({"type":"installing"})");
  EXPECT_EQ((*msgs.back().data).dump(), R"({"type":"done"})");
  EXPECT_EQ(activity_entries().back().text, "Installed 0.3.0; restart to finish");
  // Without a length every progress event has total null.
  write_file(app_ / "morrowvane", "old program\n");
  json::Ordered chunks = json::Ordered::array();
  chunks.push_back({{"base64", b64(p.bytes.substr(0, 1000))}});
  chunks.push_back({{"base64", b64(p.bytes.substr(1000))}});
  // With "close" framing the body ends when the connection does, so the client never learns its
  // length in advance.
  serve("0.3.0", p, json::Ordered{{"chunks", chunks}, {"framing", "close"}}.dump());
  EXPECT_TRUE(driver().call("update_install", R"({"onEvent":{"__channel":2}})").ok);
  for (const auto& m : driver().channel(2).messages()) {
    if ((*m.data)["type"] == "progress") {
      EXPECT_TRUE((*m.data)["total"].is_null());
    }
  }
}

TEST_F(UpdatesTest, RefusesPackagesThatAreNotTheSignedNewerOne) {
  struct Row {
    const char* name;
    std::string feed_version;
    std::string comment;
    std::string key;
    bool tamper;
    std::string error;
  };
  // The two rollback rows stop at different points. When the feed claims 0.3.0 for a package
  // signed as 0.2.7, only the signed comment gives it away; when the feed itself says 0.2.7, the
  // version comparison with 0.2.8 already ends the install.
  for (const Row& r : std::vector<Row>{
           {"tampered", "0.3.0", "morrowvane linux-x86_64 0.3.0", "k", true,
            "Update failed: the package's signature does not match it."},
           {"another key", "0.3.0", "morrowvane linux-x86_64 0.3.0", "other", false,
            "Update failed: the package was signed with another key."},
           {"rollback behind a newer feed version", "0.3.0", "morrowvane linux-x86_64 0.2.7", "k", false,
            "Update failed: the package is signed for \"morrowvane linux-x86_64 0.2.7\", not for morrowvane linux-x86_64 0.3.0."},
           {"a pre-release signed for the release", "0.3.0", "morrowvane linux-x86_64 0.3.0-rc.1", "k", false,
            "Update failed: the package is signed for \"morrowvane linux-x86_64 0.3.0-rc.1\", not for morrowvane linux-x86_64 0.3.0."},
           {"rollback with its own version", "0.2.7", "morrowvane linux-x86_64 0.2.7", "k", false, "Already up to date."},
           {"another platform's package", "0.3.0", "morrowvane windows-x86_64 0.3.0", "k", false,
            "Update failed: the package is signed for \"morrowvane windows-x86_64 0.3.0\", not for morrowvane linux-x86_64 0.3.0."},
       }) {
    Package p = package(r.comment, "#!/bin/sh\necho new\n", r.key);
    // The first header fills bytes 0 to 511 and the module's 11 bytes follow from 512, so byte 600
    // lies in the padding after them. No file content changes, yet the package must be refused,
    // since the signature covers the whole archive.
    if (r.tamper) p.bytes[600] ^= 1;  // inside the first member's bytes
    serve(r.feed_version, p);
    EXPECT_EQ(driver().err("update_install", R"({"onEvent":{"__channel":1}})"), r.error) << r.name;
    // Checked after every row, which also means each row starts from the old files.
    expect_untouched();
  }
  // A feed that offers nothing for this platform.
  serve("0.3.0", package("morrowvane linux-x86_64 0.3.0"), "", "windows-x86_64");
  EXPECT_EQ(driver().err("update_install", R"({"onEvent":{"__channel":2}})"),
            "Update failed: the update feed offers no package for linux-x86_64.");
  expect_untouched();
}

TEST_F(UpdatesTest, ASecondInstallWhileOneRunsIsRefused) {
  const Package p = package("morrowvane linux-x86_64 0.3.0");
  json::Ordered chunks = json::Ordered::array();
  // Small delayed pieces stretch the download: an archive of 10240 bytes makes five of them, about
  // a second in all, which leaves time for the second install.
  for (std::size_t at = 0; at < p.bytes.size(); at += 2048)
    chunks.push_back({{"base64", b64(p.bytes.substr(at, 2048))}, {"delay", 0.2}});
  serve("0.3.0", p, json::Ordered{{"chunks", chunks}}.dump());
  auto first = driver().start("update_install", R"({"onEvent":{"__channel":1}})");
  // The first event proves that the first install is under way; without this wait the second call
  // might win the race.
  ASSERT_TRUE(driver().channel(1).wait_for(1, 10s));
  EXPECT_EQ(driver().err("update_install", R"({"onEvent":{"__channel":2}})"), kAlreadyInstalling);
  // The refused call must not disturb the running one, which still finishes and replaces the
  // files.
  EXPECT_TRUE(first.wait().ok);
  EXPECT_EQ(read_file(app_ / "libmv_window.so"), "new module\n");
}

TEST_F(UpdatesTest, ServersThatNeverAnswerOrStallTimeOut) {
  Config c = config();
  // Short limits, because each case below has to run into one of them.
  c.head_timeout = 500ms;
  c.idle_timeout = 500ms;
  configure(state(), c);
  server_->set_script(R"({"routes":[{"path":"/vesk/latest.json","reply":{"hang":true}}]})");
  EXPECT_THAT(driver().err("update_check"), ::testing::StartsWith("Could not reach the update server: "));
  const Package p = package("morrowvane linux-x86_64 0.3.0");
  // The first reply never starts. The second announces the full length, sends 1000 bytes and goes
  // silent, so the client is left waiting for the rest in the middle of the body.
  for (const std::string& reply :
       {std::string(R"({"hang":true})"),
        json::Ordered{{"chunks", json::Ordered::array({json::Ordered{{"base64", b64(p.bytes.substr(0, 1000))}}})},
                      {"headers", json::Ordered::array({json::Ordered::array({"Content-Length", std::to_string(p.bytes.size())})})},
                      {"end", "hang"}}
            .dump()}) {
    serve("0.3.0", p, reply);
    EXPECT_THAT(driver().err("update_install", R"({"onEvent":{"__channel":1}})"), ::testing::StartsWith("Update failed: "))
        << reply;
    expect_untouched();
  }
}

// The program itself, killed mid-download and then restarted into the new version.
class UpdaterProgramTest : public UpdatesTest {
 protected:
  // Puts a real updater executable where the base class wrote a line of text, and keeps its bytes
  // in `old_` to compare with later. The module stays the text file from UpdatesTest.
  void SetUp() override {
    UpdatesTest::SetUp();
    fs::remove(app_ / "morrowvane");
    fs::copy_file(MV_PLATFORM_UPDATER, app_ / "morrowvane");
    fs::permissions(app_ / "morrowvane", fs::perms::owner_all);
    old_ = read_file(app_ / "morrowvane");
  }
  // Runs the installed copy itself, so the program being replaced is the one doing the replacing.
  // It gets by argument what config() gives the in-process tests: the server, the public key and
  // the CA file, with a data folder and the mode besides.
  process::Child start(const std::string& mode) {
    process::Command cmd;
    cmd.argv = {(app_ / "morrowvane").string(), (scratch() / "data").string(), server_->base_url(),
                b64(read_file(keys_ / "k.pub")), ca_.ca.string(), mode};
    fs::create_directories(scratch() / "data");
    auto child = process::Child::start(cmd);
    EXPECT_TRUE(child.ok()) << child.error();
    return std::move(*child);
  }
  std::string old_;
};

TEST_F(UpdaterProgramTest, KilledMidDownloadLeavesTheOldProgramWhole) {
  const Package p = package("morrowvane linux-x86_64 0.3.0");
  json::Ordered chunks = json::Ordered::array();
  chunks.push_back({{"base64", b64(p.bytes.substr(0, 1024))}});
  // The 30 second delay holds the download open after its first 1024 bytes, so the kill falls in
  // the middle of it.
  chunks.push_back({{"base64", b64(p.bytes.substr(1024))}, {"delay", 30}});
  serve("0.3.0", p, json::Ordered{{"chunks", chunks}}.dump());
  auto child = start("install");
  auto out = child.take_stdout();
  ASSERT_TRUE(out);
  std::vector<std::string> lines;
  // Ends at the first "progress" line, or when the output closes or 20 seconds pass without a
  // line; the exact list below then tells which happened.
  for (auto r = out->read_line(20s); r.status == process::ReadStatus::line; r = out->read_line(20s)) {
    lines.push_back(r.line.text);
    if (r.line.text == "progress") break;
  }
  ASSERT_THAT(lines, ElementsAre("old", "progress"));
  ::kill(child.pid(), SIGKILL);
  // SIGKILL cannot be caught, so the updater gets no chance to tidy up and the files must be whole
  // without its help.
  EXPECT_EQ(child.wait(10s)->signal, SIGKILL);
  EXPECT_EQ(read_file(app_ / "morrowvane"), old_);
  EXPECT_EQ(read_file(app_ / "libmv_window.so"), "old module\n");
  // Its half download stays beside the program until the next install clears it away.
  bool partial = false;
  // rfind with position 0 matches only at the start of the name, so this is a prefix test.
  for (const auto& e : fs::directory_iterator(app_)) partial = partial || e.path().filename().string().rfind(".morrowvane-update-", 0) == 0;
  EXPECT_TRUE(partial);
  serve("0.3.0", p);
  // This install runs in the test's own process, but on the same folder, so it meets the leftovers
  // of the killed one.
  EXPECT_TRUE(driver().call("update_install", R"({"onEvent":{"__channel":1}})").ok);
  EXPECT_EQ(read_file(app_ / "libmv_window.so"), "new module\n");
  expect_no_leftovers();
}

TEST_F(UpdaterProgramTest, RestartRunsTheNewProgramWithoutOurDescriptors) {
  // The new program is a shell script that prints its arguments and then the target of each of its
  // open descriptors, one per line.
  const Package p = package("morrowvane linux-x86_64 0.3.0",
                            "#!/bin/sh\necho \"new $*\"\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done\nexit 0\n");
  serve("0.3.0", p);
  auto child = start("restart");
  auto out = child.take_stdout();
  ASSERT_TRUE(out);
  std::vector<std::string> lines;
  // Reads until the output closes: the old and the new program write to the same pipe, so one list
  // holds the lines of both in order.
  for (auto r = out->read_line(20s); r.status == process::ReadStatus::line; r = out->read_line(20s))
    lines.push_back(r.line.text);
  EXPECT_TRUE(child.wait(10s)->success()) << ::testing::PrintToString(lines);
  // Fewer lines than this could not hold both programs' messages and a list of descriptors.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "old");
  // Its position is left open, since the number of progress lines before it can vary.
  EXPECT_THAT(lines, ::testing::Contains("installed"));
  const auto at = std::find(lines.begin(), lines.end(), "new --restarted");
  ASSERT_NE(at, lines.end());
  // The new program's descriptors: its standard streams and the shell's script only; what the
  // old one held open did not come along.
  ASSERT_NE(at + 1, lines.end());
  // Everything after the "new --restarted" line is a descriptor's target, so neither the held file
  // nor the database may show up there.
  for (auto it = at + 1; it != lines.end(); ++it) {
    EXPECT_THAT(*it, ::testing::Not(HasSubstr("held.txt")));
    EXPECT_THAT(*it, ::testing::Not(HasSubstr("morrowvane.sqlite")));
  }
  expect_no_leftovers();
}

}  // namespace
}  // namespace mv::platform::updates
