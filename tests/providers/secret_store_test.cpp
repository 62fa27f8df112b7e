// The secret store's rules over the in-memory credential store: loading once, the states, legacy
// items, and every failure path.

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "support/app_test.hpp"

namespace mv::providers::secrets {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Op = FakeBackend::Op;

constexpr const char* kReadWarning =
    "warning: could not read the saved-keys keyring item; leaving it untouched\n";
constexpr const char* kJsonWarning =
    "warning: the saved-keys keyring item is not valid JSON; leaving it untouched\n";

class SecretStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  SecretStore store{fake};

  // Runs one operation first so that the store is loaded, then forgets the calls so far.
  void load() {
    (void)store.get("warm-up");
    fake->clear_calls();
  }
  std::optional<std::string> saved() const { return fake->item("secrets-v1"); }
};

TEST(SecretLegacyName, StripsOnlyALeadingProviderPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"provider:openai", "openai"},
      {"remote-device:phone-1", "remote-device:phone-1"},
      {"provider:", ""},
      {"provider:provider:x", "provider:x"},
      {"providers:x", "providers:x"},
      {"my-provider:x", "my-provider:x"},
      {"", ""},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(legacy_item_name(id), name) << id;
}

TEST_F(SecretStoreTest, EmptyStoreCreatesTheItemOnFirstSet) {
  EXPECT_EQ(store.get("provider:openai"), std::nullopt);
  EXPECT_EQ(saved(), std::nullopt);

  ASSERT_TRUE(store.set("provider:openai", "sk-one").ok());
  EXPECT_EQ(saved(), R"({"provider:openai":"sk-one"})");

  ASSERT_TRUE(store.set("remote-device:p1", "tok \"quoted\"\n").ok());
  EXPECT_EQ(saved(), R"({"provider:openai":"sk-one","remote-device:p1":"tok \"quoted\"\n"})");
  EXPECT_EQ(store.get("remote-device:p1"), "tok \"quoted\"\n");
  EXPECT_EQ(store.state(), LoadState::loaded);
}

TEST_F(SecretStoreTest, ReadsTheItemOnceAndThenServesFromMemory) {
  fake->put("secrets-v1", R"({"provider:a":"sk-a","provider:b":"sk-b"})");
  EXPECT_EQ(store.get("provider:a"), "sk-a");
  EXPECT_EQ(store.get("provider:b"), "sk-b");
  ASSERT_TRUE(store.set("provider:c", "sk-c").ok());
  EXPECT_EQ(store.get("provider:c"), "sk-c");
  EXPECT_THAT(fake->calls(), ElementsAre("open secrets-v1", "read secrets-v1", "open secrets-v1",
                                         "write secrets-v1"));

  // Changing the item behind the store's back is not seen: the process keeps its copy.
  fake->put("secrets-v1", R"({"provider:a":"changed"})");
  EXPECT_EQ(store.get("provider:a"), "sk-a");
}

TEST(SecretStoreLoad, UnreadableItemContentMakesTheStoreUnusable) {
  struct Case {
    const char* text;
    bool usable;
  };
  const Case cases[] = {
      {R"([1,2])", false},
      {R"({"provider:a":5})", false},
      {R"({"provider:a":"sk-secret-a","provider:b":null})", false},
      {R"({"provider:a":"sk-secret-a"} trailing)", false},
      {R"({"provider:a":"sk-secret-a"}{})", false},
      {R"("just a string")", false},
      {"not json sk-secret-a", false},
      {"", false},
      {"{\"provider:a\":\"sk-secret-a\"} \t\r\n", true},
      {"{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fake = std::make_shared<FakeBackend>();
    fake->put("secrets-v1", c.text);
    fake->put("openai", "sk-legacy");
    SecretStore store(fake);

    ::testing::internal::CaptureStderr();
    const auto legacy = store.get("provider:openai");
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Either way the legacy key is found.
    EXPECT_EQ(legacy, "sk-legacy");
    if (c.usable) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(store.state(), LoadState::loaded);
      continue;
    }
    // Exactly the warning: nothing of the item's text leaks into it.
    EXPECT_EQ(err, kJsonWarning);
    EXPECT_EQ(store.state(), LoadState::unusable);

    auto set = store.set("provider:x", "sk-x");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), kUnreadableRefusal);
    auto removed = store.remove("provider:openai");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), kUnreadableRefusal);

    // Nothing was written or deleted, and reads keep going to the legacy item every time.
    EXPECT_EQ(fake->item("secrets-v1"), c.text);
    EXPECT_EQ(fake->item("openai"), "sk-legacy");
    fake->clear_calls();
    EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
    EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
    EXPECT_THAT(fake->calls(), ElementsAre("open openai", "read openai", "open openai", "read openai"));
  }
}

