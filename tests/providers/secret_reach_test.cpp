// Every shape of session in which no Secret Service can be reached ends in the same refusal,
// kNoKeyringRefusal, and never in the damaged-item one; a locked keyring and a working one are
// told apart from them. Each row runs the store's steps in a child copy of this test binary under
// the row's environment (a real D-Bus session and gnome-keyring where the row has them).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_run.hpp"
#include "providers/secret_backend_libsecret.hpp"
#include "providers/secrets.hpp"
#include "support/ci.hpp"
#include "support/temp_home.hpp"

namespace mv::providers::secrets {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVar = "MV_SECRET_REACH_CHILD";
constexpr const char* kService = "Morrowvane Vesk Edition reach test";

const char* kind(const Status& s) {
  if (s.ok()) return "ok";
  if (s.code() == ErrorCode::unavailable) return "unavailable";
  return s.code() == ErrorCode::refused ? "refused" : "other";
}

// The steps, one line each on standard output. Mode "locked" first saves a key and locks the
// keyring that holds it.
int reach_child(const std::string& mode) {
  auto backend = std::make_shared<LibsecretBackend>(kService);
  if (mode == "locked") {
    SecretStore first(backend);
    if (!first.set("provider:saved", "sk-saved").ok() || !testing::lock_default_collection()) {
      std::puts("setup failed");
      return 1;
    }
  }
  std::printf("open: %s\n", kind(backend->open(kItemName)));
  SecretStore store(backend);
  const Status set = store.set("provider:openai", "sk-test");
  std::printf("set: %s %s\n", kind(set), set.ok() ? "" : set.error().c_str());
  const Status removed = store.remove("provider:openai");
  std::printf("remove: %s %s\n", kind(removed), removed.ok() ? "" : removed.error().c_str());
  const LoadState st = store.state();
  std::printf("state: %s\n", st == LoadState::not_loaded ? "not loaded" : st == LoadState::loaded ? "loaded" : "unusable");
  return 0;
}

[[maybe_unused]] const bool kChildRan = [] {
  const char* mode = std::getenv(kChildVar);
  if (!mode || !*mode) return false;
  const int code = reach_child(mode);
  std::fflush(stdout);
  std::_Exit(code);
}();

// A socket that accepts connections and never says a word: a bus address that does not answer.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && path.string().size() < sizeof(addr.sun_path) &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~SilentSocket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) held_.push_back(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

class SecretReachTest : public mv::testing::TempHomeTest {};

TEST_F(SecretReachTest, EveryUnreachableKeyringGivesTheNoKeyringSentence) {
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "timeout"}) {
    if (!testing::on_path(program)) MV_SKIP_UNLESS_CI(std::string(program) + " is not installed");
  }
  const fs::path runtime = scratch() / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path config = scratch() / "session.conf";
  testing::write_bus_without_services(config, scratch() / "no-services");
  // A short path of its own: a socket path has a small length limit, a long TMPDIR does not.
  char silent_dir[] = "/tmp/mv-silent-XXXXXX";
  ASSERT_NE(::mkdtemp(silent_dir), nullptr);
  const fs::path silent_path = fs::path(silent_dir) / "bus";
  std::optional<SilentSocket> silent(std::in_place, silent_path);
  ASSERT_TRUE(silent->ok());

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string refusal(kNoKeyringRefusal);
  const std::string none = "open: unavailable\nset: unavailable " + refusal + "\nremove: unavailable " + refusal +
                           "\nstate: not loaded\n";
  const std::string keyring = "printf 'mv-test\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\"";
  struct Row {
    const char* what;
    std::vector<std::string> env;     // after `env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS`
    std::vector<std::string> launch;  // what runs the child binary
    const char* mode;
    std::string want;
  };
  const std::vector<std::string> direct;
  const std::vector<Row> rows = {
      {"DISPLAY unset, no bus address", {}, direct, "plain", none},
      {"DISPLAY set but empty, no bus address", {"DISPLAY="}, direct, "plain", none},
      {"a bus address with nothing there", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch() / "gone").string()}, direct,
       "plain", none},
      {"a bus address that does not answer", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + silent_path.string()}, direct,
       "plain", none},
      {"a bus without a Secret Service", {}, {"dbus-run-session", "--config-file=" + config.string(), "--"}, "plain", none},
      {"a locked collection", {}, {"dbus-run-session", "--", "sh", "-c", keyring}, "locked",
       "open: ok\nset: refused " + std::string(kUnreadableRefusal) + "\nremove: refused " +
           std::string(kUnreadableRefusal) + "\nstate: unusable\n"},
      {"a working keyring", {}, {"dbus-run-session", "--", "sh", "-c", keyring}, "plain",
       "open: ok\nset: ok \nremove: ok \nstate: loaded\n"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                     "HOME=" + home().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                     std::string(kChildVar) + "=" + r.mode};
    argv.insert(argv.end(), r.env.begin(), r.env.end());
    // A generous bound only: a bus that never answers must not hang the run.
    argv.insert(argv.end(), {"timeout", "60"});
    argv.insert(argv.end(), r.launch.begin(), r.launch.end());
    argv.push_back(self);
    const auto started = std::chrono::steady_clock::now();
    const testing::ChildRun child = testing::run_child(argv);
    EXPECT_EQ(child.exit_code, 0) << r.what << "\n" << child.out;
    EXPECT_EQ(child.out, r.want) << r.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << r.what;
  }
  silent.reset();
  fs::remove_all(silent_dir);
}

}  // namespace
}  // namespace mv::providers::secrets
