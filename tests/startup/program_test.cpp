// The real program, started as a child process in browser mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/version.hpp"
#include "shell/shell.hpp"
#include "support/ci.hpp"
#include "support/fake_model_servers.hpp"
#include "support/git_repo.hpp"
#include "support/marked_stream.hpp"
#include "support/proc_scan.hpp"
#include "support/scoped_env.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

// Runs the built program as a child process and checks it from outside: by its output, exit
// status, files, processes and loopback HTTP answers. `Child` owns the process and both pipes;
// `read_ready` turns the first output line into a port and a key, which then go with the bridge
// calls. The fixtures point the program at a home folder of the test and add scripted model
// replies, eval suites and git projects. A typical test waits for the ready line, makes calls,
// sends SIGTERM or SIGKILL, waits for the end and then looks at what is left, often through
// another start on the same data folder.
extern char** environ;

namespace mv::startup {
namespace {

namespace fs = std::filesystem;

// The path is fixed at build time through a macro. Tests that put a wrapper in front (`unshare`,
// `prlimit`) pass that as the executable and this path as one of its arguments.
fs::path program() { return MV_PROGRAM_PATH; }

// A child process with its standard output and error read through pipes.
class Child {
 public:
  // Builds the environment and the argument list, then spawns with standard output and error
  // redirected into two pipes. `exe` becomes argv[0] and `args` follow it. If a pipe cannot be
  // made it returns early with `pid_` still -1, so `started()` is false and `wait()` gives -1.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
        bool keep_display = false, const fs::path& exe = program()) {
    // Index 0 of each pair is the read end and index 1 the write end. Close-on-exec keeps these
    // descriptors out of the spawned program and out of other children; the program gets its
    // copies through the dup2 actions below, because a duplicated descriptor does not carry the
    // flag.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // Without `keep_display` the child sees neither an X11 nor a Wayland display, even when the
      // tests run inside a desktop session. The filter covers inherited entries only: a test can
      // still name a display through `extra_env`, which is appended afterwards.
      const std::string s = *e;
      if (keep_display || (!s.starts_with("DISPLAY=") && !s.starts_with("WAYLAND_DISPLAY=")))
        env.push_back(s);
    }
    for (const auto& e : extra_env) env.push_back(e);
    // The pointers refer to the strings held in `env`, so that vector has to be complete first: a
    // later push_back could move the strings and leave the pointers dangling. The same holds for
    // `argv_s` and `argv`. The lists end with a null pointer, as exec requires.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child before exec: descriptor 1 becomes the output pipe and 2 the
    // error pipe. Standard input is not touched, so the child shares that of the test program.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // posix_spawn returns an error number instead of setting errno, and does no PATH search, so
    // `exe` has to be a path. On failure the pid is forced to -1 because its value is not defined
    // then.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // Only the read ends stay open here. With this process's write ends closed above, a read
    // returns 0 as soon as the child and whatever inherited its output are gone; an open copy here
    // would keep the stream from ending.
    out_ = out[0];
    err_ = err[0];
  }
  // Covers a test that leaves early on a failed ASSERT: a child nobody waited for is killed and
  // reaped, so it cannot outlive its test. After `wait()` the signal must be skipped, since the
  // system may have given the pid to another process.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // One line of standard output (waits generously).
  std::string read_line() {
    // Reads one byte at a time so that nothing beyond the newline is taken and the next call
    // starts at the next line. The 60 seconds apply to each byte, not to the whole line. At the
    // end of output or on a timeout the partial line is returned, so an empty result can mean an
    // empty line or no more output.
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  // What the child wrote to standard error: all of it once it has ended, else what came
  // until it was quiet for two seconds.
  std::string stderr_text() {
    // Returns only what is still in the pipe: text that `stderr_until` or an earlier call has
    // taken does not come back. Tests that need the complete text therefore call it once, after
    // `wait()`, and keep the string. The two seconds start anew with each chunk.
    std::string s;
    char buf[4096];
    pollfd p{err_, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0) {
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }
  // Reads standard error until `text` has appeared (true) or it ends (false).
  bool stderr_until(const std::string& text) {
    // Takes single bytes so that whatever follows the match stays in the pipe for a later read.
    // The bytes go into `err_seen_`, which lives across calls: a text that had passed while
    // another was being looked for is still found.
    char c;
    pollfd p{err_, POLLIN, 0};
    while (err_seen_.find(text) == std::string::npos) {
      if (::poll(&p, 1, 60000) <= 0 || ::read(err_, &c, 1) != 1) return false;
      err_seen_.push_back(c);
    }
    return true;
  }
  // Blocks with no time limit until the child ends, and gives its exit status, or 128 plus the
  // signal number when a signal ended it: SIGKILL, number 9, gives 137. A test that expects 0
  // after SIGTERM thus also checks that the program handled the signal, since dying of it would
  // give 143.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Only asks: the child may go on for a while, so `wait()` follows where the result matters. It
  // does nothing once the child has been reaped.
  void terminate() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  // Set once waitpid has collected the child. From then on the pid may belong to another process,
  // so neither `terminate()` nor the destructor may signal it.
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
  // Filled by `stderr_until` alone. `stderr_text` neither adds to it nor looks into it, so mixing
  // the two splits the text between them.
  std::string err_seen_;
};

// The files mapped into a running process (/proc/<pid>/maps).
std::string mapped_files(pid_t pid) { return mv::testing::proc_file(pid, "maps"); }

// Group 1 is the port and group 2 the key, exactly 64 lower-case hexadecimal digits. It is used
// with regex_match, so the line must match from end to end: a prefix or trailing text fails the
// test.
const char* const kReadyLine = R"(Morrowvane is ready at http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]{64}))";

// The address a program in browser mode printed first: its port and its key.
struct Served {
  // Kept as text because it is mostly pasted into addresses and headers; the tests that open a
  // socket by hand convert it with stoi.
  std::string port;
  std::string token;
};

::testing::AssertionResult read_ready(Child& p, Served& out) {
  // Consumes the first line of output. On a mismatch the failure carries both that line and
  // standard error, which is where a failed start explains itself, and `out` is left untouched. On
  // a match the program is ready for requests, so tests call this before the first one.
  const std::string line = p.read_line();
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(kReadyLine)))
    return ::testing::AssertionFailure() << line << p.stderr_text();
  out.port = m[1];
  out.token = m[2];
  return ::testing::AssertionSuccess();
}

// Headers of a bridge call carrying the key as a bearer token.
http::Headers bearer_json(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

// The outcome of one HTTP request. A status of -1 means no HTTP answer came at all; the body then
// holds the client's error text, so a failing check still shows the cause.
struct Answer {
  int status = 0;
  std::string body;
  std::string csp;
};

// One request to the program over loopback, with the program's own HTTP client.
Answer request(const std::string& port, const std::string& method, const std::string& target,
               const http::Headers& headers, std::optional<std::string> body = std::nullopt) {
  // Created at the first call and shared by later ones for the rest of the test run; `value()`
  // relies on the creation having succeeded.
  static const http::Client client = http::Client::create().value();
  http::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + port + target;
  req.headers = headers;
  req.body = std::move(body);
  // No redirect is followed, so a test sees the status and headers of the very answer the program
  // gave.
  req.max_redirects = 0;
  // Bounds calls that are held on purpose: a chat that never gets its reply returns after a minute
  // at the latest, so a thread waiting on it can be joined even when the program fails to end.
  req.total_timeout = std::chrono::seconds(60);
  auto r = client.send(req);
  if (!r.ok()) return {-1, r.error(), ""};
  const std::string* csp = r->header("Content-Security-Policy");
  return {r->status, r->body, csp ? *csp : ""};
}

class ProgramTest : public mv::testing::TempHomeTest {
 protected:
  // The usual environment of a child: the fixture's own home and data folders, and a switch that
  // keeps it from opening a browser. Tests about the opened browser build their own list without
  // that switch.
  std::vector<std::string> env() {
    return {"MORROWVANE_NO_BROWSER=1", "XDG_DATA_HOME=" + data_home().string(), "HOME=" + home().string()};
  }
};



TEST_F(ProgramTest, BrowserModePrintsItsAddressAndServesThePage) {
  // Port 0 lets the system choose a free port, so tests do not collide with each other or with a
  // running copy. The real number is known only from the ready line.
  Child first({"--serve", "--port", "0"}, env());
  ASSERT_TRUE(first.started());
  Served served;
  ASSERT_TRUE(read_ready(first, served));
  const std::string port = served.port, token = served.token;
  const http::Headers auth{{"Authorization", "Bearer " + token}};
  Answer page = request(port, "GET", "/projects", auth);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_NE(page.csp.find("default-src 'self'"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_dir() / "morrowvane.sqlite"));

  // A second start on the same data folder hands over to the first and ends with 0; the first
  // keeps serving.
  Child second({"--browser"}, env());
  // The status is checked before the request below, so the first program is asked only after the
  // hand-over is complete. Had the second start taken over the folder and served on its own, this
  // wait would not return.
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  EXPECT_EQ(request(port, "GET", "/", auth).status, 200);

  first.terminate();
  EXPECT_EQ(first.wait(), 0);
  // An orderly exit takes its socket file with it. This is looked at only after `wait()`, because
  // the removal belongs to the exit being tested.
  EXPECT_FALSE(fs::exists(data_dir() / "morrowvane.sock"));
}

// What a feature opens on first use (the window, PDF reading, HTTP requests, audio capture, the
// keyring) is not mapped by a start in browser mode, nor anything only those libraries pull in.
TEST_F(ProgramTest, BrowserModeMapsNoneOfTheLibrariesItsFeaturesOpenOnFirstUse) {
  Child p({"--serve", "--port", "0"}, env());
  const std::string line = p.read_line();
  ASSERT_TRUE(std::regex_match(line, std::regex(kReadyLine))) << line << p.stderr_text();
  // Read after the ready line, when the start is over and no feature has been used yet. A request
  // made before this point could load one of the libraries and spoil the result.
  const std::string maps = mapped_files(p.pid());
  // Proves that the map was read at all. An empty text, from a process that had already gone,
  // would pass all the checks for absent libraries below.
  ASSERT_NE(maps.find("/morrowvane"), std::string::npos) << maps;
  // The names are searched as plain substrings of the mapped paths, so `libcurl` also finds
  // `libcurl.so.4` and versions are left open. A library added here must not be one the start
  // itself needs.
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libmv_window",
                              "libpoppler", "libmv_pdf", "libnss3", "libfreetype", "libcurl", "libgnutls", "libkrb5",
                              "libldap", "libpulse", "libsndfile", "libX11", "libsecret"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(ProgramTest, AWindowModuleThatCannotBeLoadedMeansBrowserModeAndSaysWhy) {
  // The program alone in a folder of its own: the module it looks for beside it is missing, or
  // is no shared object at all. A display is named (the module is looked for first, so no
  // display need exist).
  if (!shell::window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
  // The program gets a folder of its own because the module is looked for beside the executable;
  // in the build folder the real module would be found.
  const fs::path folder = scratch() / "alone";
  fs::create_directories(folder);
  const fs::path exe = folder / "morrowvane";
  std::error_code ec;
  // A hard link gives the program a second path without copying its bytes. Linking is impossible
  // across file systems, in which case the error code is set and the file is copied instead.
  fs::create_hard_link(program(), exe, ec);
  if (ec) fs::copy_file(program(), exe);
  const std::string module = (folder / "libmv_window.so").string();
  struct Case {
    const char* content;  // nullptr: no module file
    std::string said;
  } cases[] = {
      {nullptr, "The desktop window needs the library " + module + ", which is missing. Starting in browser mode."},
      {"not a shared object", "The desktop window needs the library " + module + ", which could not be opened ("},
  };
  // The order of the cases matters: the one without a module runs first, since the second writes
  // the file and nothing removes it from the folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    if (c.content) mv::testing::write_file(folder / "libmv_window.so", c.content);
    std::vector<std::string> e = env();
    // Appended after the inherited display names have been filtered out, so this is the only
    // DISPLAY the child sees. It makes the program try for its window instead of choosing browser
    // mode at once.
    e.push_back("DISPLAY=:97");
    Child p({"--port", "0"}, e, false, exe);
    const std::string line = p.read_line();
    EXPECT_TRUE(std::regex_match(line, std::regex(kReadyLine))) << line;
    p.terminate();
    EXPECT_EQ(p.wait(), 0);
    const std::string err = p.stderr_text();
    // For the broken module the expected text stops at the opening bracket, because the reason
    // after it comes from the system's loader. The next check makes sure the closing sentence is
    // there in both cases.
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_NE(err.find("Starting in browser mode."), std::string::npos) << err;
  }
}

TEST_F(ProgramTest, TheBridgeRunsCommandsOnlyForTheProgramsOwnPage) {
  Child p({"--serve", "--port", "0"}, env());
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  const std::string port = served.port, token = served.token;
  const std::string bearer = "Bearer " + token;
  // The value's keys are deliberately out of order, `b` before `a`: the later read shows what the
  // program stored and not an echo of these bytes.
  const std::string set = R"({"cmd":"set_setting","args":{"key":"theme","value":{"b":1,"a":2}},"page":"t"})";
  const std::string get = R"({"cmd":"get_setting","args":{"key":"theme"}})";
  // Takes the headers by value and adds the content type to the copy, so the table's entries stay
  // as written and a refusal is due to the one thing each row changes.
  auto invoke = [&](http::Headers headers, const std::string& body) {
    headers.emplace_back("Content-Type", "application/json");
    return request(port, "POST", "/bridge/invoke", headers, body);
  };

  // One request per reason to refuse, with the status it must get: 401 where no valid bearer key
  // came, 421 for a Host that is not the program's, 403 for a foreign Origin. The cookie row
  // carries the real key and the last two rows the real bearer token, so the right key alone is
  // not enough.
  struct Refused {
    const char* what;
    http::Headers headers;
    int status;
  } refused[] = {
      {"no token", {}, 401},
      {"a wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"the token as a cookie", {{"Cookie", "mv_key_" + port + "=" + token}}, 401},
      {"a wrong Host", {{"Host", "attacker.example:" + port}, {"Authorization", bearer}}, 421},
      {"a foreign Origin", {{"Origin", "http://attacker.example"}, {"Authorization", bearer}}, 403},
  };
  // The refused calls use the writing command and not a read. If one had been carried out despite
  // its status, the setting would show up in the read that follows.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(invoke(r.headers, set).status, r.status);
  }
  // Nothing was written.
  EXPECT_EQ(invoke({{"Authorization", bearer}}, get).body, R"({"ok":true,"value":null})");

  // The same write goes through once the Origin is the program's own address with its real port,
  // which shows that the header as such is not what was refused.
  EXPECT_EQ(invoke({{"Authorization", bearer}, {"Origin", "http://127.0.0.1:" + port}}, set).body,
            R"({"ok":true,"value":null})");
  // Written as `{"b":1,"a":2}`, read back as `{"a":2,"b":1}`: the value has been parsed and its
  // keys come back sorted.
  EXPECT_EQ(invoke({{"Authorization", "Bearer " + token}}, get).body, R"({"ok":true,"value":{"a":2,"b":1}})");
  // A command that does not exist is answered in the bridge's own form, `ok` false with a
  // sentence. The name differs from the real `get_setting` by one letter, so a near match must not
  // be run either.
  EXPECT_EQ(invoke({{"Authorization", bearer}}, R"({"cmd":"get_settings","args":{}})").body,
            R"({"ok":false,"error":"Command get_settings not found"})");
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(ProgramTest, TheBrowserIsSentAPrivatePageAndTheKeyIsOnNoCommandLine) {
  const fs::path run = scratch() / "run";
  fs::create_directories(run);
  // A runtime folder under XDG_RUNTIME_DIR is meant to be accessible to its owner only, so the
  // mode is set explicitly and does not depend on the umask of the test run.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path log = scratch() / "opened.log";
  // The child takes this process's environment; these replace the test session's own values.
  mv::testing::ScopedEnv path("PATH", (mv::testing::source_dir() / "tests" / "fakes" / "opener").string() + ":" +
                                          (std::getenv("PATH") ? std::getenv("PATH") : ""));
  // These values reach the child because its constructor copies the environment at that moment, so
  // they have to be set before it is built. They are put back when the test's scope ends.
  mv::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  mv::testing::ScopedEnv opened("MV_OPENED_LOG", log.string());
  mv::testing::ScopedEnv stay("MV_OPENER_STAY", "2");
  // The environment is written out here in place of `env()`, which would tell the program not to
  // open a browser.
  Child p({"--serve", "--port", "0"}, {"XDG_DATA_HOME=" + data_home().string(), "HOME=" + home().string()});
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  // Polls for up to 30 seconds until the opener's log contains `what`, then returns the whole log.
  // After a timeout it returns what is there, or an empty string without a log, so the check that
  // follows fails with that text shown.
  auto logged = [&](const std::string& what) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::error_code ec;
      if (fs::exists(log, ec) && mv::testing::read_file(log).find(what) != std::string::npos) break;
    }
    return fs::exists(log) ? mv::testing::read_file(log) : std::string();
  };
  // Waits until the opener has logged the page's text, so the scan of command lines just below
  // happens while the opener is still running and not before it was started.
  const std::string seen = logged("text:");
  // While the opener runs (and a browser would), no process's command line holds the key.
  EXPECT_EQ(mv::testing::processes_mentioning(served.token), std::vector<pid_t>{});
  std::smatch m;
  // The opener must have been given a file address inside the runtime folder. Group 1 captures the
  // path, so the later checks look at the very file that was handed over.
  ASSERT_TRUE(std::regex_search(seen, m, std::regex("argv: file://(" + run.string() + "/morrowvane-open-[0-9a-f]+-[0-9a-f]+\\.html)\n")))
      << seen;
  const fs::path page = m[1].str();
  // The key stands in this page in clear text, so the file has to be readable by its owner alone;
  // the opener logged the mode as it found it.
  EXPECT_NE(seen.find("mode:600"), std::string::npos) << seen;
  EXPECT_NE(seen.find("url=http://127.0.0.1:" + served.port + "/?key=" + served.token + "\""), std::string::npos) << seen;
  // Waits for the opener to finish. The page must still exist then, because a browser may read the
  // file after the command that opened it has returned.
  logged("end");
  EXPECT_TRUE(fs::exists(page));
  // Ending the program takes the page with it.
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(fs::exists(page));
}

// A second start while the first runs in browser mode has the first send the browser its private
// page again, and says so; the key is on no command line meanwhile.
TEST_F(ProgramTest, ASecondStartInBrowserModeHasTheFirstOpenTheBrowserAgain) {
  const fs::path run = scratch() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path log = scratch() / "opened.log";
  mv::testing::ScopedEnv path("PATH", (mv::testing::source_dir() / "tests" / "fakes" / "opener").string() + ":" +
                                          (std::getenv("PATH") ? std::getenv("PATH") : ""));
  mv::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  mv::testing::ScopedEnv opened("MV_OPENED_LOG", log.string());
  mv::testing::ScopedEnv stay("MV_OPENER_STAY", "0");
  const std::vector<std::string> e = {"XDG_DATA_HOME=" + data_home().string(), "HOME=" + home().string()};
  Child first({"--serve", "--port", "0"}, e);
  Served served;
  ASSERT_TRUE(read_ready(first, served));
  // Counts the opener's starts so far by counting their lines in the log. Each search resumes one
  // character after the last hit, so no line counts twice, and a log that does not exist yet
  // counts as 0.
  const auto opens = [&] {
    if (!fs::exists(log)) return std::size_t{0};
    const std::string text = mv::testing::read_file(log);
    std::size_t n = 0;
    for (std::size_t at = text.find("argv: file://"); at != std::string::npos; at = text.find("argv: file://", at + 1)) ++n;
    return n;
  };
  // Waits until at least `n` openings are logged and returns the real count. One opening too many
  // that is already in the log therefore fails the equality checks instead of passing as enough.
  const auto until_opened = [&](std::size_t n) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         opens() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return opens();
  };
  // The first opening must be in the log before the second program starts. Otherwise the count of
  // 2 further down could not be put down to the second start.
  ASSERT_EQ(until_opened(1), 1u);

  Child second({"--browser"}, e);
  // This line replaces the ready line: the second program serves nothing itself, reports what it
  // asked for and ends with 0.
  EXPECT_EQ(second.read_line(), "Morrowvane is already running; it was asked to open your browser.");
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  EXPECT_EQ(until_opened(2), 2u);
  const std::string seen = mv::testing::read_file(log);
  EXPECT_NE(seen.rfind("url=http://127.0.0.1:" + served.port + "/?key=" + served.token + "\""), std::string::npos) << seen;
  // Only file addresses may appear as an argument. A logged argument that starts with `http` would
  // mean the address, key included, was visible in the process list.
  EXPECT_EQ(seen.find("argv: http"), std::string::npos) << "the address with its key went on a command line: " << seen;
  first.terminate();
  EXPECT_EQ(first.wait(), 0);
}

