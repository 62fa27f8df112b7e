// A keyring that stays locked: libsecret's look-up then answers "nothing" just as for a missing
// item, and a store that believed it would write a fresh item over the user's saved keys. Locking
// the keyring that the other tests share would break them, so this test starts a private D-Bus
// session with a keyring of its own (no display, so unlock prompts fail at once) and runs the
// checks there in a child copy of this test binary.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "child_run.hpp"
#include "providers/secret_backend_libsecret.hpp"
#include "providers/secrets.hpp"
#include "support/ci.hpp"
#include "support/temp_home.hpp"

namespace mv::providers::secrets {
namespace {

constexpr const char* kChildVar = "MV_SECRET_LOCKED_KEYRING_CHILD";
constexpr const char* kService = "Morrowvane Vesk Edition locked-keyring test";

// The child's checks: save keys, lock the keyring, and report what the store makes of it, one
// line per step on standard output.
int locked_keyring_child() {
  auto backend = std::make_shared<LibsecretBackend>(kService);
  {
    SecretStore store(backend);
    if (!store.set("provider:openai", "sk-saved").ok()) {
      std::puts("setup: could not save");
      return 1;
    }
  }
  if (!testing::lock_default_collection()) {
    std::puts("setup: could not lock the keyring");
    return 1;
  }
  auto read = backend->read("secrets-v1");
  std::printf("read: %s\n", read.ok() ? (read->has_value() ? "a secret" : "no item")
                                      : read.error().c_str());
  SecretStore store(backend);
  std::printf("get: %s\n", store.get("provider:openai").has_value() ? "a secret" : "none");
  auto set = store.set("provider:other", "sk-other");
  std::printf("set: %s\n", set.ok() ? "saved" : set.error().c_str());
  std::printf("state: %s\n", store.state() == LoadState::unusable ? "unusable" : "usable");
  return 0;
}

// Started as the child, this binary runs the child's checks and exits before any test runs.
[[maybe_unused]] const bool kChildRan = [] {
  const char* mode = std::getenv(kChildVar);
  if (!mode || std::strcmp(mode, "1") != 0) return false;
  const int code = locked_keyring_child();
  std::fflush(stdout);
  std::_Exit(code);
}();

class SecretLockedKeyringTest : public mv::testing::TempHomeTest {};

TEST_F(SecretLockedKeyringTest, LockedItemMakesTheStoreUnusable) {
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "timeout"}) {
    if (!testing::on_path(program)) MV_SKIP_UNLESS_CI(std::string(program) + " is not installed");
  }
  const std::filesystem::path runtime = scratch() / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  // `timeout` is a generous upper bound only, so that a prompt that never fails cannot hang
  // the run.
  const testing::ChildRun child = testing::run_child({
      "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS",
      "HOME=" + home().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
      std::string(kChildVar) + "=1", "timeout", "120", "dbus-run-session", "--", "sh", "-c",
      "printf 'mv-test\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec \"$0\"",
      self});
  ASSERT_EQ(child.exit_code, 0) << child.out;
  EXPECT_EQ(child.out, "read: the keyring that holds the item is locked\n"
                       "get: none\n"
                       "set: " + std::string(kUnreadableRefusal) + "\n"
                       "state: unusable\n");
}

}  // namespace
}  // namespace mv::providers::secrets