TEST(SecretStoreLoad, FailedReadOfTheItemMakesTheStoreUnusable) {
  for (Op op : {Op::open, Op::read}) {
    auto fake = std::make_shared<FakeBackend>();
    fake->put("secrets-v1", R"({"provider:a":"sk-a"})");
    fake->put("openai", "sk-legacy");
    fake->fail({op, "secrets-v1", "the keyring is locked", 1});
    SecretStore store(fake);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.get("provider:a"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kReadWarning);
    EXPECT_EQ(store.state(), LoadState::unusable);

    // The failure was a one-off, but the state stays: no second load, no write.
    EXPECT_EQ(store.set("provider:a", "sk-new").error(), kUnreadableRefusal);
    EXPECT_EQ(store.get("provider:a"), std::nullopt);
    EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
    EXPECT_EQ(fake->item("secrets-v1"), R"({"provider:a":"sk-a"})");
    EXPECT_EQ(fake->item("openai"), "sk-legacy");
  }
}

TEST_F(SecretStoreTest, UnusableStoreWithAFailingLegacyReadAnswersNone) {
  fake->fail({Op::open, "", "no Secret Service"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store.get("provider:openai"), std::nullopt);
  EXPECT_EQ(store.get("provider:openai"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kReadWarning);
  EXPECT_EQ(store.remove("provider:openai").error(), kUnreadableRefusal);
}

TEST_F(SecretStoreTest, LegacyItemIsMovedIntoTheItemAndDeleted) {
  fake->put("secrets-v1", R"({"provider:a":"sk-a"})");
  fake->put("openai", "sk-legacy");
  fake->put("remote-device:p1", "device-token");

  EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
  EXPECT_EQ(store.get("remote-device:p1"), "device-token");
  EXPECT_EQ(fake->items(),
            (std::map<std::string, std::string>{
                {"secrets-v1",
                 R"({"provider:a":"sk-a","provider:openai":"sk-legacy","remote-device:p1":"device-token"})"}}));

  // Later reads come from memory.
  fake->clear_calls();
  EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
  EXPECT_THAT(fake->calls(), IsEmpty());

  // And a later process finds the key in the item.
  SecretStore next(fake);
  EXPECT_EQ(next.get("provider:openai"), "sk-legacy");
}

TEST_F(SecretStoreTest, LegacyItemIsLookedUpOnlyOncePerKey) {
  load();
  EXPECT_EQ(store.get("provider:none"), std::nullopt);
  EXPECT_THAT(fake->calls(), ElementsAre("open none", "read none"));
  fake->clear_calls();

  // Not even a legacy item that appears later, nor one whose first read failed, is read again.
  fake->put("none", "sk-late");
  EXPECT_EQ(store.get("provider:none"), std::nullopt);
  fake->fail({Op::read, "flaky", "busy", 1});
  fake->put("flaky", "sk-flaky");
  EXPECT_EQ(store.get("provider:flaky"), std::nullopt);
  EXPECT_EQ(store.get("provider:flaky"), std::nullopt);
  EXPECT_THAT(fake->calls(), ElementsAre("open flaky", "read flaky"));
}

TEST_F(SecretStoreTest, EmptySecretsCountAsNone) {
  // An empty legacy secret is not moved.
  fake->put("empty", "");
  EXPECT_EQ(store.get("provider:empty"), std::nullopt);
  EXPECT_EQ(fake->item("empty"), "");
  EXPECT_EQ(saved(), std::nullopt);

  // An empty secret is stored, reads as none, and hides the legacy item of its id.
  fake->put("openai", "sk-legacy");
  ASSERT_TRUE(store.set("provider:openai", "").ok());
  EXPECT_EQ(saved(), R"({"provider:openai":""})");
  fake->clear_calls();
  EXPECT_EQ(store.get("provider:openai"), std::nullopt);
  EXPECT_THAT(fake->calls(), IsEmpty());
  EXPECT_EQ(fake->item("openai"), "sk-legacy");
}

TEST_F(SecretStoreTest, RemoveDropsTheKeyAndItsLegacyItem) {
  fake->put("secrets-v1", R"({"provider:a":"sk-a","provider:b":"sk-b"})");
  fake->put("a", "sk-old-a");
  ASSERT_TRUE(store.remove("provider:a").ok());
  EXPECT_EQ(fake->items(),
            (std::map<std::string, std::string>{{"secrets-v1", R"({"provider:b":"sk-b"})"}}));
  EXPECT_EQ(store.get("provider:a"), std::nullopt);

  // An id in neither place: nothing to save, the (missing) legacy item counts as deleted, and
  // the id is not looked up again.
  fake->clear_calls();
  ASSERT_TRUE(store.remove("remote-device:gone").ok());
  EXPECT_THAT(fake->calls(), ElementsAre("open remote-device:gone", "remove remote-device:gone"));
  fake->clear_calls();
  EXPECT_EQ(store.get("remote-device:gone"), std::nullopt);
  EXPECT_THAT(fake->calls(), IsEmpty());
}

TEST(SecretStoreSave, FailedSaveInSetKeepsThePreviousContent) {
  struct Case {
    Op op;
    const char* expected;
  };
  const Case cases[] = {
      {Op::write, "Could not save to your system keyring: disk full"},
      {Op::open, "Could not open the system credential store: disk full"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeBackend>();
    fake->put("secrets-v1", R"({"provider:a":"sk-a"})");
    SecretStore store(fake);
    EXPECT_EQ(store.get("provider:a"), "sk-a");
    fake->fail({c.op, "secrets-v1", "disk full", 2});

    auto changed = store.set("provider:a", "sk-new");
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), c.expected);
    EXPECT_EQ(store.get("provider:a"), "sk-a");

    auto added = store.set("provider:b", "sk-b");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), c.expected);
    EXPECT_EQ(store.get("provider:b"), std::nullopt);

    // The next successful save writes only what was saved before plus the new change.
    ASSERT_TRUE(store.set("provider:c", "sk-c").ok());
    EXPECT_EQ(fake->item("secrets-v1"), R"({"provider:a":"sk-a","provider:c":"sk-c"})");
  }
}

