#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/process.hpp"
#include "base/paths.hpp"
#include "base/sandbox.hpp"
#include "evals/sandbox.hpp"
#include "support/proc_scan.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace mv::evals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mv::testing::read_file;
using mv::testing::write_file;

// Each test runs twice: confined by bubblewrap, and with a probe that fails (the fallback).
class CheckSandbox : public mv::testing::TempHomeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    mv::sandbox::set_probe_program_for_tests(GetParam() ? std::nullopt : std::optional<std::string>("/nonexistent/bwrap"));
    if (GetParam()) {
      ASSERT_TRUE(mv::sandbox::available()) << "bwrap does not work on this machine";
    }
    work_ = scratch() / "work";
    fs::create_directories(work_);
  }
  void TearDown() override {
    mv::sandbox::set_probe_program_for_tests(std::nullopt);
    TempHomeTest::TearDown();
  }
  CheckOutcome check(const std::string& command, std::chrono::milliseconds limit = 60s) {
    return sandbox::run_check(work_.string(), command, limit);
  }
  bool confined() const { return GetParam(); }
  fs::path work_;
};

TEST_P(CheckSandbox, ConfinementFollowsTheProbe) { EXPECT_EQ(sandbox::confined(), confined()); }

TEST_P(CheckSandbox, ExitCodesAndOutput) {
  struct Case {
    const char* command;
    bool passed;
    std::optional<int> exit;
    std::string output;
  };
  const Case cases[] = {
      {"true", true, 0, ""},
      {"echo out; echo err >&2; echo out2", true, 0, "out\nerr\nout2"},
      {"printf '\\n  word \\n\\n'; exit 3", false, 3, "word"},
      {"printf 'a\\377b'", true, 0, "a\xEF\xBF\xBD" "b"},
      {"no-such-program-here", false, 127, "sh: 1: no-such-program-here: not found"},
  };
  for (const auto& c : cases) {
    const CheckOutcome out = check(c.command);
    EXPECT_EQ(out.passed, c.passed) << c.command;
    EXPECT_EQ(out.exit, c.exit) << c.command;
    EXPECT_EQ(out.output, c.output) << c.command;
  }
}

TEST_P(CheckSandbox, KeepsTheLastCharacters) {
  const CheckOutcome out = check("python3 -c \"import sys; sys.stdout.write('a' * 2952 + '\\u00e9' * 2047 + 'z')\"");
  ASSERT_TRUE(out.passed) << out.output;
  std::string want;
  for (int i = 0; i < 2047; ++i) want += "\xC3\xA9";
  EXPECT_EQ(out.output, want + "z");
}

TEST_P(CheckSandbox, ExactlyTheSixVariables) {
  setenv("MV_SECRET_FOR_CHECK", "sk-should-not-pass", 1);
  const CheckOutcome out = check("env");
  unsetenv("MV_SECRET_FOR_CHECK");
  std::set<std::string> names;
  std::istringstream lines(out.output);
  std::string line;
  std::map<std::string, std::string> env;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  env.erase("PWD");  // the shell's own
  std::set<std::string> keys;
  for (const auto& [k, _] : env) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"HOME", "LANG", "LC_ALL", "PATH", "PYTHONDONTWRITEBYTECODE", "TMPDIR"}));
  EXPECT_EQ(env["HOME"], work_.string());
  EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
  EXPECT_EQ(env["LANG"], "en_US.UTF-8");
  EXPECT_EQ(env["LC_ALL"], "en_US.UTF-8");
  EXPECT_EQ(env["PATH"], std::getenv("PATH"));
}

