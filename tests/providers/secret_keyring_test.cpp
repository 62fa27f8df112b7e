// The secret store over a real Secret Service (gnome-keyring) and its interplay with
// secret-tool. These run only inside scripts/with-test-session, which gives them a throw-away
// unlocked keyring; anywhere else they skip, so they never touch a user's own keyring. Every
// test works under a service name of its own, since all tests share the one keyring.

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_run.hpp"
#include "providers/secret_backend_libsecret.hpp"
#include "providers/secrets.hpp"
#include "support/temp_home.hpp"

namespace mv::providers::secrets {
namespace {

using testing::ChildRun;
using testing::run_child;

ChildRun lookup(const std::string& service, const std::string& account) {
  return run_child({"secret-tool", "lookup", "service", service, "account", account});
}

ChildRun store_with_tool(const std::string& service, const std::string& account,
                         const std::string& secret) {
  return run_child(
      {"secret-tool", "store", "--label=legacy", "service", service, "account", account}, secret);
}

class SecretKeyringTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    const char* session = std::getenv("MV_IN_TEST_SESSION");
    if (!session || std::string(session) != "1")
      GTEST_SKIP() << "needs the throw-away keyring of scripts/with-test-session";
    if (auto opened = LibsecretBackend(service).open("probe"); !opened)
      GTEST_SKIP() << "no Secret Service reachable: " << opened.error();
    reachable_ = true;
  }

  void TearDown() override {
    if (reachable_) {
      for (const auto& item : created) (void)backend->remove(item);
    }
    TempHomeTest::TearDown();
  }

  // A service name of this test's own.
  const std::string service = std::string(kServiceName) + " test " + std::to_string(getpid()) +
                              " " + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::shared_ptr<LibsecretBackend> backend = std::make_shared<LibsecretBackend>(service);
  // Items to clear at the end (under `service`).
  std::vector<std::string> created{"secrets-v1"};

 private:
  bool reachable_ = false;
};

TEST_F(SecretKeyringTest, BackendReadsWritesAndDeletesItems) {
  created.push_back("item");
  auto missing = backend->read("item");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);

  const std::string text = "sk-\"ünïcode\" \\ {x}";
  ASSERT_TRUE(backend->write("item", text).ok());
  EXPECT_EQ(backend->read("item")->value_or("-"), text);
  ASSERT_TRUE(backend->write("item", "second").ok());
  EXPECT_EQ(backend->read("item")->value_or("-"), "second");
  EXPECT_EQ(lookup(service, "item").out, "second");

  ASSERT_TRUE(backend->remove("item").ok());
  EXPECT_EQ(backend->read("item")->value_or("-"), "-");
  EXPECT_TRUE(backend->remove("item").ok());
}

TEST_F(SecretKeyringTest, ItemIsOneCompactJsonObjectThatSecretToolSees) {
  SecretStore store(backend);
  EXPECT_EQ(store.get("provider:openai"), std::nullopt);
  ASSERT_TRUE(store.set("provider:openai", "sk-one").ok());
  ASSERT_TRUE(store.set("remote-device:p1", "token").ok());

  const ChildRun seen = lookup(service, "secrets-v1");
  EXPECT_EQ(seen.exit_code, 0);
  EXPECT_EQ(seen.out, R"({"provider:openai":"sk-one","remote-device:p1":"token"})");

  // A new process reads what was saved.
  SecretStore next(std::make_shared<LibsecretBackend>(service));
  EXPECT_EQ(next.get("provider:openai"), "sk-one");
  ASSERT_TRUE(next.remove("provider:openai").ok());
  EXPECT_EQ(lookup(service, "secrets-v1").out, R"({"remote-device:p1":"token"})");
}

TEST_F(SecretKeyringTest, LegacyItemStoredBySecretToolIsMovedIn) {
  created.push_back("openai");
  ASSERT_EQ(store_with_tool(service, "openai", "sk-legacy").exit_code, 0);

  SecretStore store(backend);
  EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
  EXPECT_EQ(lookup(service, "secrets-v1").out, R"({"provider:openai":"sk-legacy"})");
  EXPECT_NE(lookup(service, "openai").exit_code, 0) << "the legacy item should be gone";

  SecretStore next(std::make_shared<LibsecretBackend>(service));
  EXPECT_EQ(next.get("provider:openai"), "sk-legacy");
}

TEST_F(SecretKeyringTest, DamagedItemIsNeverOverwritten) {
  created.push_back("openai");
  ASSERT_EQ(store_with_tool(service, "secrets-v1", "[1,2]").exit_code, 0);
  ASSERT_EQ(store_with_tool(service, "openai", "sk-legacy").exit_code, 0);

  SecretStore store(backend);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: the saved-keys keyring item is not valid JSON; leaving it untouched\n");
  EXPECT_EQ(store.set("provider:x", "sk-x").error(), kUnreadableRefusal);
  EXPECT_EQ(lookup(service, "secrets-v1").out, "[1,2]");
  EXPECT_EQ(lookup(service, "openai").out, "sk-legacy");
}

TEST_F(SecretKeyringTest, ItemsLiveUnderTheProductsServiceName) {
  // The real service name with an item name of this test's own, so the user-facing item
  // "secrets-v1" is never touched by tests.
  const std::string item = "mv-test-" + std::to_string(getpid());
  LibsecretBackend product(std::string{kServiceName});
  ASSERT_TRUE(product.write(item, "sk-check").ok());
  const ChildRun seen = lookup("Morrowvane Vesk Edition", item);
  (void)product.remove(item);
  EXPECT_EQ(seen.exit_code, 0);
  EXPECT_EQ(seen.out, "sk-check");
}

// Without a session bus no change is made, the refusal names the missing keyring service, and
// nothing is kept anywhere else. Runs in a fresh child process (libsecret keeps its connection
// for the whole process), so it needs no keyring and runs everywhere.
TEST(SecretNoService, ChangesAreRefusedWithoutASessionBus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mv-no-bus", 1);
        unsetenv("DISPLAY");
        SecretStore store(std::make_shared<LibsecretBackend>(std::string{kServiceName}));
        const bool none = !store.get("provider:openai").has_value();
        const auto set = store.set("provider:openai", "sk-one");
        const bool refused = !set.ok() && set.error() == kNoKeyringRefusal && set.code() == ErrorCode::unavailable;
        const bool waiting = store.state() == LoadState::not_loaded;
        std::_Exit(none && refused && waiting ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "warning: no keyring service is running");
}

}  // namespace
}  // namespace mv::providers::secrets