TEST_F(SecretStoreTest, FailedStepsOfRemove) {
  fake->put("secrets-v1", R"({"provider:a":"sk-a"})");
  fake->put("a", "sk-old-a");

  // The save fails: the key stays, and the message wraps the save's.
  fake->fail({Op::write, "secrets-v1", "disk full", 1});
  auto removed = store.remove("provider:a");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(),
            "Could not remove from your system keyring: Could not save to your system keyring: "
            "disk full");
  EXPECT_EQ(store.get("provider:a"), "sk-a");
  EXPECT_EQ(fake->item("a"), "sk-old-a");

  // The legacy delete fails: its own message, and the saved removal stays.
  fake->fail({Op::remove, "a", "permission denied", 1});
  removed = store.remove("provider:a");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Could not remove from your system keyring: permission denied");
  EXPECT_EQ(fake->item("secrets-v1"), "{}");
  EXPECT_EQ(fake->item("a"), "sk-old-a");

  fake->fail({Op::open, "a", "no bus", 1});
  removed = store.remove("provider:a");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Could not open the system credential store: no bus");

  ASSERT_TRUE(store.remove("provider:a").ok());
  EXPECT_EQ(fake->item("a"), std::nullopt);
}

TEST_F(SecretStoreTest, FailedDeleteOfAMovedLegacyItemIsIgnored) {
  fake->put("openai", "sk-legacy");
  fake->fail({Op::remove, "openai", "permission denied"});
  EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
  EXPECT_EQ(saved(), R"({"provider:openai":"sk-legacy"})");
  EXPECT_EQ(fake->item("openai"), "sk-legacy");
  EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
}