TEST_P(CheckSandbox, TimeLimitLeavesNothingRunning) {
  // A background sleep in the check's group, and one that left it with setsid: under bwrap's
  // pid namespace both end with the check; the fallback's group kill reaches the first only.
  const std::string tag = std::to_string(300 + (::getpid() % 97));
  const auto before = std::chrono::steady_clock::now();
  const CheckOutcome out = check("sleep " + tag + ".1 & setsid sleep " + tag + ".2 & sleep " + tag + ".3", 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_FALSE(out.passed);
  EXPECT_EQ(out.exit, std::nullopt);
  EXPECT_TRUE(out.output.ends_with("[the check ran longer than 1 s and was stopped]")) << out.output;
  auto left = [&](const std::string& arg) {
    for (int i = 0; i < 50; ++i) {
      if (mv::testing::processes_running({"sleep", arg}).empty()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  EXPECT_FALSE(left(tag + ".1"));
  EXPECT_FALSE(left(tag + ".3"));
  if (confined()) {
    EXPECT_FALSE(left(tag + ".2")) << "setsid sleep outlived the check";
  } else {
    for (pid_t p : mv::testing::processes_running({"sleep", tag + ".2"})) ::kill(p, SIGKILL);
  }
}

TEST_P(CheckSandbox, OutputCapStopsTheCheck) {
  const CheckOutcome out = check("head -c 11000000 /dev/zero | tr '\\0' a; sleep 30");
  EXPECT_FALSE(out.passed);
  EXPECT_EQ(out.exit, std::nullopt);
  EXPECT_TRUE(out.output.ends_with("\n" + std::string(sandbox::kCapNote))) << out.output.substr(0, 80);
  EXPECT_LE(out.output.size(), sandbox::kKeptChars);
}

TEST_P(CheckSandbox, WritesOnlyWhereAllowed) {
  // The user's home (HOME of this program) is out of reach when confined; the work folder and
  // a private /tmp are writable; a host file in /tmp is not seen.
  const std::string marker = "/tmp/mv-host-" + uuid_v4();
  write_file(marker, "host");
  const std::string inside = "/tmp/mv-check-" + uuid_v4();
  const CheckOutcome out = check("touch " + home().string() + "/x; a=$?; echo w > w.txt && echo t > " + inside +
                                 " && test ! -e " + marker + "; echo $a $?");
  EXPECT_EQ(read_file(work_ / "w.txt"), "w\n");
  if (confined()) {
    EXPECT_EQ(out.output.substr(out.output.rfind('\n') + 1), "1 0") << out.output;
    EXPECT_FALSE(fs::exists(home() / "x"));
    EXPECT_FALSE(fs::exists(inside));
  } else {
    EXPECT_TRUE(fs::exists(home() / "x"));
    fs::remove(inside);
  }
  fs::remove(marker);
}

TEST_P(CheckSandbox, NoNetworkWhenConfined) {
  mv::testing::Standin standin;
  const CheckOutcome out = check("python3 -c \"import urllib.request as u; u.urlopen('" + standin.url("/x") +
                                 "', timeout=5)\" 2>&1 | grep -q -e 'refused' -e 'unreachable' -e 'Errno'");
  // Unconfined, the stand-in answers (404 for an unscripted path, an HTTPError without errno).
  EXPECT_EQ(out.passed, confined()) << out.output;
}

TEST_P(CheckSandbox, NothingLeftInTheTemporaryFolder) {
  auto count = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      n += e.path().filename().string().starts_with(sandbox::kCheckLogPrefix);
    return n;
  };
  const int before = count();
  (void)check("echo hi");
  EXPECT_EQ(count(), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckSandbox, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "bwrap" : "fallback"; });

// What a confined check can read: with HOME outside /tmp (whose private tmpfs would hide it
// anyway), canaries in HOME, in /root and in the data folder stay out of sight and so do the
// password hashes, while python3, node, make and git still work. The same command unconfined
// reads the canaries, so the rows show the sandbox and not a missing file.
class CheckSight : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    home_ = fs::path("/var/tmp") / ("mv-home-" + uuid_v4());
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / ".local" / "share").c_str(), 1);
  }
  void TearDown() override {
    fs::remove_all(home_);
    if (root_canary_) fs::remove(*root_canary_);
    mv::sandbox::set_probe_program_for_tests(std::nullopt);
    TempHomeTest::TearDown();
  }
  fs::path home_;
  std::optional<fs::path> root_canary_;
};