// A page that a killed program could not remove goes at the next start of the same data
// folder; a fresh page of another data folder's program stays.
TEST_F(ProgramTest, ThePrivatePageAKilledProgramLeftGoesAtTheNextStart) {
  const fs::path run = scratch() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  mv::testing::ScopedEnv path("PATH", (mv::testing::source_dir() / "tests" / "fakes" / "opener").string() + ":" +
                                          (std::getenv("PATH") ? std::getenv("PATH") : ""));
  mv::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  mv::testing::ScopedEnv opened("MV_OPENED_LOG", (scratch() / "opened.log").string());
  // Has the same name pattern as a private page but a first part that belongs to no program of
  // this test. It stands for the page of another data folder, which the clean-up must leave alone.
  const fs::path others = run / "morrowvane-open-0123456789ab-00000000.html";
  mv::testing::write_file(others, "another program's page");
  // The pages in the runtime folder without the foreign one, so the counts below concern this data
  // folder's program alone.
  auto pages = [&] {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(run))
      if (e.path().filename().string().starts_with("morrowvane-open-") && e.path() != others) out.insert(e.path());
    return out;
  };
  // Waits until at least `n` pages exist and returns the set found. The ready line does not
  // promise that the page is already written, hence the polling.
  auto pages_within = [&](std::size_t n) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         pages().size() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pages();
  };
  const std::vector<std::string> e = {"XDG_DATA_HOME=" + data_home().string(), "HOME=" + home().string()};
  std::set<fs::path> left;
  {
    Child p({"--serve", "--port", "0"}, e);
    Served served;
    ASSERT_TRUE(read_ready(p, served));
    left = pages_within(1);
    ASSERT_EQ(left.size(), 1u);
    ::kill(p.pid(), SIGKILL);
    // SIGKILL leaves the program no chance for its exit work, so the page stays behind. Reaping it
    // here makes sure it is gone before the next start tries to take the same data folder.
    p.wait();
  }
  ASSERT_TRUE(fs::exists(*left.begin()));
  Child again({"--serve", "--port", "0"}, e);
  Served served;
  ASSERT_TRUE(read_ready(again, served));
  // The old page would satisfy this wait as well, so a start that had not removed it by its ready
  // line is caught by the checks below. With the old page gone, the wait lasts until the new one
  // is written.
  const auto now = pages_within(1);
  EXPECT_FALSE(fs::exists(*left.begin()));
  EXPECT_EQ(now.size(), 1u);
  EXPECT_FALSE(now.contains(*left.begin()));
  EXPECT_TRUE(fs::exists(others));
  again.terminate();
  EXPECT_EQ(again.wait(), 0);
}

TEST_F(ProgramTest, NoDisplayMeansBrowserModeAndSaysSo) {
  // No mode is given and the child's environment has no display name, so the program has to choose
  // browser mode itself. Standard error is read only after the exit, when the text is complete.
  Child p({"--port", "0"}, env());
  EXPECT_NE(p.read_line().find("Morrowvane is ready at http://127.0.0.1:"), std::string::npos);
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.stderr_text().find("starting in browser mode"), std::string::npos);
}

TEST_F(ProgramTest, AFailingSetupEndsNonZeroAndKeepsTheDatabaseFile) {
  // Bytes that are no database at all. The same string is compared with the file at the end, so
  // creating a fresh database over it, or truncating it, would fail the test.
  const std::string junk = "this is not a database, and it must survive";
  mv::testing::write_file(data_dir() / "morrowvane.sqlite", junk);
  Child p({"--browser", "--port", "0"}, env());
  // Browser mode says it on standard output too, where its ready line would have been.
  const std::string line = p.read_line();
  // Status 1 is a start that failed; a command line that is not understood gives 2, as the tests
  // for options and ports show. No signal is sent, so the program has to end by itself.
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.stderr_text().find("setup failed: "), std::string::npos);
  EXPECT_TRUE(line.starts_with("Morrowvane could not start: setup failed: The database " +
                               (data_dir() / "morrowvane.sqlite").string() + " could not be opened: "))
      << line;
  EXPECT_TRUE(line.ends_with(" (exit status 1)")) << line;
  EXPECT_EQ(mv::testing::read_file(data_dir() / "morrowvane.sqlite"), junk);
}

// An older file's schema step is said as it begins, and a quit stops it where it is: here the
// step waits for a lock the test holds, as a long one would run. The step is undone (the file
// keeps the steps before it), the quit ends the program with 0, and the next start takes it.
TEST_F(ProgramTest, AQuitStopsTheDatabaseUpdateUnderWayAndTheNextStartTakesIt) {
  {
    Child first({"--serve", "--port", "0"}, env());
    Served served;
    ASSERT_TRUE(read_ready(first, served));
    first.terminate();
    ASSERT_EQ(first.wait(), 0);
  }
  const std::string file = (data_dir() / "morrowvane.sqlite").string();
  // Opens the file read-only and closes it again on return, so that no connection of the test
  // stays open and gets in the way of the program's own locks.
  const auto version = [&] {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT MAX(version) FROM schema_version").getInt64();
  };
  // Taken from the file a current start has just made, so the test follows the newest schema
  // version without naming its number.
  const std::int64_t last = version();
  {
    // The file as the build before the last step left it.
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    // Takes the last step back by hand: the index it creates and its row in the version table.
    // When a newer step is added, this part has to undo that one instead, or the file would claim
    // an older version while keeping the newer content.
    db.exec("DROP INDEX idx_usage_unpriced");
    db.exec("DELETE FROM schema_version WHERE version = " + std::to_string(last));
  }
  // Only the newest step is missing, so the count names it twice: with a last version of 12 it
  // would read "step 12 of 12".
  const std::string step =
      "Updating the database " + file + ": step " + std::to_string(last) + " of " + std::to_string(last) + ".";
  {
    SQLite::Database holder(file, SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes SQLite's write lock at once. The program can still read the version
    // and announce its step, but the step's own write has to wait for as long as `holder` keeps
    // the lock.
    holder.exec("BEGIN IMMEDIATE");
    Child p({"--serve", "--port", "0"}, env());
    // The quit is sent only after the step has been announced. A signal before that would end an
    // ordinary start and show nothing about an update under way.
    ASSERT_TRUE(p.stderr_until(step));
    p.terminate();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(
        p.stderr_until("The quit stopped the update of the database " + file + "; it goes on at the next start."));
    // Releases the lock only after the program has ended, so the step cannot have been completed
    // while the quit was being handled.
    holder.exec("ROLLBACK");
  }
  // One below the newest version: the interrupted step left nothing in the version table. The next
  // start announces the same step again, and the version then reaches `last`.
  EXPECT_EQ(version(), last - 1);
  Child again({"--serve", "--port", "0"}, env());
  Served served;
  ASSERT_TRUE(read_ready(again, served));
  EXPECT_TRUE(again.stderr_until(step));
  EXPECT_EQ(version(), last);
  again.terminate();
  EXPECT_EQ(again.wait(), 0);
}

// A disk with space but no inode left (a tmpfs of a few inodes over the data folders, in a mount
// namespace of the start's own): the start says that cause, not only "No space left on device".
TEST_F(ProgramTest, AStartOutOfInodesNamesThem) {
  // `$1` is the program and `$2` the data home. The tmpfs has 8 MiB but 16 inodes, and the loop
  // creates empty files until `touch` fails, so files run out long before space does. `exec`
  // replaces the shell, so the exit status read below is the program's; 97 would mean that the
  // mount failed.
  const std::string script =
      "mount -t tmpfs -o size=8m,nr_inodes=16,mode=0700 tmpfs \"$2\" || exit 97; "
      "i=0; while touch \"$2/f$i\" 2>/dev/null; do i=$((i+1)); done; exec \"$1\" --browser --port 0";
  // `unshare -m` gives the shell its own mount namespace, and private propagation keeps the mount
  // from showing outside it. The mount disappears with the last process in it. The `sh` after the
  // script is `$0`, which puts the program and the folder at `$1` and `$2`.
  Child p({"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", program().string(), data_home().string()},
          env(), false, "/usr/bin/unshare");
  const std::string line = p.read_line();
  ASSERT_EQ(p.wait(), 1) << line << p.stderr_text();
  EXPECT_TRUE(line.starts_with("Morrowvane could not start: Could not create the data folder " + data_dir().string() +
                               ": No space left on device (os error 28)."))
      << line;
  EXPECT_NE(
      line.find(" The disk holding " + data_home().string() + " can hold no more files: it has no free inodes left"),
      std::string::npos)
      << line;
}

// The window says it in an error dialog, which a signal closes; the exit status stays that of
// the failed start.
TEST_F(ProgramTest, AFailingSetupInTheWindowIsShownInADialog) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "No display (DISPLAY unset): run under scripts/with-test-session.";
  if (!shell::window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
  mv::testing::write_file(data_dir() / "morrowvane.sqlite", "not a database");
  Child p({"--hidden"}, env(), true);
  ASSERT_TRUE(p.started());
  // The dialog's title among the display's windows.
  bool shown = false;
  // Looks up to 300 times with 100 ms in between, so at least 30 seconds in all. xwininfo prints
  // window titles in quotes, and searching with them keeps a longer title from matching.
  for (int i = 0; i < 300 && !shown; ++i) {
    process::Command look;
    look.argv = {"xwininfo", "-root", "-tree"};
    auto out = process::run(look);
    ASSERT_TRUE(out.ok()) << out.error();
    shown = out->out.find("\"Morrowvane could not start\"") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown);
  p.terminate();
  // The signal only closes the dialog. A status of 0 here would tell whoever started the program
  // that the start had succeeded.
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.stderr_text().find("setup failed: "), std::string::npos);
}