TEST_F(SecretStoreTest, MovedKeyWhoseSaveFailedIsKeptUntilASaveSucceeds) {
  fake->put("secrets-v1", R"({"provider:a":"sk-a"})");
  fake->put("openai", "sk-legacy");
  fake->fail({Op::write, "secrets-v1", "disk full", 1});

  EXPECT_EQ(store.get("provider:openai"), "sk-legacy");
  // The move is not saved: the legacy item must stay, and the key is still served.
  EXPECT_EQ(fake->item("openai"), "sk-legacy");
  EXPECT_EQ(fake->item("secrets-v1"), R"({"provider:a":"sk-a"})");
  EXPECT_EQ(store.get("provider:openai"), "sk-legacy");

  // A failing change of another key does not drop it either.
  fake->fail({Op::write, "secrets-v1", "disk full", 1});
  EXPECT_FALSE(store.set("provider:b", "sk-b").ok());
  EXPECT_EQ(store.get("provider:openai"), "sk-legacy");

  // The next successful save writes it, and only then is the legacy item deleted.
  ASSERT_TRUE(store.set("provider:b", "sk-b").ok());
  EXPECT_EQ(fake->items(),
            (std::map<std::string, std::string>{
                {"secrets-v1", R"({"provider:a":"sk-a","provider:b":"sk-b","provider:openai":"sk-legacy"})"}}));
  EXPECT_EQ(SecretStore(fake).get("provider:openai"), "sk-legacy");
}

TEST_F(SecretStoreTest, ProviderNamedLikeTheItemNeverTouchesIt) {
  // "secrets-v1" is a valid provider id; its legacy item name is the store's own item.
  fake->put("secrets-v1", R"({"provider:a":"sk-a"})");
  EXPECT_EQ(store.get("provider:secrets-v1"), std::nullopt);
  EXPECT_EQ(store.get("secrets-v1"), std::nullopt);
  ASSERT_TRUE(store.remove("provider:secrets-v1").ok());
  EXPECT_EQ(fake->item("secrets-v1"), R"({"provider:a":"sk-a"})");

  ASSERT_TRUE(store.set("provider:secrets-v1", "sk-s").ok());
  ASSERT_TRUE(store.remove("provider:secrets-v1").ok());
  EXPECT_EQ(fake->item("secrets-v1"), R"({"provider:a":"sk-a"})");
  EXPECT_EQ(store.get("provider:a"), "sk-a");
}

TEST_F(SecretStoreTest, ConcurrentCallersLoadOnceAndLoseNoChange) {
  fake->put("secrets-v1", R"({"provider:base":"sk-base"})");
  constexpr int kThreads = 8;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string id = "provider:t" + std::to_string(t) + "-" + std::to_string(k);
        EXPECT_TRUE(store.set(id, "sk-" + id).ok());
        EXPECT_EQ(store.get(id), "sk-" + id);
        EXPECT_EQ(store.get("provider:base"), "sk-base");
      }
    });
  }
  for (auto& th : threads) th.join();

  int loads = 0;
  for (const auto& call : fake->calls()) loads += call == "read secrets-v1";
  EXPECT_EQ(loads, 1);
  SecretStore next(fake);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string id = "provider:t" + std::to_string(t) + "-" + std::to_string(k);
      EXPECT_EQ(next.get(id), "sk-" + id);
    }
  }
}

class SecretStateStore : public mv::testing::AppTest {};

TEST_F(SecretStateStore, FreeFunctionsUseTheStoreOfTheState) {
  auto fake = std::make_shared<FakeBackend>();
  state().parts.manage(std::make_shared<SecretStore>(fake));
  ASSERT_TRUE(set(state(), "provider:openai", "sk-one").ok());
  EXPECT_EQ(get(state(), "provider:openai"), "sk-one");
  EXPECT_EQ(fake->item("secrets-v1"), R"({"provider:openai":"sk-one"})");
  ASSERT_TRUE(remove(state(), "provider:openai").ok());
  EXPECT_EQ(fake->item("secrets-v1"), "{}");

  // A reset forgets the loaded state: the next call reads the item again.
  fake->put("secrets-v1", R"({"provider:x":"sk-x"})");
  store(state()).reset(fake);
  EXPECT_EQ(store(state()).state(), LoadState::not_loaded);
  EXPECT_EQ(get(state(), "provider:x"), "sk-x");
}

}  // namespace
}  // namespace mv::providers::secrets