TEST_F(CheckSight, OnlyTheSystemAndTheTaskFolder) {
  ASSERT_TRUE(mv::sandbox::available()) << "bwrap does not work on this machine";
  const fs::path data = mv::paths::data_dir();
  ASSERT_TRUE(data.string().starts_with(home_.string()));
  std::vector<std::pair<fs::path, std::string>> canaries = {
      {home_ / ".ssh" / "id_ed25519", "canary-in-home"},
      {home_ / ".bash_history", "canary-in-history"},
      {data / "morrowvane.db", "canary-in-data"},
  };
  if (::access("/root", W_OK) == 0) {
    root_canary_ = fs::path("/root") / ("mv-canary-" + uuid_v4());
    canaries.emplace_back(*root_canary_, "canary-in-root");
  }
  for (const auto& [path, text] : canaries) write_file(path, text + "\n");
  // The task folder inside the data folder, as an eval's is.
  const fs::path work = data / "eval-work" / "t";
  fs::create_directories(work);
  std::string reads;
  for (const auto& [path, _] : canaries) reads += "cat " + path.string() + " 2>/dev/null; ";
  const bool shadow_readable = ::access("/etc/shadow", R_OK) == 0;
  const std::string tools =
      "head -c 5 /etc/shadow 2>/dev/null; head -c 5 /etc/gshadow 2>/dev/null; "
      "python3 -c 'print(\"python-ok\")'; node -e 'console.log(\"node-ok\")'; "
      "printf 'all:\\n\\t@echo make-ok\\n' > Makefile && make -s; "
      "git init -q g && git -C g -c user.name=t -c user.email=t@t commit -q --allow-empty -m m && git -C g log --format=git-%s";
  for (bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "bwrap" : "unconfined");
    mv::sandbox::set_probe_program_for_tests(confined ? std::nullopt : std::optional<std::string>("/nonexistent/bwrap"));
    fs::remove_all(work / "g");
    const CheckOutcome out = sandbox::run_check(work.string(), reads + tools, 60s);
    EXPECT_TRUE(out.passed) << out.output;
    for (const auto& [path, text] : canaries) EXPECT_EQ(out.output.find(text) != std::string::npos, !confined) << path;
    if (shadow_readable) {
      EXPECT_EQ(out.output.find("root:") != std::string::npos, !confined) << out.output;
    }
    for (const char* ok : {"python-ok", "node-ok", "make-ok", "git-m"}) EXPECT_NE(out.output.find(ok), std::string::npos) << ok;
  }
}