TEST_F(ProgramTest, HiddenWindowStartAndSecondStart) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "No display (DISPLAY unset): run under scripts/with-test-session.";
  if (!shell::window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
  Child first({"--hidden"}, env(), true);
  ASSERT_TRUE(first.started());
  // Start the second only once the first holds the data folder (its socket is there).
  for (int i = 0; i < 600 && !fs::exists(data_dir() / "morrowvane.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Without this check a first program that never came up would let the second one take the folder
  // itself and run its own window, and the wait for it below would not return.
  ASSERT_TRUE(fs::exists(data_dir() / "morrowvane.sock")) << first.stderr_text();
  // The window module was loaded from beside the program.
  EXPECT_NE(mapped_files(first.pid()).find(program().parent_path().string() + "/libmv_window.so"), std::string::npos);
  // A plain start without `--hidden` that shares the display. It has to find the first program,
  // hand over to it and end with 0 without setting up anything itself.
  Child second({}, env(), true);
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  first.terminate();
  EXPECT_EQ(first.wait(), 0) << first.stderr_text();
  // Read once, after the exit, so both checks see the complete text. Neither sentence may be in
  // it: the window start must not have fallen back to browser mode, and its setup must not have
  // failed.
  const std::string err = first.stderr_text();
  EXPECT_EQ(err.find("browser mode"), std::string::npos) << err;
  EXPECT_EQ(err.find("setup failed"), std::string::npos) << err;
}

// The soft and hard limits of open descriptors in /proc/<pid>/limits.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
  // Scans the table for the line on open files and takes its two columns. If the process is gone
  // or the line is missing, both strings are empty and the comparison with the expected hard limit
  // fails.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, std::regex(R"(^Max open files\s+(\S+)\s+(\S+))"))) return {m[1], m[2]};
  return {};
}

TEST_F(ProgramTest, TheDescriptorLimitIsRaisedToTheHardLimit) {
  // The child inherits a low soft limit from this process for the moment of its start.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit low = mine;
  // Lowers only the soft limit, and never above the hard one. The hard limit has to stay, since an
  // unprivileged process cannot raise it again and the soft value could then not be restored.
  low.rlim_cur = std::min<rlim_t>(256, mine.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The child takes over the limits at the moment it is spawned. This process goes back to its own
  // on the next line, so later tests are not held to 256 descriptors.
  Child p({"--serve", "--port", "0"}, env());
  ::setrlimit(RLIMIT_NOFILE, &mine);
  ASSERT_TRUE(p.started());
  const std::string line = p.read_line();
  ASSERT_TRUE(std::regex_match(line, std::regex(kReadyLine))) << line << p.stderr_text();
  const auto [soft, hard] = descriptor_limits(p.pid());
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));
  // With an inherited soft limit of 256 and a higher hard limit, the two can be equal only if the
  // program raised the soft one itself. The check before it shows that the hard limit was passed
  // on unchanged.
  EXPECT_EQ(soft, hard);
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
}

// The program out of descriptors (a limit of its own, used up by idle connections to browser mode
// that another process holds): a request to a preview meanwhile waits, and once those
// connections go the preview and browser mode answer; the program never exits.
TEST_F(ProgramTest, OutOfDescriptorsThePreviewAndBrowserModeAnswerOnceTheyComeBack) {
  const fs::path site = home() / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "<p>served</p>";
  // prlimit sets the soft and the hard limit to 256 and then becomes the program, so `p.pid()` is
  // the program's pid. With the hard limit lowered as well, the program's own raising of the soft
  // limit cannot get it past 256.
  Child p({"--nofile=256:256", program().string(), "--serve", "--port", "0"}, env(), false, "/usr/bin/prlimit");
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  const std::string port = served.port;
  const http::Headers auth = bearer_json(served.token);
  // The preview is opened while descriptors are still free. What is tested is an existing preview
  // during the shortage, not the opening of one.
  const Answer opened = request(port, "POST", "/bridge/invoke", auth,
                                R"({"cmd":"preview_open","args":{"projectPath":")" + site.string() + R"("},"page":"t"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string url = json::parse(opened.body).value()["value"]["url"].get<std::string>();
  std::smatch m;
  // Splits the address into its port and everything from the first slash on. The preview listens
  // on its own port, so requests to it do not go through the bridge.
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)(/.*)$)"))) << url;
  const int preview_port = std::stoi(m[1]);
  const std::string preview_target = m[2];

  // Opens a plain TCP connection and hands the descriptor to the caller, or gives -1. It sends
  // nothing, which is what makes a connection idle.
  auto connect_to = [](int to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(to));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // More idle connections than the program has descriptors, from a process of their own.
  const pid_t holder = ::fork();
  // The holder is a separate process so that its connections count against its own descriptor
  // limit and not the test's, and so that one SIGKILL closes them all together.
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // 400 attempts are well above the program's 256 descriptors. A connect can succeed before the
    // program accepts it, because the kernel completes the handshake for a listening socket, so
    // the rest queue up and take each descriptor that becomes free.
    for (int i = 0; i < 400; ++i) (void)connect_to(std::stoi(port));
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  // Time for the program to accept connections until nothing is left. There is no outside sign for
  // that moment, hence a fixed pause.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Succeeds although the program cannot accept anything now: the kernel queues the connection for
  // the listening socket. The request below is therefore sent but stays unread for the time being.
  const int fd = connect_to(preview_port);
  ASSERT_GE(fd, 0);
  // `Connection: close` makes the program end the connection after its reply, so the reading loop
  // below stops at the end of the stream and need not understand the reply's length.
  const std::string get = "GET " + preview_target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(preview_port) +
                          "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int status = 0;
  // WNOHANG asks without waiting: 0 means the child is still running. Had it ended, this call
  // would return its pid and collect it.
  EXPECT_EQ(::waitpid(p.pid(), &status, WNOHANG), 0) << "the program ended: " << p.stderr_text();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  std::string reply;
  char buf[4096];
  // The ten seconds restart with each piece received. They also cover the time the program needs
  // to notice that the holder's connections are closed and to accept the waiting one.
  for (pollfd w{fd, POLLIN, 0}; ::poll(&w, 1, 10000) > 0;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("<p>served</p>"), std::string::npos) << reply;
  // The bridge is checked too, with a new connection, since the preview's recovery says nothing
  // about the main listener.
  EXPECT_EQ(request(port, "POST", "/bridge/invoke", auth, R"({"cmd":"get_setting","args":{"key":"x"}})").status, 200);
  EXPECT_EQ(::waitpid(p.pid(), &status, WNOHANG), 0) << p.stderr_text();
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
}

// --help and --version answer and end before anything starts: no data folder is made; an
// option the program does not know prints the usage and exits 2.
TEST_F(ProgramTest, HelpAndVersionAnswerWithoutStarting) {
  // The expected output texts are compared loosely: `out` must be the start of the first line and
  // `err` a part of standard error, so the usage text can grow without touching the table.
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* out;  // the first line of standard output
    const char* err;  // a part of standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: morrowvane [--hidden] [--serve | --browser] [--port N]", ""},
      {{"--serve", "-h"}, 0, "Usage: morrowvane [--hidden] [--serve | --browser] [--port N]", ""},
      {{"--version"}, 0, "Morrowvane ", ""},
      {{"--serve", "--verbose"}, 2, "", "Unknown option \"--verbose\".\nUsage: morrowvane"},
  };
  for (const auto& c : cases) {
    Child p(c.args, env());
    const std::string first = p.read_line();
    std::string rest;
    // Collects the lines after the first until an empty line or the end of output, so a blank line
    // in the help text would end what the `--help` check below gets to see.
    for (std::string line = p.read_line(); !line.empty(); line = p.read_line()) rest += line + "\n";
    const std::string err = p.stderr_text();
    EXPECT_EQ(p.wait(), c.exit) << c.args.back() << err;
    EXPECT_TRUE(first.starts_with(c.out)) << first;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.args.back() == "--help") {
      EXPECT_NE(rest.find("--version"), std::string::npos) << rest;
    }
    // The table holds just the fixed prefix for this option; here the line is compared in full
    // with the version built into the tests.
    if (c.args.back() == "--version") {
      EXPECT_EQ(first, std::string("Morrowvane ") + mv::kVersion);
    }
    // Looked at after the exit: a data folder here would mean the program began its setup before
    // it dealt with the option.
    EXPECT_FALSE(fs::exists(data_home() / "morrowvane")) << c.args.back();
  }
}

// A connection to a port of this machine, or -1.
int connect_loopback(int port) {
  // The caller owns the returned descriptor and closes it. The processes that hold idle
  // connections leave that to their own end.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One bridge call on a connection that stays open: the body of the answer ("" when none came).
std::string invoke_on(int fd, const std::string& port, const std::string& token, const std::string& body) {
  // Written by hand because the request has to go over a connection that is already open: the
  // shared HTTP client would need a new one, and the program has no descriptor to accept it with
  // during the shortage.
  const std::string req = "POST /bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                          token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
  std::string got;
  char buf[4096];
  for (pollfd w{fd, POLLIN, 0}; ::poll(&w, 1, 30000) > 0;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // An answer may arrive in any number of pieces, so everything received so far is looked at
    // again each time. Until the blank line after the headers is there, the length cannot be
    // known.
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::smatch m;
    const std::string head = got.substr(0, head_end);
    if (!std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *(\\d+)"))) continue;
    const std::size_t length = std::stoul(m[1]);
    // The body starts 4 bytes after `head_end`, behind the blank line. With `head_end` at 100 and
    // a length of 20 it needs 124 bytes in all and returns bytes 104 to 123. Waiting for the end
    // of the stream would not work, as the connection stays open.
    if (got.size() >= head_end + 4 + length) return got.substr(head_end + 4, length);
  }
  return "";
}

// The program's first model request comes while idle connections hold every descriptor it may
// have: it fails naming the shortage, and once they close the next request gets its answer (the
// HTTP library is opened then, not remembered as missing).
TEST_F(ProgramTest, OutOfDescriptorsAtTheFirstModelRequestTheNextOneSucceedsOnceTheyComeBack) {
  // A model runtime with one route, which always answers with an empty model list. It records the
  // requests it gets, and that record shows further down whether a call left the program.
  mv::testing::Standin runtime(
      R"({"routes":[{"method":"GET","path":"/api/tags","repeat":true,"replies":[{"body_json":{"models":[]}}]}]})");
  Child p({"--nofile=256:256", program().string(), "--serve", "--port", "0"}, env(), false, "/usr/bin/prlimit");
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  const std::string port = served.port;
  const http::Headers auth = bearer_json(served.token);
  ASSERT_EQ(request(port, "POST", "/bridge/invoke", auth,
                    R"({"cmd":"set_setting","args":{"key":"endpoint","value":")" + runtime.base_url() + R"("},"page":"t"})")
                .body,
            R"({"ok":true,"value":null})");
  // The connection the request goes on is taken before the descriptors run out.
  const int fd = connect_loopback(std::stoi(port));
  ASSERT_GE(fd, 0);
  // An answer on this connection proves that the program has accepted it and holds a descriptor
  // for it. A mere connect could still be waiting in the kernel's queue when the holder takes the
  // rest.
  ASSERT_EQ(invoke_on(fd, port, served.token, R"({"cmd":"get_setting","args":{"key":"x"}})"), R"({"ok":true,"value":null})");
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 0; i < 400; ++i) (void)connect_loopback(std::stoi(port));
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Goes over the connection opened earlier, so the request reaches the program during the
  // shortage; what it cannot do then is open the library it needs to pass the request on.
  const std::string short_of = invoke_on(fd, port, served.token, R"({"cmd":"list_models","args":{},"page":"t"})");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(fd);
  EXPECT_NE(short_of.find(R"("ok":false)"), std::string::npos) << short_of;
  EXPECT_NE(short_of.find("Too many open files (os error 24): Sending HTTP requests could not open the library "
                          "libcurl.so.4 just now; it is tried again at the next use."),
            std::string::npos)
      << short_of;
  // The failure happened before anything was sent. The count of 1 at the end of the test then
  // belongs to the successful call alone.
  EXPECT_EQ(runtime.requests().size(), 0u);

  // The program closes its side of the idle connections as they go; the next request is answered.
  Answer listed;
  // Right after the holder's end the program may still be closing the idle connections, so the
  // call is repeated for up to 20 seconds until one is answered with status 200.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    listed = request(port, "POST", "/bridge/invoke", auth, R"({"cmd":"list_models","args":{},"page":"t"})");
    if (listed.status == 200) break;
  }
  EXPECT_EQ(listed.body, R"({"ok":true,"value":[]})");
  EXPECT_EQ(runtime.requests().size(), 1u);
  int status = 0;
  EXPECT_EQ(::waitpid(p.pid(), &status, WNOHANG), 0) << p.stderr_text();
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(ProgramTest, ABadPortIsRefused) {
  // The port is a word and not a number. The program must end by itself with status 2, the same as
  // for an unknown option, and name the option at fault.
  Child p({"--browser", "--port", "http"}, env());
  EXPECT_EQ(p.wait(), 2);
  EXPECT_NE(p.stderr_text().find("--port needs a port number"), std::string::npos);
}


// Processes whose parent or process group is `pid`, read once from /proc.
std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    // Process folders are the ones whose names consist of digits only; everything else in /proc is
    // passed over.
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process can end between the listing and this read. It is then simply left out.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: the name may hold blanks, so read after its ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // Matching the group as well finds a process whose parent has already gone, provided it still
    // belongs to that group. An entry holds the folder name and the start of the stat line, for
    // example `4242 4242 (sleep)`, which tells a failed check what was left.
    if (ppid == pid || pgrp == pid) out.push_back(name + " " + line.substr(0, close + 1));
  }
  return out;
}

