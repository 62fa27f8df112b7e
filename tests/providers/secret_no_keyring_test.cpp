// A machine without a keyring (headless, an SSH login, a bare window manager): a session bus on
// which nothing provides the Secret Service. The checks run in a child copy of this test binary
// inside a private D-Bus session whose configuration lists no services at all, so the bus cannot
// start gnome-keyring on demand either.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "child_run.hpp"
#include "providers/secret_backend_libsecret.hpp"
#include "providers/secrets.hpp"
#include "support/temp_home.hpp"

namespace mv::providers::secrets {
namespace {

constexpr const char* kChildVar = "MV_SECRET_NO_KEYRING_CHILD";
constexpr const char* kService = "Morrowvane Vesk Edition no-keyring test";

const char* kind(const Status& s) {
  if (s.ok()) return "ok";
  return s.code() == ErrorCode::unavailable ? "unavailable" : "other";
}

// One line per step on standard output.
int no_keyring_child() {
  auto backend = std::make_shared<LibsecretBackend>(kService);
  const Status opened = backend->open(kItemName);
  std::printf("open: %s\n", kind(opened));
  SecretStore store(backend);
  std::printf("get: %s\n", store.get("provider:openai").has_value() ? "a secret" : "none");
  const Status set = store.set("provider:openai", "sk-never-stored");
  std::printf("set: %s %s\n", kind(set), set.ok() ? "" : set.error().c_str());
  const Status removed = store.remove("provider:openai");
  std::printf("remove: %s %s\n", kind(removed), removed.ok() ? "" : removed.error().c_str());
  std::printf("state: %s\n", store.state() == LoadState::not_loaded ? "not loaded" : "loaded or unusable");
  return 0;
}

[[maybe_unused]] const bool kChildRan = [] {
  const char* mode = std::getenv(kChildVar);
  if (!mode || std::strcmp(mode, "1") != 0) return false;
  const int code = no_keyring_child();
  std::fflush(stdout);
  std::_Exit(code);
}();

class SecretNoKeyringTest : public mv::testing::TempHomeTest {};

TEST_F(SecretNoKeyringTest, ChangesNameTheMissingKeyringService) {
  const std::filesystem::path config = scratch() / "session.conf";
  testing::write_bus_without_services(config, scratch() / "no-services");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const testing::ChildRun child = testing::run_child({
      "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS",
      "HOME=" + home().string(), std::string(kChildVar) + "=1", "timeout", "60", "dbus-run-session",
      "--config-file=" + config.string(), "--", self});
  ASSERT_EQ(child.exit_code, 0) << child.out;
  const std::string refusal(kNoKeyringRefusal);
  EXPECT_EQ(child.out, "open: unavailable\n"
                       "get: none\n"
                       "set: unavailable " + refusal + "\n"
                       "remove: unavailable " + refusal + "\n"
                       "state: not loaded\n");
  EXPECT_NE(refusal.find("gnome-keyring-daemon"), std::string::npos);
}

}  // namespace
}  // namespace mv::providers::secrets