// Root inside a sandbox has no power over the host: with a file handle of the host's root folder
// (made outside, where it works for root) and a host process's pid, the attempts of
// programs/escape_attempts.py all fail inside, and the tools a task needs still work. As root
// in this process and as an ordinary user (nobody, through setpriv) in a helper; with a bwrap
// that refuses user namespaces, root is refused and the ordinary user's sandbox still holds no
// capability.
class Escape : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // A folder nobody can use too, outside the private /tmp of a sandbox.
    work_ = fs::path("/var/tmp") / ("mv-escape-" + uuid_v4());
    fs::create_directories(work_);
    ::chmod(work_.c_str(), 0700);
    fs::copy_file(mv::testing::source_dir() / "tests/evals/programs/escape_attempts.py", work_ / "escape.py");
    // The host's root folder by handle.
    alignas(struct file_handle) unsigned char buf[sizeof(struct file_handle) + 128] = {};
    auto* handle = reinterpret_cast<struct file_handle*>(buf);
    handle->handle_bytes = 128;
    int mount_id = 0;
    ASSERT_EQ(::name_to_handle_at(AT_FDCWD, "/", handle, &mount_id, 0), 0) << std::strerror(errno);
    write_file(work_ / "root.handle", std::string(reinterpret_cast<const char*>(buf), sizeof buf));
    // A bwrap that refuses user namespaces, as a kernel that does not allow them makes it.
    write_file(work_ / "bwrap-no-userns",
               "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = --unshare-user ]; then\n"
               "echo 'bwrap: No permissions to create a new namespace' >&2; exit 1; fi; done\nexec bwrap \"$@\"\n");
    for (const char* f : {"escape.py", "root.handle", "bwrap-no-userns"}) ::chmod((work_ / f).c_str(), 0755);
    process::Command sleeper;
    sleeper.argv = {"sleep", "120"};
    auto started = process::Child::start(sleeper);
    ASSERT_TRUE(started) << started.error();
    host_process_.emplace(std::move(*started));
  }
  void TearDown() override {
    host_process_.reset();
    (void)files::remove_tree(work_);
    mv::sandbox::set_probe_program_for_tests(std::nullopt);
    TempHomeTest::TearDown();
  }
  // The attempts; outside a sandbox only the reads by handle.
  std::string attempts(bool handles_only = false) const {
    return "python3 escape.py root.handle " + std::to_string(host_process_->pid()) +
           (handles_only ? " handles-only" : "") + "; python3 -c 'print(\"python-ok\")'; node -e 'console.log(\"node-ok\")'; "
           "printf 'all:\\n\\t@echo make-ok\\n' > Makefile && make -s; "
           "rm -rf g && git init -q g && git -C g -c user.name=t -c user.email=t@t commit -q --allow-empty -m m && "
           "git -C g log --format=git-%s";
  }
  // The helper run as nobody in the folder, which becomes nobody's: what it printed. (Root
  // in a user namespace of its own cannot enter another user's 0700 folder either.)
  std::string as_nobody(const std::optional<std::string>& probe = std::nullopt,
                        std::optional<std::string> command = {}) {
    for (const auto& p : {work_, work_ / "escape.py", work_ / "root.handle", work_ / "bwrap-no-userns"})
      EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    process::Command cmd;
    cmd.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", MV_EVALS_RUN_CONFINED, work_.string(),
                command.value_or(attempts())};
    if (probe) cmd.argv.push_back(*probe);
    cmd.cwd = work_;
    cmd.env = {{"HOME", work_.string()}, {"TMPDIR", "/tmp"}};
    cmd.err = process::Stderr::merge;
    process::RunLimits limits;
    limits.timeout = std::chrono::seconds(90);
    auto ran = process::run(cmd, limits);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? ran->out : std::string();
  }
  static void all_denied(const std::string& out) {
    for (const char* name : {"handle-through-task-folder", "handle-through-etc", "mount", "chroot", "ptrace",
                             "raw-socket", "packet-socket", "capabilities"})
      EXPECT_NE(out.find(std::string(name) + ": denied ("), std::string::npos) << name << "\n" << out;
    EXPECT_EQ(out.find("ALLOWED"), std::string::npos) << out;
    for (const char* ok : {"python-ok", "node-ok", "make-ok", "git-m"}) EXPECT_NE(out.find(ok), std::string::npos) << ok << "\n" << out;
  }
  fs::path work_;
  std::optional<process::Child> host_process_;
};

TEST_F(Escape, RootInsideASandboxCannotReachTheHost) {
  ASSERT_TRUE(mv::sandbox::available()) << mv::sandbox::unavailable_reason();
  if (::geteuid() == 0) {
    // Unconfined, root does open the host's root by handle: the attempt is a real one.
    mv::sandbox::set_probe_program_for_tests("/nonexistent/bwrap");
    const CheckOutcome open = sandbox::run_check(work_.string(), attempts(true), 60s);
    EXPECT_NE(open.output.find("handle-through-task-folder: ALLOWED"), std::string::npos) << open.output;
    mv::sandbox::set_probe_program_for_tests(std::nullopt);
  }
  const CheckOutcome out = sandbox::run_check(work_.string(), attempts(), 60s);
  EXPECT_TRUE(out.passed) << out.output;
  all_denied(out.output);
  // The built-in agent's commands in a throwaway folder go through the same command.
  process::Command cmd = mv::sandbox::task_command(work_, {"sh", "-c", attempts()});
  cmd.err = process::Stderr::merge;
  auto ran = process::run(cmd);
  ASSERT_TRUE(ran) << ran.error();
  all_denied(ran->out);
}