TEST_F(ProgramTest, ACallNestedFarTooDeepIsRefusedAndTheProgramKeepsServing) {
  Child p({"--serve", "--port", "0"}, env());
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  const std::string port = served.port, token = served.token;
  const http::Headers auth = bearer_json(token);
  // 100,000 characters that nest 50,000 levels deep. A parser or a destructor that recursed once
  // per level could exhaust the stack and take the program down, not merely fail the call.
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  // The nesting is tried as the value itself and as a member of an object that has another key
  // after it, so the refusal does not depend on where the deep part begins.
  for (const std::string& body :
       {R"({"cmd":"set_setting","args":{"key":"k","value":)" + deep + R"(},"page":"t"})",
        R"({"cmd":"set_setting","args":{"key":"k","value":{"a":)" + deep + R"(,"b":1}},"page":"t"})"}) {
    // Answered as a bad request, with status 400. The read after the loop then shows that nothing
    // was stored under the key and that the program still answers.
    EXPECT_EQ(request(port, "POST", "/bridge/invoke", auth, body).status, 400);
  }
  EXPECT_EQ(request(port, "POST", "/bridge/invoke", auth, R"({"cmd":"get_setting","args":{"key":"k"},"page":"t"})").body,
            R"({"ok":true,"value":null})");
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(ProgramTest, SigtermDuringAHeldChatAndAHeldPullEndsPromptlyAndCleanly) {
  // A model runtime that takes both requests and never answers them.
  mv::testing::Standin runtime(R"({"routes":[
      {"method":"POST","path":"/api/chat","repeat":true,"reply":{"hang":true}},
      {"method":"POST","path":"/api/pull","repeat":true,"reply":{"hang":true}}]})");
  Child p({"--serve", "--port", "0"}, env());
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  const std::string port = served.port, token = served.token;
  const http::Headers auth = bearer_json(token);
  const auto invoke = [&](const std::string& body) { return request(port, "POST", "/bridge/invoke", auth, body); };

  ASSERT_EQ(invoke(R"({"cmd":"set_setting","args":{"key":"endpoint","value":")" + runtime.base_url() +
                   R"("},"page":"t"})")
                .body,
            R"({"ok":true,"value":null})");
  // Both calls wait for their answer; they end when the program does.
  std::thread chat([&] {
    // This call blocks until its reply comes, so it needs a thread of its own; the pull gets
    // another. Both channels belong to page `t`, and nobody reads their events in this test.
    invoke(R"({"cmd":"chat_send","args":{"chatId":"c1","model":"llama3","messages":[{"role":"user","content":"hi"}],)"
           R"("options":{},"onEvent":{"__channel":1}},"page":"t"})");
  });
  std::thread pull([&] { invoke(R"({"cmd":"pull_model","args":{"name":"llama3","onProgress":{"__channel":2}},"page":"t"})"); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The quit is only meaningful once both requests are held by the runtime. Its record is the
  // proof that each call has got that far.
  while (runtime.requests().size() < 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(runtime.requests().size(), 2u);

  const auto asked = std::chrono::steady_clock::now();
  p.terminate();
  // A second start while the first is ending waits for it and starts fresh (or is shown).
  Child second({"--serve", "--port", "0"}, env());
  // Waited for after the second program was started, so the two overlap: the second has to cope
  // with a data folder that is still in use.
  const int code = p.wait();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(code, 0);
  // Measured from the signal, with the start of the second program included. The runtime never
  // answers, so an exit that waited for the two calls would go far past this limit.
  EXPECT_LT(took, std::chrono::seconds(2));
  // The calls return once the program closes their connections. The threads must be joined before
  // `runtime` and the lambdas they use go out of scope.
  chat.join();
  pull.join();
  // Asked after the program was reaped, so the list can only hold processes that still carry its
  // group or name it as their parent.
  EXPECT_EQ(children_of(p.pid()), std::vector<std::string>{});
  // It ended through the exit work, not through the exit work's deadline.
  EXPECT_EQ(p.stderr_text().find("did not finish"), std::string::npos);

  const std::string second_line = second.read_line();
  EXPECT_TRUE(std::regex_match(second_line, std::regex(kReadyLine))) << second_line << second.stderr_text();
  second.terminate();
  EXPECT_EQ(second.wait(), 0);

  // The database was closed cleanly (its write-ahead log folded back) and is whole.
  EXPECT_FALSE(fs::exists(data_dir() / "morrowvane.sqlite-wal"));
  // Opened read-only after both programs have ended, so the test looks at the file as they left it
  // and changes nothing.
  SQLite::Database db((data_dir() / "morrowvane.sqlite").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  // Settings are stored as JSON text, so the expected string is the address with its quotes and
  // not the bare address.
  EXPECT_EQ(db.execAndGet("SELECT value FROM settings WHERE key = 'endpoint'").getString(),
            json::write(json::Ordered(runtime.base_url())));
}


using mv::testing::processes_running;

// The process group of a pid, or -1 once it is gone.
pid_t group_of(pid_t pid) {
  // Reads the same stat line as `children_of`, again from behind the last closing bracket, because
  // the process name may contain blanks and brackets.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = -1;
  rest >> state >> ppid >> pgrp;
  return static_cast<pid_t>(pgrp);
}

TEST_F(ProgramTest, TheProgramsExitEndsTheCommandsAnAgentRunStarted) {
  // A duration no other process uses, so the sleeps are told apart from anything else running.
  const std::string duration = "300." + std::to_string(::getpid());
  // One sleep runs in the background and one in the foreground. The background one is what would
  // stay behind if only the shell, or only the command in front, were ended.
  const std::string command = "sleep " + duration + " & sleep " + duration;
  // The shape of a tool call in a model's reply: it has the agent ask to run `command` in a shell.
  json::Ordered call = {{"function", {{"name", "run_command"}, {"arguments", {{"command", command}}}}}};
  auto answer = [](const json::Ordered& message) {
    return mv::testing::models::json_reply(
        200, json::Ordered{{"model", "qwen3"}, {"message", message}, {"done", true}, {"prompt_eval_count", 10},
                           {"eval_count", 5}});
  };
  // The first reply asks for the command and the later ones report that it is done. The program is
  // ended while the command runs, so the later replies are spare and keep an extra request from
  // failing for want of a script.
  mv::testing::Standin runtime(mv::testing::models::script({mv::testing::models::ollama_route(
      {answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Ordered::array({call})}}),
       answer({{"role", "assistant"}, {"content", "DONE: slept"}}), answer({{"role", "assistant"}, {"content", "DONE: slept"}})})}));
  const fs::path project = scratch() / "project";
  fs::create_directories(project);

  Child p({"--serve", "--port", "0"}, env());
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  const std::string port = served.port, token = served.token;
  const http::Headers auth = bearer_json(token);
  const auto invoke = [&](const std::string& cmd, json::Ordered args) {
    const Answer a = request(port, "POST", "/bridge/invoke", auth,
                             json::write(json::Ordered{{"cmd", cmd}, {"args", std::move(args)}, {"page", "t"}}));
    auto parsed = json::parse(a.body);
    // An answer that is not JSON, such as a client error, is turned into the bridge's own form.
    // Callers can thus always look at `ok`, and the text turns up in their failure message.
    return parsed ? *parsed : json::Ordered{{"ok", false}, {"error", a.body}};
  };

  ASSERT_EQ(invoke("set_setting", {{"key", "endpoint"}, {"value", runtime.base_url()}})["ok"], true);
  const json::Ordered added = invoke("add_project", {{"path", project.string()}});
  ASSERT_EQ(added["ok"], true) << json::write(added);
  const json::Ordered started =
      invoke("agent_start", {{"config",
                              {{"project_path", project.string()},
                               {"model", "qwen3"},
                               {"objective", "Sleep for a while"},
                               {"access", "auto"},
                               {"harness", "wren"}}},
                             {"onEvent", {{"__channel", 1}}}});
  ASSERT_EQ(started["ok"], true) << json::write(started);
  const std::string id = started["value"].get<std::string>();

  // Auto asks before a command: allow it once it asks, then wait for both sleeps.
  std::vector<pid_t> sleeps;
  bool allowed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    // The session is fetched only until the approval has been given. After that the loop does
    // nothing but wait for the processes.
    if (!allowed) {
      json::Ordered session = invoke("agent_get", {{"id", id}});
      if (session["ok"] == true && session["value"].is_object())
        for (auto& e : session["value"]["events"])
          if (e["event"]["type"] == "approval_request") {
            const json::Ordered yes = invoke(
                "agent_approve",
                {{"id", id}, {"approvalId", e["event"]["approval_id"].get<std::string>()}, {"allow", true}});
            ASSERT_EQ(yes["ok"], true) << json::write(yes);
            allowed = true;
          }
    }
    // Searches by the exact arguments. The shell's command line contains the same text, but as
    // part of one longer argument.
    sleeps = processes_running({"sleep", duration});
    if (sleeps.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(allowed);
  ASSERT_EQ(sleeps.size(), 2u) << json::write(invoke("agent_get", {{"id", id}}));
  // Both run in the command's own group, which is not the program's.
  const pid_t group = group_of(sleeps[0]);
  // The group id is read while the sleeps are alive, because their entries in /proc vanish with
  // them. It is needed once more after the exit, to ask whether the whole group is empty.
  EXPECT_EQ(group_of(sleeps[1]), group);
  EXPECT_NE(group, p.pid());
  ASSERT_GT(group, 0);

  p.terminate();
  EXPECT_EQ(p.wait(), 0);
  // Within a few seconds of the program's end nothing the run started is left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!processes_running({"sleep", duration}).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<pid_t> left = processes_running({"sleep", duration});
  EXPECT_EQ(left, std::vector<pid_t>{});
  // Goes further than the search for the sleeps: the shell that started them is in the same group
  // and has to be gone too.
  EXPECT_TRUE(mv::testing::group_empty_within(group, std::chrono::seconds(5)));
  for (pid_t pid : left) ::kill(pid, SIGKILL);  // nothing is left running, whatever the test found
}

// The stand-in tool server of tests/fakes as the one server of ~/.morrowvane/mcp.json.
void configure_standin(const fs::path& home, const std::string& name, const std::vector<std::string>& cues) {
  // The ASSERT can only leave this helper, not the test that calls it. The callers therefore wrap
  // the call in ASSERT_NO_FATAL_FAILURE, which ends the test there.
  const auto python = process::find_on_path("python3");
  ASSERT_TRUE(python);
  json::Ordered args = json::Ordered::array({(mv::testing::source_dir() / "tests/fakes/mcp_standin.py").string()});
  for (const auto& c : cues) args.push_back(c);
  json::Ordered server = {{"command", python->string()}, {"args", std::move(args)}};
  mv::testing::write_file(home / ".morrowvane" / "mcp.json", json::write(json::Ordered{{"mcpServers", {{name, server}}}}));
}

TEST_F(ProgramTest, TheProgramsExitEndsTheToolServersTheUserConnected) {
  const fs::path pid_file = scratch() / "server.pid";
  ASSERT_NO_FATAL_FAILURE(configure_standin(home(), "lingering", {"--ignore-stdin-end", "--pid-file", pid_file.string()}));
  Child p({"--serve", "--port", "0"}, env());
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  // The call is answered once the connection stands or has failed. A status of `ok` therefore
  // means that the server is running and has written its pid file by the next step.
  const Answer a = request(served.port, "POST", "/bridge/invoke", bearer_json(served.token),
                           R"({"cmd":"mcp_connect","args":{"name":"lingering"},"page":"t"})");
  auto view = json::parse(a.body);
  ASSERT_TRUE(view) << a.body;
  ASSERT_EQ((*view)["value"]["status"], "ok") << a.body;
  const pid_t pid = static_cast<pid_t>(std::stol(mv::testing::read_file(pid_file)));
  ASSERT_GT(pid, 0);
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
  // The server ignores the end of its input; the exit kills its group anyway.
  EXPECT_TRUE(mv::testing::group_empty_within(pid, std::chrono::seconds(3)));
  // A wait of zero only asks. The negative pid then addresses the whole group, so a failed test
  // leaves no server behind.
  if (!mv::testing::group_empty_within(pid, std::chrono::milliseconds(0))) ::kill(-pid, SIGKILL);
}

// One bridge call of the page `page` to a program in browser mode: its answer, or
// {ok: false, error} when the answer is not JSON.
json::Ordered bridge_call(const Served& served, const std::string& page, const std::string& cmd, json::Ordered args) {
  // The page name ties a call to the page whose event stream gets its events. Calls that belong
  // together must use the same one, as the terminal test does with `slow`.
  const Answer a = request(served.port, "POST", "/bridge/invoke", bearer_json(served.token),
                           json::write(json::Ordered{{"cmd", cmd}, {"args", std::move(args)}, {"page", page}}));
  auto parsed = json::parse(a.body);
  return parsed ? *parsed : json::Ordered{{"ok", false}, {"error", a.body}};
}

// A terminal in `project` whose events go to channel 1 of the page.
json::Ordered open_terminal(const Served& served, const std::string& page, const fs::path& project) {
  return bridge_call(served, page, "terminal_open",
                     {{"projectPath", project.string()}, {"cols", 80}, {"rows", 24}, {"onEvent", {{"__channel", 1}}}});
}

TEST_F(ProgramTest, TheProgramsEndEndsEveryTerminalSessionWhateverItsJobsDid) {
  const fs::path project = scratch() / "project";
  fs::create_directories(project);
  // SIGTERM lets the program do its exit work, SIGKILL does not. In the second round the sessions
  // have to end without the program doing anything for them.
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    Child p({"--serve", "--port", "0"}, env());
    Served served;
    ASSERT_TRUE(read_ready(p, served));
    const auto invoke = [&](const std::string& cmd, json::Ordered args) { return bridge_call(served, "t", cmd, std::move(args)); };
    const json::Ordered opened = open_terminal(served, "t", project);
    ASSERT_EQ(opened["ok"], true) << json::write(opened);
    const std::string id = opened["value"]["id"].get<std::string>();
    // Durations no other process uses: a job, one that ignores SIGHUP, one in a session of its
    // own, and a stopped one.
    std::vector<std::string> durations;
    // With i = 0, pid 1234 and SIGTERM (15) this gives `400.123415`. The signal's number at the
    // end keeps the second round from counting a process the first one left behind.
    for (int i = 0; i < 4; ++i) durations.push_back(std::to_string(400 + i) + "." + std::to_string(::getpid()) + std::to_string(sig));
    // The brackets make a subshell that ignores SIGHUP; `exec` keeps that setting, since ignored
    // signals stay ignored across exec. `setsid` takes the third out of the terminal's session.
    // The fourth has no `&` and so stays in front, where the Ctrl-Z below reaches it.
    const std::string typed = "sleep " + durations[0] + " &\n(trap '' HUP; exec sleep " + durations[1] + ") &\nsetsid sleep " +
                              durations[2] + " &\nsleep " + durations[3] + "\n";
    ASSERT_EQ(invoke("terminal_write", {{"id", id}, {"data", typed}})["ok"], true);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto running = [&] {
      std::size_t n = 0;
      for (const auto& d : durations) n += processes_running({"sleep", d}).size();
      return n;
    };
    while (running() < 4 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(running(), 4u);
    // Byte 0x1a is Ctrl-Z. The terminal turns it into a stop signal for the job in front. A
    // stopped process acts on SIGTERM or SIGHUP only after it is continued, so this is the job
    // that a gentle ending would miss.
    ASSERT_EQ(invoke("terminal_write", {{"id", id}, {"data", "\x1a"}})["ok"], true);
    // Leaves the job time to stop. A stopped process still counts as running in the list, so the
    // count cannot show this moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ::kill(p.pid(), sig);
    p.wait();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& d : durations) EXPECT_EQ(processes_running({"sleep", d}), std::vector<pid_t>{}) << d;
    // After SIGKILL there is no exit work that could report anything, so the message is looked for
    // in the first round only.
    if (sig == SIGTERM) {
      EXPECT_EQ(p.stderr_text().find("did not finish"), std::string::npos);
    }
  }
}


// Resident memory of a process, in bytes.
std::size_t resident_of(pid_t pid) {
  // The kernel gives the figure in kB, which is multiplied by 1024. 0 means that the process or
  // its line was not found.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(ProgramTest, ATerminalWaitsForAPageThatTakesNothingAndThenDeliversEveryByte) {
  const fs::path project = scratch() / "project";
  fs::create_directories(project);
  // The helper writes the file, 100 MiB by the count checked at the end, and returns what the
  // received bytes' digest must equal.
  const std::string want = mv::testing::write_random_file((project / "big.bin").string(), 100, 5);
  Child p({"--serve", "--port", "0"}, env());
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  const json::Ordered opened = open_terminal(served, "slow", project);
  ASSERT_EQ(opened["ok"], true) << json::write(opened);
  // Lets the shell finish starting, so that the memory measured next already includes what the
  // terminal itself needs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t start = resident_of(p.pid());
  // Raw mode stops the terminal from rewriting bytes such as newlines, which would change the
  // random data. The markers are typed as the text `\001`, and only printf makes the control byte
  // of it, so an echo of the typed line cannot be taken for a marker.
  const json::Ordered typed = bridge_call(served, "slow", "terminal_write", {{"id", opened["value"]["id"]},
                                                        {"data", "stty raw -echo; printf '\\001BEGIN\\001'; cat big.bin; printf '\\001END\\001'\n"}});
  ASSERT_EQ(typed["ok"], true);
  // The page has no event stream: its output waits, and cat with it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The file is 100 MiB and the allowance 16 MiB. If the program stored the output for the absent
  // page, its memory would grow far beyond that; it has to stop reading, which in turn blocks
  // `cat`.
  EXPECT_LT(resident_of(p.pid()), start + (std::size_t{16} << 20));

  // The page reads again: every byte, in order.
  mv::testing::MarkedHash hash;
  std::string pending;
  http::Request req;
  // The page name has to be the one the terminal was opened with, since its events wait under that
  // name.
  req.url = "http://127.0.0.1:" + served.port + "/bridge/events?page=slow";
  req.headers = {{"Authorization", "Bearer " + served.token}};
  req.total_timeout = std::chrono::seconds(120);
  // Called with pieces that may be cut anywhere, in the middle of an event too. They are collected
  // in `pending`, and only events closed by a blank line are taken out; the rest stays for the
  // next piece.
  req.on_body = [&](std::string_view bytes) {
    pending.append(bytes);
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      const std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      const auto data = event.find("data: ");
      // `data: ` is 6 characters long and the JSON begins right behind it. Events without such a
      // part, or without a `message`, carry no terminal output and are skipped.
      if (data == std::string::npos) continue;
      auto m = json::parse(event.substr(data + 6));
      if (!m || !m->contains("message")) continue;
      const json::Ordered& msg = (*m)["message"];
      // Terminal bytes travel as base64, because JSON text could not hold arbitrary bytes. They
      // are fed in the order of arrival, so a swapped or missing piece changes the digest.
      if (msg.value("type", "") == "data") hash.feed(mv::testing::base64_decode(msg["data"].get<std::string>()));
    }
    // An event stream has no end of its own, so the reading is stopped from here once the end
    // marker has been seen. Without it the request would run into its 120 seconds.
    return hash.done() ? http::Flow::stop : http::Flow::proceed;
  };
  static const http::Client client = http::Client::create().value();
  (void)client.send(req);
  ASSERT_TRUE(hash.done()) << hash.hashed() << " bytes";
  EXPECT_EQ(hash.hashed(), std::size_t{100} << 20);
  // The count finds lost or doubled bytes, and the digest finds changed or reordered ones.
  EXPECT_TRUE(hash.digest() == want);
}

TEST_F(ProgramTest, ARunsStopAndTheProgramsExitEndTheToolServersItIsStillConnecting) {
  // The server takes far longer to answer initialize than the test waits, and ignores the end
  // of its input: only its stop ends it.
  const fs::path pid_file = scratch() / "server.pid";
  ASSERT_NO_FATAL_FAILURE(configure_standin(
      home(), "slow", {"--init-delay", "60", "--ignore-stdin-end", "--pid-file", pid_file.string()}));
  // The model never answers. A run therefore cannot finish by itself, whichever of its steps it
  // has reached.
  mv::testing::Standin runtime(R"({"routes":[{"method":"POST","path":"/api/chat","repeat":true,"reply":{"hang":true}}]})");
  const fs::path project = scratch() / "project";
  fs::create_directories(project);

  Child p({"--serve", "--port", "0"}, env());
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  const http::Headers auth = bearer_json(served.token);
  const auto invoke = [&](const std::string& cmd, json::Ordered args) {
    const Answer a = request(served.port, "POST", "/bridge/invoke", auth,
                             json::write(json::Ordered{{"cmd", cmd}, {"args", std::move(args)}, {"page", "t"}}));
    auto parsed = json::parse(a.body);
    return parsed ? *parsed : json::Ordered{{"ok", false}, {"error", a.body}};
  };
  ASSERT_EQ(invoke("set_setting", {{"key", "endpoint"}, {"value", runtime.base_url()}})["ok"], true);
  ASSERT_EQ(invoke("add_project", {{"path", project.string()}})["ok"], true);
  // Starts a run with tool servers switched on and gives its id, or an empty string when the start
  // was refused, which the callers check for.
  const auto start_run = [&] {
    const json::Ordered started = invoke("agent_start", {{"config",
                                                          {{"project_path", project.string()},
                                                           {"model", "qwen3"},
                                                           {"objective", "Use the tools"},
                                                           {"access", "auto"},
                                                           {"mcp", true},
                                                           {"harness", "wren"}}},
                                                         {"onEvent", {{"__channel", 1}}}});
    return started["ok"] == true ? started["value"].get<std::string>() : std::string();
  };

  // The run's stop ends the connect under way, and the server with its group.
  const std::string first = start_run();
  ASSERT_FALSE(first.empty());
  const pid_t stopped = mv::testing::pid_written_within(pid_file);
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(invoke("agent_stop", {{"id", first}})["ok"], true);
  EXPECT_TRUE(mv::testing::group_empty_within(stopped, std::chrono::seconds(3)));

  // The program's exit ends a server that is still connecting.
  fs::remove(pid_file);
  // The old pid file was removed above. Otherwise the wait below would return the first server's
  // pid at once and the check would look at a group that is already empty.
  ASSERT_FALSE(start_run().empty());
  const pid_t connecting = mv::testing::pid_written_within(pid_file);
  ASSERT_GT(connecting, 0);
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(mv::testing::group_empty_within(connecting, std::chrono::seconds(3)));
  EXPECT_EQ(p.stderr_text().find("did not finish"), std::string::npos);
  for (pid_t pid : {stopped, connecting})  // nothing is left running, whatever the test found
    if (!mv::testing::group_empty_within(pid, std::chrono::milliseconds(0))) ::kill(-pid, SIGKILL);

}