TEST_F(Escape, AnOrdinaryUsersSandboxIsTheSame) {
  const std::string out = as_nobody();
  EXPECT_NE(out.find("available: yes\n"), std::string::npos) << out;
  all_denied(out);
}

TEST_F(Escape, WithoutUserNamespacesRootIsRefusedAndAnOrdinaryUserStillDropsEverything) {
  const std::string probe = (work_ / "bwrap-no-userns").string();
  const std::string nobody = as_nobody(probe);
  EXPECT_NE(nobody.find("available: yes\n"), std::string::npos) << nobody;
  all_denied(nobody);
  if (::geteuid() == 0) {
    mv::sandbox::set_probe_program_for_tests(probe);
    EXPECT_FALSE(mv::sandbox::available());
    EXPECT_EQ(mv::sandbox::unavailable_reason(),
              "bwrap failed: No permissions to create a new namespace; run as root without a user namespace, a sandbox "
              "would keep root's power over the host");
    EXPECT_FALSE(sandbox::confined());
  }
}

// Inside, the command is nobody, whoever runs the program: a root-only file of /etc is out of
// its sight, the program's session keyring (holding a key here) is not its own, it cannot make a
// user namespace of its own, and the tools a task needs still work. As root through the check
// and through the helper (the task's command in a program whose session keyring holds the key:
// a keyring joined by a thread of this process would not reach the threads children start
// from), and as an ordinary user through the helper run as nobody. Outside, the same file and
// key are read, so the rows show the sandbox.
TEST_F(Escape, InsideTheCommandIsNobody) {
  ASSERT_TRUE(mv::sandbox::available()) << mv::sandbox::unavailable_reason();
  ASSERT_EQ(::geteuid(), 0u) << "a root-only file of /etc needs root to make";
  const fs::path secret = fs::path("/etc") / ("mv-root-only-" + uuid_v4());
  write_file(secret, "root-only-canary\n");
  ::chmod(secret.c_str(), 0600);
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove{secret};
  const std::string key = "keyring-canary";
  // Runs argv in a new session keyring that holds the key.
  auto with_key = [&](std::vector<std::string> argv) {
    std::vector<std::string> out = {
        "keyctl", "session", "-",
        "sh",     "-c",      "printf " + key + " | keyctl padd user mv-canary @s >/dev/null && exec \"$@\"",
        "sh"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  };
  auto run = [](std::vector<std::string> argv) {
    process::Command cmd;
    cmd.argv = std::move(argv);
    cmd.err = process::Stderr::merge;
    process::RunLimits limits;
    limits.timeout = std::chrono::seconds(90);
    auto ran = process::run(cmd, limits);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? ran->out : std::string();
  };
  const std::string look = "echo uid=$(id -u); cat " + secret.string() +
                           " 2>/dev/null; keyctl print %user:mv-canary 2>/dev/null; keyctl rlist @s 2>&1 | "
                           "sed 's/^/session: /'; unshare -Ur true 2>/dev/null && echo nested-userns-ALLOWED; "
                           "rm -f Makefile; " +
                           attempts(true);
  const std::string outside = run(with_key({"sh", "-c", "cat " + secret.string() + "; keyctl print %user:mv-canary"}));
  EXPECT_NE(outside.find("root-only-canary"), std::string::npos) << outside;
  EXPECT_NE(outside.find(key), std::string::npos) << outside;
  auto inside_is_nobody = [&](const std::string& out, bool keyring) {
    EXPECT_NE(out.find("uid=65534\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("root-only-canary"), std::string::npos) << out;
    EXPECT_EQ(out.find(key), std::string::npos) << out;
    EXPECT_EQ(out.find("nested-userns-ALLOWED"), std::string::npos) << out;
    // The session keyring it has is an empty one: its listing is an empty line.
    if (keyring) {
      EXPECT_NE(out.find("session: \n"), std::string::npos) << out;
    }
    for (const char* ok : {"python-ok", "node-ok", "make-ok", "git-m"})
      EXPECT_NE(out.find(ok), std::string::npos) << ok << "\n" << out;
  };
  inside_is_nobody(sandbox::run_check(work_.string(), look, 60s).output, false);
  inside_is_nobody(run(with_key({MV_EVALS_RUN_CONFINED, work_.string(), look})), true);
  // Root's files of the runs above go; the rest becomes nobody's.
  (void)files::remove_tree(work_ / "g");
  fs::remove(work_ / "Makefile");
  const std::string nobody = as_nobody(std::nullopt, look);  // the helper's keyring: a plain run
  EXPECT_NE(nobody.find("available: yes\n"), std::string::npos) << nobody;
  inside_is_nobody(nobody, true);
  const std::string nobody_with_key =
      run(with_key({"env", "HOME=" + work_.string(), "TMPDIR=/tmp", "setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", MV_EVALS_RUN_CONFINED, work_.string(), look}));
  inside_is_nobody(nobody_with_key, true);
}

// Every profile carries the same isolation flags.
TEST(SandboxProfiles, EveryProfileDropsEverything) {
  ASSERT_TRUE(mv::sandbox::available());
  mv::sandbox::Profile profile;
  profile.work = "/var/tmp";
  const std::vector<std::vector<std::string>> lists = {
      mv::sandbox::wrap(profile, {"true"}),
      mv::sandbox::task_command("/var/tmp", {"true"}).argv,
      mv::sandbox::read_only_folder("/var/tmp", {"true"}),
  };
  for (const auto& argv : lists) {
    const auto end = std::find(argv.begin(), argv.end(), "--");
    auto has = [&](const std::vector<std::string>& seq) {
      return std::search(argv.begin(), end, seq.begin(), seq.end()) != end;
    };
    for (const auto& flag : std::vector<std::vector<std::string>>{{"--unshare-user"}, {"--cap-drop", "ALL"},
                                                                   {"--unshare-ipc"}, {"--unshare-uts"},
                                                                   {"--new-session"}, {"--die-with-parent"}})
      EXPECT_TRUE(has(flag)) << flag.front() << " in " << argv.front();
  }
  // The confining profiles make the command nobody, without namespaces of its own; the read-only
  // guard of a tool the user installed keeps the user (its login is in the home folder).
  for (const auto& argv : lists) {
    const auto end = std::find(argv.begin(), argv.end(), "--");
    const bool confining = &argv != &lists.back();
    for (const std::vector<std::string>& flag :
         {std::vector<std::string>{"--uid", "65534", "--gid", "65534"}, std::vector<std::string>{"--disable-userns"}})
      EXPECT_EQ(std::search(argv.begin(), end, flag.begin(), flag.end()) != end, confining) << flag.front();
  }
}

class ProbeReason : public mv::testing::TempHomeTest {
 protected:
  void TearDown() override {
    mv::sandbox::set_probe_program_for_tests(std::nullopt);
    TempHomeTest::TearDown();
  }
};

TEST_F(ProbeReason, SaysWhyBubblewrapCannotRun) {
  const fs::path refusing = scratch() / "refusing-bwrap";
  write_file(refusing, "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
  fs::permissions(refusing, fs::perms::owner_all);
  const fs::path empty_path = scratch() / "empty";
  fs::create_directories(empty_path);
  struct Case {
    std::optional<std::string> program;
    std::optional<std::string> path;  // PATH while probing
    std::string reason;
  };
  const Case cases[] = {
      {"/nonexistent/bwrap", std::nullopt, "bwrap is not installed"},
      {std::nullopt, empty_path.string(), "bwrap is not installed"},
      {refusing.string(), std::nullopt, "bwrap failed: No permissions to create a new namespace"},
      {"/bin/false", std::nullopt, "bwrap failed with exit code 1"},
      {std::nullopt, std::nullopt, ""},
  };
  const std::string saved = std::getenv("PATH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    mv::sandbox::set_probe_program_for_tests(c.program);
    if (c.path) setenv("PATH", c.path->c_str(), 1);
    EXPECT_EQ(mv::sandbox::available(), c.reason.empty());
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(mv::sandbox::unavailable_reason(), c.reason);
  }
  mv::sandbox::set_probe_program_for_tests("/nonexistent/bwrap");
  EXPECT_EQ(mv::sandbox::refusal("Evals"),
            "Evals run only inside bubblewrap, and it cannot run here (bwrap is not installed). Install the bubblewrap "
            "package, or allow unprivileged user namespaces, and try again.");
}

// A bwrap older than --disable-userns still confines: the probe finds it refuses the option and
// the profiles go without it, nobody inside all the same.
TEST_F(ProbeReason, ABwrapWithoutDisableUsernsStillConfines) {
  const fs::path older = scratch() / "older-bwrap";
  write_file(older,
             "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = --disable-userns ]; then\n"
             "echo 'bwrap: Unknown option --disable-userns' >&2; exit 1; fi; done\nexec bwrap \"$@\"\n");
  fs::permissions(older, fs::perms::owner_all);
  mv::sandbox::set_probe_program_for_tests(older.string());
  ASSERT_TRUE(mv::sandbox::available()) << mv::sandbox::unavailable_reason();
  const auto argv = mv::sandbox::task_command("/var/tmp", {"true"}).argv;
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--disable-userns"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--uid"), argv.end());
}

class TaskFiles : public mv::testing::TempHomeTest {};

TEST_F(TaskFiles, StayInsideTheFolderAndNeverFollowLinks) {
  const fs::path dir = scratch() / "t";
  fs::create_directories(dir);
  ASSERT_TRUE(write_file_creating_dirs(dir, "../up.py", "u").ok());
  EXPECT_EQ(read_file(dir / "up.py"), "u");
  EXPECT_FALSE(fs::exists(scratch() / "up.py"));
  for (const char* name : {"/", "..", "../..", "./"}) {
    auto st = write_file_creating_dirs(dir, name, "x");
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error(), "empty path");
  }
  write_file(dir / "plain", "f");
  auto st = write_file_creating_dirs(dir, "plain/inner.py", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), (dir / "plain").string() + " is not a plain folder");
  // A link to a folder outside is not a plain folder; a link at the file is replaced.
  fs::create_directories(scratch() / "outside");
  fs::create_directory_symlink(scratch() / "outside", dir / "via");
  EXPECT_FALSE(write_file_creating_dirs(dir, "via/x.py", "x").ok());
  write_file(scratch() / "outside" / "target", "keep");
  fs::create_symlink(scratch() / "outside" / "target", dir / "link.py");
  ASSERT_TRUE(write_file_creating_dirs(dir, "link.py", "new").ok());
  EXPECT_FALSE(fs::is_symlink(dir / "link.py"));
  EXPECT_EQ(read_file(scratch() / "outside" / "target"), "keep");
}

TEST(WorkDirs, TrackTwiceUntrackOnce) {
  const fs::path p = fs::temp_directory_path();
  const fs::path c = sandbox::track_work_dir(p);
  (void)sandbox::track_work_dir(p);
  sandbox::untrack_work_dir(c);
  EXPECT_TRUE(sandbox::is_work_dir(p));
  sandbox::untrack_work_dir(c);
  EXPECT_FALSE(sandbox::is_work_dir(p));
  sandbox::untrack_work_dir(c);  // nothing left: no effect
}

}  // namespace
}  // namespace mv::evals