TEST_F(ProgramTest, RemoteStartsWithTheProgramAndSigtermMidCertificateEndsItsTool) {
  // remote_enabled is on: the setup hook starts Remote in the background, and the Tailscale
  // stand-in hangs in the certificate request.
  {
    // The setting is written straight into the data folder before the program runs. The braces
    // close this state, and its database with it, before the child opens the same file.
    fs::create_directories(data_dir());
    auto st = app::AppState::open(data_dir());
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE((*st)->settings_set("remote_enabled", json::Value(true)).ok());
  }
  const fs::path tool = scratch() / "tool";
  fs::create_directories(tool);
  const json::Value status = {{"BackendState", "Running"},
                              {"Self", {{"DNSName", "pc.tail1234.ts.net."}, {"TailscaleIPs", {"100.64.0.1"}}}}};
  mv::testing::write_file(tool / "answers.json",
                          json::Value{{"status", {{"out", status.dump()}}}, {"ip", {{"out", "100.64.0.1\n"}}},
                                      {"cert", {{"sleep", 120}, {"cert", "/nonexistent"}, {"key", "/nonexistent"}}}}
                              .dump());
  const std::string fake_bin = (mv::testing::source_dir() / "tests/fakes/tailscale_bin").string();
  auto e = env();
  e.push_back("MV_FAKE_TAILSCALE=" + tool.string());
  e.push_back("PATH=" + fake_bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
  Child p({"--serve", "--port", "0"}, e);
  Served served;
  ASSERT_TRUE(read_ready(p, served));
  // The tool's processes are recognised by this folder in their arguments. It lies in the test's
  // own data folder, so other programs on the machine do not match.
  const std::string marker = (data_dir() / "remote").string();
  // The certificate request itself (other short calls of the tool may name the folder too).
  auto cert_requests = [&] {
    return mv::testing::processes_whose_cmdline([&](std::string_view c) {
      return c.find(marker) != std::string_view::npos && c.find("cert") != std::string_view::npos;
    });
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<pid_t> requests;
  while ((requests = cert_requests()).empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(requests.empty()) << "the certificate request did not start" << p.stderr_text();

  const auto asked = std::chrono::steady_clock::now();
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_EQ(p.stderr_text().find("did not finish"), std::string::npos) << p.stderr_text();
  // Looks for the folder alone, without `cert`, so a leftover of another call of the tool is found
  // as well. Up to 20 rounds of 50 ms give processes that are just ending about a second.
  std::vector<pid_t> left = mv::testing::processes_mentioning(marker);
  for (int i = 0; i < 20 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = mv::testing::processes_mentioning(marker);
  }
  EXPECT_TRUE(left.empty()) << "the tool outlived the program";
}

// ---- evals across the program's end ------------------------------------------------------------

// One program in browser mode, called over its bridge.
struct Served2 {
  // Reads the ready line in the constructor, so it must be the first to read the child's output.
  // The result is kept in `ok`: tests assert it before they call `invoke`, because port and key
  // are empty when it failed.
  explicit Served2(Child& p) {
    Served s;
    ok = read_ready(p, s);
    port = s.port;
    auth = bearer_json(s.token);
  }
  json::Ordered invoke(const std::string& cmd, json::Ordered args) {
    const Answer a = request(port, "POST", "/bridge/invoke", auth,
                             json::write(json::Ordered{{"cmd", cmd}, {"args", std::move(args)}, {"page", "t"}}));
    auto parsed = json::parse(a.body);
    return parsed ? *parsed : json::Ordered{{"ok", false}, {"error", a.body}};
  }
  ::testing::AssertionResult ok = ::testing::AssertionFailure();
  std::string port;
  http::Headers auth;
};

// Returns as soon as at least `n` processes with exactly these arguments run. After the limit it
// returns what the last look found, so callers compare the size.
std::vector<pid_t> wait_running(const std::vector<std::string>& argv, std::size_t n, std::chrono::seconds limit) {
  std::vector<pid_t> found;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    found = processes_running(argv);
    if (found.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

// The result tells whether the processes went by themselves. Leftovers are killed afterwards, so a
// failed check leaves no long sleep behind, and killing them does not turn the result into a
// success.
bool gone_within(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!processes_running(argv).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto left = processes_running(argv);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left.empty();
}

class EvalProgramTest : public ProgramTest {
 protected:
  // A one-task suite whose check is `check`; the agent's model says `replies` in turn.
  std::string suite(const std::string& check) {
    // The name is fixed, so a second call within a test overwrites the first suite. The returned
    // path is what `eval_start` takes.
    const fs::path p = scratch() / "suite.json";
    mv::testing::write_file(
        p, json::write(json::Ordered{{"name", "s"},
                                     {"version", 1},
                                     {"tasks", json::Ordered::array({{{"id", "t"},
                                                                      {"title", "T"},
                                                                      {"objective", "o"},
                                                                      {"files", {{"a.txt", "a"}}},
                                                                      {"check", check}}})}}));
    return p.string();
  }
  static json::Ordered answer(const json::Ordered& message) {
    // Wraps a message as one complete reply of the model, finished in a single piece and with
    // token counts like a real one.
    return mv::testing::models::json_reply(200, json::Ordered{{"model", "qwen3"}, {"message", message}, {"done", true},
                                                              {"prompt_eval_count", 10}, {"eval_count", 5}});
  }
  static json::Ordered command(const std::string& cmd) {
    json::Ordered call = {{"function", {{"name", "run_command"}, {"arguments", {{"command", cmd}}}}}};
    return answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Ordered::array({call})}});
  }
  static json::Ordered done() { return answer({{"role", "assistant"}, {"content", "DONE"}}); }
  // SIGKILL for the program. An agent's command runs confined, and bwrap ends with its parent and
  // everything inside with it: within a few seconds neither `sleep <duration>` nor anything
  // naming the data folder is left.
  void kill_expecting_nothing_left(Child& p, const std::string& duration) {
    ::kill(p.pid(), SIGKILL);
    // Collects the program first, so that the searches below do not find the process that was just
    // killed.
    p.wait();
    EXPECT_TRUE(gone_within({"sleep", duration}, std::chrono::seconds(3)));
    EXPECT_TRUE(mv::testing::processes_mentioning(data_dir().string()).empty());
  }
};

TEST_F(EvalProgramTest, TheExitMidCheckEndsEverythingTheEvalStarted) {
  // This file's tests each use a different whole number of seconds, and the pid on top, so the
  // sleeps of one test are not counted in another.
  const std::string duration = "301." + std::to_string(::getpid());
  mv::testing::Standin runtime(mv::testing::models::script({mv::testing::models::ollama_route({done(), done()})}));
  Child p({"--serve", "--port", "0"}, env());
  Served2 bridge(p);
  ASSERT_TRUE(bridge.ok);
  ASSERT_EQ(bridge.invoke("set_setting", {{"key", "endpoint"}, {"value", runtime.base_url()}})["ok"], true);
  // The agent itself is done at once, so the eval moves on to its check. There `setsid` puts one
  // sleep into a session of its own: ending the check's process group alone would not reach it.
  const json::Ordered started = bridge.invoke(
      "eval_start", {{"req", {{"model", "qwen3"}, {"suite_path", suite("setsid sleep " + duration + " & sleep " + duration)}}},
                     {"onEvent", {{"__channel", 1}}}});
  ASSERT_EQ(started["ok"], true) << json::write(started);
  // Both sleeps running is the sign that the eval has reached its check. A signal sent earlier
  // would test the exit during the agent's part.
  ASSERT_EQ(wait_running({"sleep", duration}, 2, std::chrono::seconds(30)).size(), 2u);
  const auto asked = std::chrono::steady_clock::now();
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(gone_within({"sleep", duration}, std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(6));
}

TEST_F(EvalProgramTest, AKilledProgramLeavesAStoppedEvalAndAnInterruptedRun) {
  const std::string duration = "302." + std::to_string(::getpid());
  // The first reply makes the agent run the sleep. Since the program is killed during it, the
  // check, here `true`, is not what this test waits for.
  mv::testing::Standin runtime(
      mv::testing::models::script({mv::testing::models::ollama_route({command("sleep " + duration), done(), done()})}));
  // Declared outside the block because the next program is asked about the same eval and the same
  // run.
  std::string eval_id, run_id;
  {
    Child p({"--serve", "--port", "0"}, env());
    Served2 bridge(p);
    ASSERT_TRUE(bridge.ok);
    ASSERT_EQ(bridge.invoke("set_setting", {{"key", "endpoint"}, {"value", runtime.base_url()}})["ok"], true);
    const json::Ordered started = bridge.invoke(
        "eval_start", {{"req", {{"model", "qwen3"}, {"suite_path", suite("true")}}}, {"onEvent", {{"__channel", 1}}}});
    ASSERT_EQ(started["ok"], true) << json::write(started);
    eval_id = started["value"].get<std::string>();
    // The eval grants the command's approval itself; the agent's command runs confined.
    ASSERT_EQ(wait_running({"sleep", duration}, 1, std::chrono::seconds(30)).size(), 1u);
    const json::Ordered list = bridge.invoke("eval_list", json::Ordered::object());
    ASSERT_EQ(list["value"].size(), 1u);
    EXPECT_EQ(list["value"][0]["state"], "running");
    const json::Ordered agents = bridge.invoke("agent_list", json::Ordered::object());
    ASSERT_GE(agents["value"].size(), 1u) << json::write(agents);
    run_id = agents["value"][0]["id"].get<std::string>();
    kill_expecting_nothing_left(p, duration);
  }

  Child again({"--serve", "--port", "0"}, env());
  Served2 bridge(again);
  ASSERT_TRUE(bridge.ok);
  // Read through a new program, so the answer comes from what was stored. The killed one could not
  // write an ending itself, so the final state has to be set by the next start.
  const json::Ordered run = bridge.invoke("eval_get", {{"id", eval_id}});
  ASSERT_TRUE(run["value"].is_object()) << json::write(run);
  EXPECT_EQ(run["value"]["state"], "stopped");
  EXPECT_TRUE(run["value"]["finished_at"].is_string());
  // The only task had not finished, and no result may be made up for it. `finished_at` is set all
  // the same, so the record does not look as if it were still going on.
  EXPECT_TRUE(run["value"]["results"].empty());
  const json::Ordered session = bridge.invoke("agent_get", {{"id", run_id}});
  EXPECT_EQ(session["value"]["summary"]["state"], "interrupted") << json::write(session);
  again.terminate();
  EXPECT_EQ(again.wait(), 0);
}


// ---- agent arenas across the program's end ---------------------------------------------------

class ArenaProgramTest : public EvalProgramTest {
 protected:
  // A project cloned from a bare origin of its own, with one commit on main.
  fs::path cloned_project() {
    const fs::path seed = scratch() / "seed";
    mv::testing::make_repo(seed, {{"hello.txt", "hello\n"}});
    mv::testing::add_bare_origin(seed, origin());
    const fs::path project = scratch() / "project";
    mv::testing::git(scratch(), {"clone", "-q", origin().string(), project.string()});
    // A name and an address set in the clone itself let commits work on a machine without any git
    // identity, and keep the user's own out of them.
    mv::testing::git(project, {"config", "user.name", "Arena User"});
    mv::testing::git(project, {"config", "user.email", "arena@example.com"});
    return project;
  }
  fs::path origin() { return scratch() / "origin.git"; }
  fs::path work() { return data_dir() / "arena-work"; }
  static json::Ordered arena_request(const fs::path& project, const std::string& objective) {
    // Two contenders with the same harness and model. They differ only in their place in the list,
    // so the order of the scripted replies decides what each of them does.
    return {{"project_path", project.string()},
            {"objective", objective},
            {"contenders", json::Ordered::array({{{"harness", "wren"}, {"model", "qwen3"}},
                                                 {{"harness", "wren"}, {"model", "qwen3"}}})}};
  }
  // The arena's record once `done` says so (or the last one read when it never does).
  static json::Ordered arena_when(Served2& bridge, const std::string& id,
                                  const std::function<bool(const json::Ordered&)>& done) {
    // Polls every 50 ms for up to a minute. On a timeout the last record is returned and not an
    // error, so the caller's check prints the state in which the arena got stuck.
    json::Ordered a;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      a = bridge.invoke("agent_arena_get", {{"id", id}})["value"];
      if (a.is_object() && done(a)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return a;
  }
};

TEST_F(ArenaProgramTest, AKilledProgramLeavesAStoppedArenaWithItsWorktreesAndTheNextStartSweepsStrays) {
  const std::string duration = "303." + std::to_string(::getpid());
  mv::testing::Standin runtime(mv::testing::models::script(
      {mv::testing::models::ollama_route({command("sleep " + duration), done(), done(), done()})}));
  const fs::path project = cloned_project();
  std::string id;
  std::vector<std::string> worktrees;
  {
    Child p({"--serve", "--port", "0"}, env());
    Served2 bridge(p);
    ASSERT_TRUE(bridge.ok);
    ASSERT_EQ(bridge.invoke("set_setting", {{"key", "endpoint"}, {"value", runtime.base_url()}})["ok"], true);
    const json::Ordered started = bridge.invoke(
        "agent_arena_start", {{"req", arena_request(project, "Sleep.")}, {"onEvent", {{"__channel", 1}}}});
    ASSERT_EQ(started["ok"], true) << json::write(started);
    id = started["value"].get<std::string>();
    // Local contenders run in turn: the first is in its command, the second still waits.
    ASSERT_EQ(wait_running({"sleep", duration}, 1, std::chrono::seconds(30)).size(), 1u);
    // Fetched while the first contender sleeps. The worktree paths are taken from this record,
    // because they have to be compared after the kill.
    const json::Ordered a = bridge.invoke("agent_arena_get", {{"id", id}})["value"];
    ASSERT_EQ(a["state"], "running") << json::write(a);
    EXPECT_EQ(a["contenders"][0]["status"], "running");
    EXPECT_EQ(a["contenders"][1]["status"], "waiting");
    for (const auto& c : a["contenders"]) worktrees.push_back(c["worktree"].get<std::string>());
    // Leftovers no saved arena owns: a folder with a file inside, and a plain file.
    fs::create_directories(work() / "stray-folder");
    mv::testing::write_file(work() / "stray-folder" / "left.txt", "x");
    mv::testing::write_file(work() / "stray-file", "x");
    // The strays are written before the kill, so it is the next start that finds them. Both the
    // folder and the file lie beside the saved arena's own folder.
    kill_expecting_nothing_left(p, duration);
  }

  {
    Child again({"--serve", "--port", "0"}, env());
    Served2 bridge(again);
    ASSERT_TRUE(bridge.ok);
    const json::Ordered a = bridge.invoke("agent_arena_get", {{"id", id}})["value"];
    ASSERT_TRUE(a.is_object()) << json::write(a);
    EXPECT_EQ(a["state"], "stopped");
    for (const auto& c : a["contenders"]) {
      EXPECT_EQ(c["status"], "stopped") << json::write(c);
      EXPECT_EQ(c["error"], "The app closed while this agent was running.") << json::write(c);
    }
    // A checked-out file and not just the folder is looked for: a worktree that had been emptied
    // would otherwise pass.
    for (const auto& w : worktrees) EXPECT_TRUE(fs::is_regular_file(fs::path(w) / "hello.txt")) << w;
    EXPECT_FALSE(fs::exists(work() / "stray-folder"));
    EXPECT_FALSE(fs::exists(work() / "stray-file"));
    // The saved arena's folder is named after its id, which is how it is told from the strays
    // beside it.
    EXPECT_TRUE(fs::is_directory(work() / id));
    again.terminate();
    EXPECT_EQ(again.wait(), 0);
  }

  // A stored row that cannot be read: nothing in the work folder goes, not even a stray, since
  // the folder could be that row's.
  {
    SQLite::Database db(data_dir() / "morrowvane.sqlite", SQLite::OPEN_READWRITE);
    // The stored JSON has a number as its id where the others have text, so the row is there but
    // cannot be turned into a record.
    db.exec("INSERT INTO agent_arenas(id, json, created_at) VALUES ('unreadable', '{\"id\":1}', '2026-01-01T00:00:00Z')");
  }
  fs::create_directories(work() / "unreadable");
  mv::testing::write_file(work() / "stray-file", "x");
  Child third({"--serve", "--port", "0"}, env());
  Served2 bridge(third);
  ASSERT_TRUE(bridge.ok);
  // One unreadable row must not hide the others: the first arena still loads with its state.
  EXPECT_EQ(bridge.invoke("agent_arena_get", {{"id", id}})["value"]["state"], "stopped");
  third.terminate();
  EXPECT_EQ(third.wait(), 0);
  EXPECT_NE(third.stderr_text().find("[morrowvane] 1 saved arena record(s) could not be read; leaving the "
                                     "arena-work folder alone this launch"),
            std::string::npos);
  // The folder with the unreadable row's id is kept, and so is the plain file that the previous
  // start would have removed.
  EXPECT_TRUE(fs::is_directory(work() / "unreadable"));
  EXPECT_TRUE(fs::exists(work() / "stray-file"));
  for (const auto& w : worktrees) EXPECT_TRUE(fs::exists(w)) << w;
}

TEST_F(ArenaProgramTest, ShipAfterAnAcceptCommitsAndPushesTheChangeToTheOrigin) {
  // Local contenders run in turn, so the first two replies go to the first one: write the file,
  // then report. The replies after that are plain ends for the second contender, which changes
  // nothing.
  mv::testing::Standin runtime(mv::testing::models::script({mv::testing::models::ollama_route(
      {answer({{"role", "assistant"},
               {"content", ""},
               {"tool_calls", json::Ordered::array({{{"function",
                                                      {{"name", "write_file"},
                                                       {"arguments", {{"path", "greeting.txt"}, {"content", "hi from one\n"}}}}}}})}}),
       answer({{"role", "assistant"}, {"content", "DONE: wrote the greeting"}}), done(), done(), done()})}));
  const fs::path project = cloned_project();
  Child p({"--serve", "--port", "0"}, env());
  Served2 bridge(p);
  ASSERT_TRUE(bridge.ok);
  ASSERT_EQ(bridge.invoke("set_setting", {{"key", "endpoint"}, {"value", runtime.base_url()}})["ok"], true);
  const json::Ordered started = bridge.invoke(
      "agent_arena_start", {{"req", arena_request(project, "Write a greeting.")}, {"onEvent", {{"__channel", 1}}}});
  ASSERT_EQ(started["ok"], true) << json::write(started);
  const std::string id = started["value"].get<std::string>();
  // Waits for any state other than running, so that a failed or stopped arena ends the wait at
  // once and shows up in the check below.
  const json::Ordered finished = arena_when(bridge, id, [](const json::Ordered& a) { return a.value("state", std::string()) != "running"; });
  ASSERT_EQ(finished["state"], "done") << json::write(finished);
  // `n` counts from 1: the accepted contender is the first, the one that wrote the greeting. The
  // next check reads the file in the project itself, since before the accept the change existed
  // only in a worktree.
  const json::Ordered accepted = bridge.invoke("agent_arena_accept", {{"id", id}, {"n", 1}});
  ASSERT_EQ(accepted["ok"], true) << json::write(accepted);
  ASSERT_EQ(mv::testing::read_file(project / "greeting.txt"), "hi from one\n");

  // What the page's SHIP does: the info, a draft, the plan shown, then its execution.
  const json::Ordered source = {{"project_path", project.string()},
                                {"run_id", "arena:" + id},
                                {"hint_paths", json::Ordered::array({"greeting.txt"})},
                                {"task", "Write a greeting."}};
  const json::Ordered info = bridge.invoke("ship_info", {{"source", source}});
  ASSERT_EQ(info["ok"], true) << json::write(info);
  json::Ordered files = json::Ordered::array();
  // The page ticks the files the arena's change names.
  for (const auto& f : info["value"]["files"])
    if (f["from_run"] == true && f["kind"] != "conflict") files.push_back(f["path"]);
  ASSERT_EQ(files, json::Ordered::array({"greeting.txt"})) << json::write(info);
  // With `useModel` off the texts are drafted without a model, so this step does not use up any of
  // the scripted replies.
  const json::Ordered draft =
      bridge.invoke("ship_draft", {{"source", source}, {"files", files}, {"useModel", false}});
  ASSERT_EQ(draft["ok"], true) << json::write(draft);
  const std::string branch = info["value"]["suggested_branch"].get<std::string>();
  // Plan and execution get the identical request. Branch, base and texts are taken over from the
  // earlier answers, so the test does not fix wordings that the program chooses.
  const json::Ordered req = {{"project_path", project.string()},
                             {"run_id", "arena:" + id},
                             {"files", files},
                             {"branch", branch},
                             {"base", info["value"]["default_branch"]},
                             {"message", draft["value"]["commit_message"]},
                             {"pr_title", draft["value"]["pr_title"]},
                             {"pr_body", draft["value"]["pr_body"]},
                             {"draft", false},
                             {"action", "push"},
                             {"amend", false}};
  const json::Ordered plan = bridge.invoke("ship_plan", {{"req", req}});
  ASSERT_EQ(plan["ok"], true) << json::write(plan);
  // Sends back the plan together with the hash of what was shown, the way a page would after the
  // user has agreed to it.
  const json::Ordered shipped =
      bridge.invoke("ship_execute", {{"req", req}, {"plan", plan["value"]}, {"shownHash", plan["value"]["hash"]}});
  ASSERT_EQ(shipped["ok"], true) << json::write(shipped);
  // Checked besides `ok`: the call can succeed as a call while its value reports that a step of
  // the shipping failed.
  EXPECT_TRUE(shipped["value"]["error"].is_null()) << json::write(shipped);

  // The origin holds the branch, its commit is the project's HEAD and carries the accepted change.
  const std::string head = mv::testing::git(project, {"rev-parse", "HEAD"});
  EXPECT_EQ(mv::testing::git(origin(), {"rev-parse", "refs/heads/" + branch}), head);
  // Read from the bare origin, so it proves the push and not just the local commit. The git
  // helper's result comes without the final newline that the file has.
  EXPECT_EQ(mv::testing::git(origin(), {"show", "refs/heads/" + branch + ":greeting.txt"}), "hi from one");
  // An empty status means that nothing the accept changed was left out of the commit.
  EXPECT_EQ(mv::testing::git(project, {"status", "--porcelain"}), "");
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
}

// Flows across a kill -9, with the agent replies and the kill of the eval tests.
class FlowProgramTest : public EvalProgramTest {};

// A flow run cut off by kill -9 while its agent node waits for an OK: the program leaves nothing
// behind, and the next start finds the earlier run's record as it was, no record of the cut-off
// run, the agent node's run "interrupted" with its events, and runs flows again.
TEST_F(FlowProgramTest, AFlowRunCutOffByKillLeavesTheEarlierRecordsIntactAndItsAgentRunInterrupted) {
  namespace models = mv::testing::models;
  const std::string duration = "304." + std::to_string(::getpid());
  const json::Ordered first =
      models::ollama_chat({models::ndjson_content("first answer"), models::ndjson_done(3, 1, 1000)}).to_json();
  const json::Ordered again_answer =
      models::ollama_chat({models::ndjson_content("after restart"), models::ndjson_done(3, 1, 1000)}).to_json();
  // The order fits the two flows and the restart: the prompt flow takes the first reply, the agent
  // node the command, and the prompt flow after the restart the last one.
  mv::testing::Standin runtime(
      models::script({models::ollama_route({first, command("sleep " + duration), again_answer})}));
  const fs::path project = scratch() / "project";
  fs::create_directories(project);
  const auto node = [](const std::string& id, const std::string& kind, int x, json::Ordered config) {
    return json::Ordered{{"id", id}, {"kind", kind}, {"x", x}, {"y", 0}, {"config", std::move(config)}};
  };
  // The edges of a straight line: start to `middle`, `middle` to output. Both flows have this form
  // and differ only in the node in between.
  const auto line = [](const std::string& middle) {
    return json::Ordered::array({{{"id", "a"}, {"from", "s"}, {"from_port", "out"}, {"to", middle}},
                                 {{"id", "b"}, {"from", middle}, {"from_port", "out"}, {"to", "o"}}});
  };
  const json::Ordered prompt_flow = {
      {"name", "Cut short"},
      {"nodes", json::Ordered::array({node("s", "start", 0, {{"text", "hi"}}), node("p", "prompt", 300, {{"model", "qwen3"}}),
                                      node("o", "output", 600, json::Ordered::object())})},
      {"edges", line("p")}};
  const json::Ordered agent_flow = {
      {"name", "Agent cut short"},
      {"nodes", json::Ordered::array({node("s", "start", 0, {{"text", "sleep"}}),
                                      node("g", "agent", 300,
                                           {{"model", "qwen3"}, {"access", "auto"}, {"project", project.string()}}),
                                      node("o", "output", 600, json::Ordered::object())})},
      {"edges", line("g")}};
  const auto history_of = [](Served2& bridge) { return bridge.invoke("flow_history", {{"limit", 30}}); };
  // Asks once more after the time is up, so the result reflects the state at the end and not the
  // last look before it.
  const auto poll = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };

  json::Ordered kept;
  std::string agent_id;
  {
    Child p({"--serve", "--port", "0"}, env());
    Served2 bridge(p);
    ASSERT_TRUE(bridge.ok);
    ASSERT_EQ(bridge.invoke("set_setting", {{"key", "endpoint"}, {"value", runtime.base_url()}})["ok"], true);
    ASSERT_EQ(bridge.invoke("add_project", {{"path", project.string()}})["ok"], true);
    ASSERT_EQ(bridge.invoke("flow_run", {{"flow", prompt_flow}, {"onEvent", {{"__channel", 1}}}})["ok"], true);
    ASSERT_TRUE(poll([&] { return history_of(bridge)["value"].size() == 1; }));
    // Kept whole, so that the comparison after the restart covers all fields and not only the
    // result.
    kept = history_of(bridge)["value"][0];
    ASSERT_EQ(kept["result"], "first answer") << json::write(kept);

    // The agent node's run is listed like any run; it is held waiting for its command's OK.
    ASSERT_EQ(bridge.invoke("flow_run", {{"flow", agent_flow}, {"onEvent", {{"__channel", 2}}}})["ok"], true);
    json::Ordered held;
    ASSERT_TRUE(poll([&] {
      // The flow starts its agent in the background, so the list may still be empty at first. The
      // id is taken once exactly one run is listed.
      const json::Ordered runs = bridge.invoke("agent_list", json::Ordered::object());
      if (runs["value"].size() != 1) return false;
      agent_id = runs["value"][0]["id"].get<std::string>();
      held = bridge.invoke("agent_get", {{"id", agent_id}});
      // In this state the command has been asked for but not started, so the sleep must not be
      // running at all; the helper below also looks for other processes that name the data folder.
      return held["value"]["summary"]["state"] == "waiting_approval";
    })) << json::write(held);
    kill_expecting_nothing_left(p, duration);
  }

  Child again({"--serve", "--port", "0"}, env());
  Served2 bridge(again);
  ASSERT_TRUE(bridge.ok);
  const json::Ordered after = history_of(bridge);
  ASSERT_EQ(after["value"].size(), 1u) << json::write(after);
  // One record, equal in all its fields to the one before the kill: the cut-off flow has neither
  // changed it nor added one of its own.
  EXPECT_EQ(after["value"][0], kept);
  const json::Ordered session = bridge.invoke("agent_get", {{"id", agent_id}});
  ASSERT_TRUE(session["value"].is_object()) << json::write(session);
  EXPECT_EQ(session["value"]["summary"]["state"], "interrupted") << json::write(session);
  std::vector<std::string> kinds;
  for (const auto& e : session["value"]["events"]) kinds.push_back(e["event"]["type"].get<std::string>());
  // The events from before the kill must have been stored as they happened. The tool call and the
  // question for approval show how far the run had come.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "approval_request"), kinds.end()) << json::write(session);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end()) << json::write(session);
  // Nothing of the cut-off run holds the flow slot: a new run goes through to its record.
  ASSERT_EQ(bridge.invoke("flow_run", {{"flow", prompt_flow}, {"onEvent", {{"__channel", 1}}}})["ok"], true);
  ASSERT_TRUE(poll([&] { return history_of(bridge)["value"].size() == 2; }));
  // The newest record comes first. Its text is the reply scripted for after the restart, so it
  // cannot be the old record listed again.
  EXPECT_EQ(history_of(bridge)["value"][0]["result"], "after restart");
  again.terminate();
  EXPECT_EQ(again.wait(), 0);
}

// An ordinary quit leaves runs at work cut off, as a kill does: a run waiting for its command's
// OK and one waiting for its model are stored "interrupted" with the start-up repair's note and
// status (once), are listed as cut off at the next start and resumed by the automatic resume; a
// run the user stopped stays "stopped". The exit stays within 2 s.
TEST_F(EvalProgramTest, AQuitLeavesWorkingRunsCutOffForTheNextStart) {
  const std::string duration = "305." + std::to_string(::getpid());
  // The resumed runs are given the last reply again.
  const json::Ordered hang = {{"hang", true}};
  // The replies are dealt out in the order of the requests: the first run gets a command and waits
  // for its approval, the second and the third get no answer, and later ones are told that the
  // work is done.
  mv::testing::Standin runtime(json::write(json::Ordered{
      {"routes", json::Ordered::array({{{"method", "POST"},
                                        {"path", "/api/chat"},
                                        {"repeat", true},
                                        {"replies", json::Ordered::array({command("sleep " + duration), hang, hang, done()})}}})}}));
  // Counts the chat requests only, since the program may ask the runtime for other things. The
  // count shows which scripted reply is due next.
  const auto chats = [&] {
    std::size_t n = 0;
    for (const auto& r : runtime.requests()) n += r["path"] == "/api/chat";
    return n;
  };
  const fs::path project = scratch() / "project";
  fs::create_directories(project);
  const auto poll = [](const std::function<bool()>& ok, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ok() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ok();
  };
  const auto state_of = [](Served2& b, const std::string& id) {
    return b.invoke("agent_get", {{"id", id}})["value"]["summary"]["state"];
  };
  std::string waiting, working, stopped;
  {
    Child p({"--serve", "--port", "0"}, env());
    Served2 bridge(p);
    ASSERT_TRUE(bridge.ok);
    ASSERT_EQ(bridge.invoke("set_setting", {{"key", "endpoint"}, {"value", runtime.base_url()}})["ok"], true);
    ASSERT_EQ(bridge.invoke("add_project", {{"path", project.string()}})["ok"], true);
    const auto start = [&](const char* objective) {
      const json::Ordered started =
          bridge.invoke("agent_start", {{"config",
                                         {{"project_path", project.string()},
                                          {"model", "qwen3"},
                                          {"objective", objective},
                                          {"access", "auto"},
                                          {"harness", "wren"}}},
                                        {"onEvent", {{"__channel", 1}}}});
      EXPECT_EQ(started["ok"], true) << json::write(started);
      // A failed start has no "value": a const look-up of a missing member is undefined.
      const auto value = started.find("value");
      return value != started.end() && value->is_string() ? value->get<std::string>() : std::string();
    };
    waiting = start("Wait for the OK");
    // Each start waits for the one before it to reach its state. Started together, the runs could
    // take each other's replies and end up in the wrong roles.
    ASSERT_TRUE(poll([&] { return state_of(bridge, waiting) == "waiting_approval"; }));
    working = start("Wait for the model");
    // The second chat request has reached the runtime, and its reply hangs. From now on this run
    // is waiting for its model.
    ASSERT_TRUE(poll([&] { return chats() == 2; }));
    stopped = start("Stopped by the user");
    ASSERT_TRUE(poll([&] { return chats() == 3; }));
    ASSERT_EQ(bridge.invoke("agent_stop", {{"id", stopped}})["ok"], true);
    ASSERT_TRUE(poll([&] { return state_of(bridge, stopped) == "stopped"; }));
    // Makes sure that stopping the third run has not touched the second, which must still be at
    // work when the quit comes.
    EXPECT_EQ(state_of(bridge, working), "running");

    const auto asked = std::chrono::steady_clock::now();
    p.terminate();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  }

  {
    Child again({"--serve", "--port", "0"}, env());
    Served2 bridge(again);
    ASSERT_TRUE(bridge.ok);
    for (const std::string& id : {waiting, working}) {
      const json::Ordered session = bridge.invoke("agent_get", {{"id", id}});
      EXPECT_EQ(session["value"]["summary"]["state"], "interrupted") << json::write(session);
      const json::Ordered& events = session["value"]["events"];
      ASSERT_GE(events.size(), 2u);
      // The note comes right before the status, and the status is the very last event. Both are
      // compared as whole objects, so an additional field would fail too.
      EXPECT_EQ(events[events.size() - 2]["event"], (json::Ordered{{"type", "note"}, {"text", "Morrowvane closed while this run was in progress."}}));
      EXPECT_EQ(events.back()["event"], (json::Ordered{{"type", "status"}, {"state", "interrupted"}}));
      // Counted over the whole log: the quit has stored the note, and the repair at the next start
      // must not add it a second time.
      int notes = 0;
      for (const auto& e : events) notes += e["event"]["type"] == "note" && e["event"]["text"] == "Morrowvane closed while this run was in progress.";
      EXPECT_EQ(notes, 1) << json::write(session);
    }
    EXPECT_EQ(state_of(bridge, stopped), "stopped");
    const json::Ordered cut = bridge.invoke("background_cut_off", json::Ordered::object());
    std::set<std::string> listed;
    for (const auto& r : cut["value"]["runs"]) listed.insert(r["id"].get<std::string>());
    // Compared as sets because the order of the list does not matter here. The run the user
    // stopped is missing on purpose.
    EXPECT_EQ(listed, (std::set<std::string>{waiting, working})) << json::write(cut);
    // Switched on only now, after this start, so the checks above see the runs as they were left
    // and the resuming is the work of the third start.
    ASSERT_EQ(bridge.invoke("set_setting", {{"key", "background_auto_resume"}, {"value", true}})["ok"], true);
    again.terminate();
    EXPECT_EQ(again.wait(), 0);
  }

  Child third({"--serve", "--port", "0"}, env());
  Served2 bridge(third);
  ASSERT_TRUE(bridge.ok);
  json::Ordered last;
  EXPECT_TRUE(poll(
      [&] {
        // Both runs must have been resumed before the wait ends. `last` keeps the session that was
        // looked at last, so a timeout shows the run that is still missing.
        for (const std::string& id : {waiting, working}) {
          last = bridge.invoke("agent_get", {{"id", id}});
          if (!last["value"]["summary"]["resumed_into"].is_string()) return false;
        }
        return true;
      },
      40))
      << json::write(last);
  EXPECT_FALSE(bridge.invoke("agent_get", {{"id", stopped}})["value"]["summary"]["resumed_into"].is_string());
  third.terminate();
  EXPECT_EQ(third.wait(), 0);
  // The resumed runs get the plain final reply, so the sleep has no reason to run. The call would
  // also clear away one that did.
  EXPECT_TRUE(gone_within({"sleep", duration}, std::chrono::seconds(3)));
}

// A kill -9 of the program while a dev server, an agent's command in the user's project and a
// flow's shell node run: what they started is left only until the next start, which ends it
// (nothing the killed program started is left) and names each in one activity entry.
TEST_F(EvalProgramTest, WhatAKilledProgramLeftRunningEndsAtTheNextStart) {
  if (!process::find_on_path("npm") || !process::find_on_path("node")) MV_SKIP_UNLESS_CI("npm is not installed");
  const std::string pid = std::to_string(::getpid());
  // Three lengths, one per starter, so that the checks can tell the dev server's process from the
  // agent's and the flow's.
  const std::string dev = "306." + pid, agent = "307." + pid, flow = "308." + pid;
  mv::testing::Standin runtime(mv::testing::models::script(
      {mv::testing::models::ollama_route({command("sleep " + agent + " & sleep " + agent), done(), done()})}));
  const fs::path project = scratch() / "project";
  fs::create_directories(project);
  mv::testing::write_file(project / "package.json",
                          R"({"name":"t","private":true,"scripts":{"dev":"sleep )" + dev + R"("}})");
  const auto poll = [](const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ok() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ok();
  };
  {
    Child p({"--serve", "--port", "0"}, env());
    Served2 bridge(p);
    ASSERT_TRUE(bridge.ok);
    ASSERT_EQ(bridge.invoke("set_setting", {{"key", "endpoint"}, {"value", runtime.base_url()}})["ok"], true);
    ASSERT_EQ(bridge.invoke("add_project", {{"path", project.string()}})["ok"], true);

    // The dev server.
    const json::Ordered plan = bridge.invoke("preview_dev_plan", {{"projectPath", project.string()}});
    ASSERT_TRUE(plan["value"]["hash"].is_string()) << json::write(plan);
    // A dev server is started only with the hash of the plan that was shown, so the plan has to be
    // fetched first and its hash passed back unchanged.
    const json::Ordered dev_started = bridge.invoke(
        "preview_dev_start", {{"projectPath", project.string()}, {"shownHash", plan["value"]["hash"]}});
    ASSERT_EQ(dev_started["ok"], true) << json::write(dev_started);
    ASSERT_EQ(wait_running({"sleep", dev}, 1, std::chrono::seconds(30)).size(), 1u);

    // The agent's command, once allowed.
    const json::Ordered started =
        bridge.invoke("agent_start", {{"config",
                                       {{"project_path", project.string()},
                                        {"model", "qwen3"},
                                        {"objective", "Sleep"},
                                        {"access", "auto"},
                                        {"harness", "wren"}}},
                                      {"onEvent", {{"__channel", 1}}}});
    ASSERT_EQ(started["ok"], true) << json::write(started);
    const std::string id = started["value"].get<std::string>();
    json::Ordered session;
    bool approved = false;
    // Fetches the session until a request for approval appears, and allows it. The flag keeps a
    // later round from approving again, since the loop asks its condition once more at the end.
    ASSERT_TRUE(poll([&] {
      if (approved) return true;
      session = bridge.invoke("agent_get", {{"id", id}});
      for (auto& e : session["value"]["events"])
        if (e["event"]["type"] == "approval_request")
          approved = bridge.invoke("agent_approve", {{"id", id}, {"approvalId", e["event"]["approval_id"]}, {"allow", true}})["ok"] ==
                     true;
      return approved;
    })) << json::write(session);
    ASSERT_EQ(wait_running({"sleep", agent}, 2, std::chrono::seconds(30)).size(), 2u);

    // The flow's shell node, once allowed.
    const auto node = [](const std::string& nid, const std::string& kind, int x, json::Ordered config) {
      return json::Ordered{{"id", nid}, {"kind", kind}, {"x", x}, {"y", 0}, {"config", std::move(config)}};
    };
    const json::Ordered shell_flow = {
        {"name", "Sleeps"},
        {"nodes", json::Ordered::array({node("s", "start", 0, {{"text", "go"}}),
                                        node("sh", "shell", 300, {{"command", "sleep " + flow}, {"cwd", project.string()}}),
                                        node("o", "output", 600, json::Ordered::object())})},
        {"edges", json::Ordered::array({{{"id", "a"}, {"from", "s"}, {"from_port", "out"}, {"to", "sh"}},
                                        {{"id", "b"}, {"from", "sh"}, {"from_port", "out"}, {"to", "o"}}})}};
    const json::Ordered ran = bridge.invoke("flow_run", {{"flow", shell_flow}, {"onEvent", {{"__channel", 2}}}});
    ASSERT_EQ(ran["ok"], true) << json::write(ran);
    bool decided = false;
    ASSERT_TRUE(poll([&] {
      // The decision is refused until the shell node is really waiting, so it is sent again until
      // one is accepted. The `||` keeps it from being sent after that.
      return decided = decided ||
                       bridge.invoke("flow_decide", {{"runId", ran["value"]}, {"nodeId", "sh"}, {"allow", true}})["ok"] == true;
    }));
    ASSERT_EQ(wait_running({"sleep", flow}, 1, std::chrono::seconds(30)).size(), 1u);

    ::kill(p.pid(), SIGKILL);
    // All three commands are running at this moment. Reaping the program here frees its data
    // folder before the next start.
    p.wait();
  }

  Child again({"--serve", "--port", "0"}, env());
  Served2 bridge(again);
  ASSERT_TRUE(bridge.ok);
  // Checked right after the ready line with 3 seconds to spare. `gone_within` would also kill what
  // is left, but would then report false and fail the check.
  EXPECT_TRUE(gone_within({"sleep", dev}, std::chrono::seconds(3)));
  EXPECT_TRUE(gone_within({"sleep", agent}, std::chrono::seconds(3)));
  EXPECT_TRUE(gone_within({"sleep", flow}, std::chrono::seconds(3)));
  EXPECT_TRUE(mv::testing::processes_mentioning(project.string()).empty());
  const json::Ordered activity = bridge.invoke("list_activity", {{"limit", 50}});
  std::vector<std::string> entries;
  for (const auto& e : activity["value"])
    if (e["text"].get<std::string>().starts_with("Ended what the last run")) entries.push_back(e["text"].get<std::string>());
  // One entry for the whole clean-up and not one per process. The checks after it look for the
  // three command lines inside that entry.
  ASSERT_EQ(entries.size(), 1u) << json::write(activity);
  EXPECT_NE(entries[0].find("npm run dev"), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("sleep " + agent + " & sleep " + agent), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("sleep " + flow), std::string::npos) << entries[0];
  again.terminate();
  EXPECT_EQ(again.wait(), 0);
}

// The permission bits of what lies below `root` (not following links), by path.
std::map<fs::path, unsigned> modes_below(const fs::path& root) {
  std::map<fs::path, unsigned> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat does not follow links. The links themselves are left out because their own mode says
    // nothing about access, and sockets because they are not among the files this checks. What
    // vanishes during the walk is skipped.
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !S_ISSOCK(st.st_mode))
      out[it->path()] = st.st_mode & 0777;
  }
  return out;
}

// A data folder that an older build (or a restore) left readable by everyone, with 0644 files
// and umask 022: at the next start the folder is 0700 with one activity entry saying so, and
// every file the program made there is 0600, the database's new -wal and -shm files included.
// The copies of projects keep their modes, and a folder another user owns is left as it is.
TEST_F(ProgramTest, TheDataFolderAndItsFilesAreTheUsersAlone) {
  struct Umask {
    // Sets the mask when the object is made and keeps the old one for the destructor, so the
    // process gets its own back even when an ASSERT leaves the test early. Children inherit the
    // mask when they are started.
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask;
  {
    Child first({"--serve", "--port", "0"}, env());
    Served served;
    ASSERT_TRUE(read_ready(first, served));
    // A first start's database is made 0600 however the umask reads.
    struct stat made {};
    ASSERT_EQ(::stat((data_dir() / "morrowvane.sqlite").c_str(), &made), 0);
    // With umask 022 a file made with the usual 0666 would end up as 0644. 0600 therefore shows
    // that the program asks for the narrow mode itself.
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    first.terminate();
    ASSERT_EQ(first.wait(), 0);
  }
  // Files in subfolders, so the repair has to go deeper than the top folder. The one below
  // `threads` stands for a copy of a project, whose modes carry meaning and must survive.
  mv::testing::write_file(data_dir() / "library" / "library.sqlite", "");
  mv::testing::write_file(data_dir() / "reports" / "feedback.txt", "a report");
  mv::testing::write_file(data_dir() / "threads" / "r1" / "keep.txt", "a project's file");
  for (const auto& [path, mode] : modes_below(data_dir())) fs::permissions(path, fs::perms(fs::is_directory(path) ? 0755 : 0644));
  // Set separately because `modes_below` lists what lies below a folder but not the folder itself.
  // Folders get 0755 above, as they need the execute bit to be entered.
  fs::permissions(data_dir(), fs::perms(0755));
  const fs::path project_file = data_dir() / "threads" / "r1" / "keep.txt";

  Child p({"--serve", "--port", "0"}, env());
  Served2 bridge(p);
  ASSERT_TRUE(bridge.ok);
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto modes = modes_below(data_dir());
  EXPECT_TRUE(modes.contains(data_dir() / "morrowvane.sqlite-wal"));
  EXPECT_TRUE(modes.contains(data_dir() / "morrowvane.sqlite-shm"));
  for (const auto& [path, mode] : modes) {
    // The project copies are the exception and are checked on their own further down. For the rest
    // no bit for group or others may be set: 0644 & 077 is 044 and fails, 0600 & 077 is 0.
    if (path.string().starts_with((data_dir() / "threads").string())) continue;
    EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;
  }
  EXPECT_EQ(modes.at(project_file), 0644u);
  // A copy's own folder is private all the same, so its files are out of other users' reach.
  EXPECT_EQ(modes.at(data_dir() / "threads"), 0700u);
  EXPECT_EQ(modes.at(data_dir() / "threads" / "r1"), 0700u);
  const json::Ordered activity = bridge.invoke("list_activity", {{"limit", 50}});
  int said = 0;
  for (const auto& e : activity["value"])
    said += e["text"] == "The data folder " + data_dir().string() +
                             " could be read by other users (mode 0755); it is now private to you (mode 0700).";
  // Exactly one entry: the repair of the folder is told once, however many files below it were
  // changed as well.
  EXPECT_EQ(said, 1) << json::write(activity);
  p.terminate();
  EXPECT_EQ(p.wait(), 0);

  // Giving a folder to another user takes root's rights, so this part runs only then. The open
  // mode has to survive the start, and the start itself must still succeed.
  if (::geteuid() == 0) {
    // Another user's folder: not ours to change.
    ASSERT_EQ(::chown(data_dir().c_str(), 65534, 65534), 0);
    fs::permissions(data_dir(), fs::perms(0755));
    Child other({"--serve", "--port", "0"}, env());
    Served2 b(other);
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    other.terminate();
    EXPECT_EQ(other.wait(), 0);
    ASSERT_EQ(::chown(data_dir().c_str(), 0, 0), 0);
  }
}

// Under umask 000 whatever the program makes is the user's alone: a walk of the data folder and
// of ~/.morrowvane (the tool-server list a save writes) after a start finds nothing group or
// others may read; ~/.morrowvane left open by an older build is private at the next start.
TEST_F(ProgramTest, UnderUmask000WhatItMakesIsTheUsersAlone) {
  struct Umask {
    // With an empty mask the system takes nothing away: a file created with 0666 really becomes
    // 0666. Private modes can thus only come from the program.
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } umask;
  const fs::path dot = home() / ".morrowvane";
  // An ASSERT inside the lambda ends only the lambda, but the test is marked as failed all the
  // same. The root is checked first, since the walk does not include it.
  auto all_private = [](const fs::path& root) {
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0) << root;
    EXPECT_EQ(st.st_mode & 077, 0u) << root << " " << std::oct << (st.st_mode & 0777);
    for (const auto& [path, mode] : modes_below(root)) EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;
  };
  {
    Child p({"--serve", "--port", "0"}, env());
    Served2 bridge(p);
    ASSERT_TRUE(bridge.ok);
    // Saving a server makes the program write its list into `~/.morrowvane`, so that folder and
    // file are made under the empty mask too.
    const json::Ordered saved = bridge.invoke(
        "mcp_save_server",
        {{"server", {{"name", "files"}, {"command", "npx"}, {"args", json::Ordered::array()}, {"env", {{"T", "x"}}}}},
         {"original", nullptr}});
    EXPECT_EQ(saved["ok"], true) << json::write(saved);
    p.terminate();
    ASSERT_EQ(p.wait(), 0);
  }
  // Without this file the walk of the folder would prove nothing about how the list is written.
  ASSERT_TRUE(fs::exists(dot / "mcp.json"));
  all_private(data_dir());
  all_private(dot);

  // Opens the folder and the list to everyone, as an older build could have left them. The next
  // start changes neither content, so finding them private afterwards is the work of its repair.
  fs::permissions(dot, fs::perms(0777));
  fs::permissions(dot / "mcp.json", fs::perms(0666));
  Child again({"--serve", "--port", "0"}, env());
  Served2 bridge(again);
  ASSERT_TRUE(bridge.ok);
  all_private(dot);
  again.terminate();
  EXPECT_EQ(again.wait(), 0);
}

}  // namespace
}  // namespace mv::startup
