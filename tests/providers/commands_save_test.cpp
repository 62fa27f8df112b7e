// list_providers, save_provider and delete_provider through the command table: the provider
// list and the keyed list in settings, the key in the credential store and nowhere else.

#include "providers/commands.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/command_catalogue.hpp"
#include "app/command_table.hpp"
#include "providers/model_lists.hpp"
#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "support/command_driver.hpp"
#include "support/app_test.hpp"
#include "support/temp_home.hpp"

namespace mv::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace t = mv::testing;
namespace fs = std::filesystem;

// Fixture for the save, list and delete commands. Tests act through the command driver, then look
// behind it at three places: the settings, the fake credential store and the activity log.
class ProviderCommandsTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override { register_provider_commands(table); }
  void SetUp() override {
    AppTest::SetUp();
    // The store shares fake_ with the test, which can therefore read what was saved, damage it or
    // make operations fail while the store is in use.
    state().parts.manage(std::make_shared<secrets::SecretStore>(fake_));
  }
  void TearDown() override {
    AppTest::TearDown();
  }

  // An enabled provider in the shape the command takes. Values are passed on untouched, so tests
  // can hand in blanks, trailing slashes or invalid text.
  static json::Ordered config(const std::string& id, const std::string& name, const std::string& base_url,
                              const std::string& preset = "openai") {
    json::Ordered c = json::Ordered::object();
    c["id"] = id;
    c["name"] = name;
    c["preset"] = preset;
    c["base_url"] = base_url;
    c["enabled"] = true;
    return c;
  }

  // The key has three forms that the command tells apart: nullopt leaves the argument out, a JSON
  // null sends null, and a string is sent as it is, even when empty.
  t::Answer save(const json::Ordered& cfg, std::optional<json::Ordered> key = std::nullopt) {
    json::Ordered args = json::Ordered::object();
    args["config"] = cfg;
    if (key) args["apiKey"] = *key;
    return driver().call_json("save_provider", args);
  }

  std::string setting(const std::string& key) {
    auto v = state().settings_get(key);
    return v ? json::write(*v) : "<none>";
  }

  // Lines of the form "level source text", oldest first. A failed read gives an empty list.
  std::vector<std::string> activity() {
    auto rows = state().db.with([](app::Connection& c) { return app::activity_select(c, 100); });
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& e : *rows) out.push_back(e.level + " " + e.source + " " + e.text);
    }
    return out;
  }

  // Every byte of every file in the data folder (the database, its journal files, ...).
  std::string data_folder_bytes() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
      // Directories are passed over here; the files inside them are still reached by the recursive
      // walk.
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // Created before SetUp runs, since SetUp hands it to the store. Tests give the same object to
  // reset() so that saved items outlive a simulated restart.
  std::shared_ptr<secrets::FakeBackend> fake_ = std::make_shared<secrets::FakeBackend>();
};

TEST_F(ProviderCommandsTest, RegisteredAsCatalogued) { EXPECT_THAT(app::catalogue_mismatches(table()), IsEmpty()); }

TEST_F(ProviderCommandsTest, SaveWritesTheListsAndTheKeyOnlyIntoTheCredentialStore) {
  const std::string key = "sk-proj-Zq8rT4vW1xY9kL3mN7pB";
  // Id, name, address and key all carry surrounding blanks, and the address three extra slashes.
  // The checks below expect each of them cleaned.
  ASSERT_TRUE(save(config(" openai ", "  OpenAI ", " https://api.openai.com/v1/// "), "  " + key + "\n").ok);

  // Keys are in alphabetical order in the setting, while list_providers answers in the order id,
  // name, preset and so on. The setting has no has_key.
  EXPECT_EQ(setting("providers"),
            R"([{"base_url":"https://api.openai.com/v1","enabled":true,"id":"openai","name":"OpenAI","preset":"openai"}])");
  EXPECT_EQ(setting("providers_keyed"), R"(["openai"])");
  // All keys share one item of the credential store, a JSON object with "provider:" and the id as
  // the name of each entry.
  EXPECT_EQ(fake_->item("secrets-v1"), R"({"provider:openai":")" + key + R"("})");
  EXPECT_EQ(secrets::get(state(), "provider:openai"), key);
  EXPECT_THAT(activity(), ElementsAre("info providers Provider OpenAI added"));

  // Nowhere in the database or its journal.
  state().db.with([](app::Connection& c) { c.exec("PRAGMA wal_checkpoint(FULL)"); });
  EXPECT_THAT(data_folder_bytes(), Not(HasSubstr(key)));
  // A piece from the middle of the key is searched for too, which would also find a shortened or
  // masked copy.
  EXPECT_THAT(data_folder_bytes(), Not(HasSubstr("Zq8rT4vW1")));

  // The answer says only that a key exists; the key itself is not part of it.
  EXPECT_EQ(json::write(driver().ok("list_providers")),
            R"([{"id":"openai","name":"OpenAI","preset":"openai","base_url":"https://api.openai.com/v1","enabled":true,)"
            R"("has_key":true}])");
}

TEST_F(ProviderCommandsTest, ASecondProviderOfTheSameNameGetsTheNextId) {
  // Reads the setting afresh on each call, because the proposal depends on the ids stored by then.
  const auto stored = [&] { return from_setting(*state().settings_get("providers")).value(); };
  ASSERT_EQ(propose_provider_id("OpenAI", {}), "openai");
  ASSERT_TRUE(save(config("openai", "OpenAI", "https://api.openai.com/v1"), "sk-1").ok);
  // The name alone would give "openai", which is taken, so the number 2 is added. Once openai-2 is
  // stored as well, the next proposal is openai-3.
  const std::string second = propose_provider_id("OpenAI", stored());
  EXPECT_EQ(second, "openai-2");
  ASSERT_TRUE(save(config(second, "OpenAI", "https://eu.api.openai.com/v1"), "sk-2").ok);
  EXPECT_EQ(propose_provider_id("OpenAI", stored()), "openai-3");

  const json::Ordered listed = driver().ok("list_providers");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["id"], "openai-2");
  EXPECT_EQ(setting("providers_keyed"), R"(["openai","openai-2"])");
  // Each id has its own entry in the credential store, so the second save must leave the first key
  // alone.
  EXPECT_EQ(secrets::get(state(), "provider:openai"), "sk-1");
  EXPECT_EQ(secrets::get(state(), "provider:openai-2"), "sk-2");
}

TEST(ProviderIds, ProposedFromTheName) {
  // Letters become lowercase, and a run of other characters becomes one dash, with none left at
  // either end: in "Kimi (Moonshot)" the blank and the bracket give a single dash and the closing
  // bracket gives nothing. The é is not kept, so it and the blank after it become the one dash of
  // "caf-24". A name with nothing usable falls back to "provider".
  const std::pair<const char*, const char*> cases[] = {
      {"Kimi (Moonshot)", "kimi-moonshot"},
      {"  Together AI!! ", "together-ai"},
      {"Draw Things / Stable Diffusion WebUI", "draw-things-stable-diffusion-webui"},
      {"***", "provider"},
      {"", "provider"},
      {"Café 24", "caf-24"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(propose_provider_id(name, {}), id) << name;
}

TEST_F(ProviderCommandsTest, ValidationMessagesInOrderOfChecking) {
  const char* id_msg = "Provider id must be lowercase letters, digits, - or _.";
  const char* name_msg = "Give the provider a name.";
  const auto url_msg = [](const std::string& u) {
    return "Invalid base URL \"" + u + "\": it must start with http:// or https:// and include a host.";
  };
  struct Case {
    std::string id, name, url;
    std::string error;
  };
  // The id is checked first, then the name, then the address. The fourth case shows it: both its
  // name and its address are bad, and the name is reported. The scheme must be in lowercase, and
  // the message quotes the address as typed, with its outer blanks.
  const Case cases[] = {
      {"OpenAI", "OpenAI", "https://x", id_msg},
      {"", "OpenAI", "https://x", id_msg},
      {"a b", "OpenAI", "https://x", id_msg},
      {"ok", "   ", "nope", name_msg},
      {"ok", "N", "HTTPS://api.example.com", url_msg("HTTPS://api.example.com")},
      {"ok", "N", "http://", url_msg("http://")},
      {"ok", "N", "https:///path", url_msg("https:///path")},
      {"ok", "N", " https://my host/v1 ", url_msg(" https://my host/v1 ")},
      {"ok", "N", "api.example.com", url_msg("api.example.com")},
  };
  for (const auto& c : cases) {
    // Every case sends a key as well, so the empty credential store checked at the end shows that
    // validation comes before the key is stored.
    const t::Answer a = save(config(c.id, c.name, c.url), json::Ordered("sk-x"));
    EXPECT_FALSE(a.ok) << c.id << " " << c.url;
    EXPECT_EQ(a.error(), c.error) << c.id << " " << c.url;
  }
  // Nothing was stored by any of them.
  EXPECT_EQ(setting("providers"), "<none>");
  EXPECT_EQ(setting("providers_keyed"), "<none>");
  EXPECT_EQ(fake_->item("secrets-v1"), std::nullopt);
  EXPECT_THAT(activity(), IsEmpty());
}

TEST_F(ProviderCommandsTest, ApiKeyNullKeepsEmptyRemovesBlanksRemove) {
  ASSERT_TRUE(save(config("p", "P", "https://p.example/v1"), json::Ordered("k1")).ok);
  // Asks list_providers each time, so the flag is checked as a client of the command would see it.
  const auto has_key = [&] { return driver().ok("list_providers").at(0).at("has_key").get<bool>(); };

  // Null means "leave the key as it is", so a provider can be edited without sending its key
  // again.
  ASSERT_TRUE(save(config("p", "P", "https://p.example/v1"), json::Ordered(nullptr)).ok);
  EXPECT_TRUE(has_key());
  EXPECT_EQ(secrets::get(state(), "provider:p"), "k1");
  ASSERT_TRUE(save(config("p", "P", "https://p.example/v1")).ok);  // absent
  EXPECT_TRUE(has_key());

  // An empty string is the request to remove the key. It must vanish from the credential store and
  // from the keyed list together.
  ASSERT_TRUE(save(config("p", "P", "https://p.example/v1"), json::Ordered("")).ok);
  EXPECT_FALSE(has_key());
  EXPECT_EQ(secrets::get(state(), "provider:p"), std::nullopt);
  EXPECT_EQ(setting("providers_keyed"), "[]");

  // A key of blanks is no key: the provider is not marked as keyed and nothing is stored.
  ASSERT_TRUE(save(config("p", "P", "https://p.example/v1"), json::Ordered("k2")).ok);
  // The blanks include a tab and a no-break space, so trimming covers more than ASCII blanks. k2
  // was saved just before, so that there is a key to remove.
  ASSERT_TRUE(save(config("p", "P", "https://p.example/v1"), json::Ordered(" \t\u00a0 ")).ok);
  EXPECT_FALSE(has_key());
  EXPECT_EQ(setting("providers_keyed"), "[]");
  // Removing the last key leaves an empty object in the item; the item itself is not deleted.
  EXPECT_EQ(fake_->item("secrets-v1"), "{}");
}

TEST_F(ProviderCommandsTest, UpdateKeepsThePlaceAndCleansTheHandTypedModels) {
  ASSERT_TRUE(save(config("a", "A", "https://a.example")).ok);
  ASSERT_TRUE(save(config("b", "B", "https://b.example")).ok);
  json::Ordered a2 = config("a", "Alpha", "https://a2.example/");
  // Of these four only m1 and m2 remain: names are trimmed, and those that are then empty are
  // dropped.
  a2["manual_models"] = json::Ordered::array({" m1 ", "", "  ", "m2"});
  a2["extra_headers"] = json::Ordered{{"X-Org", "7"}};
  ASSERT_TRUE(save(a2).ok);

  const json::Ordered listed = driver().ok("list_providers");
  ASSERT_EQ(listed.size(), 2u);
  // The updated provider is still first, under its new name. The extra headers come back as sent,
  // and the trailing slash of the address is gone.
  EXPECT_EQ(json::write(listed[0]),
            R"({"id":"a","name":"Alpha","preset":"openai","base_url":"https://a2.example","enabled":true,)"
            R"("extra_headers":{"X-Org":"7"},"manual_models":["m1","m2"],"has_key":false})");
  EXPECT_EQ(listed[1]["id"], "b");
  // The log tells "added" from "updated" by whether the id was already stored, and uses the new
  // name for an update.
  EXPECT_THAT(activity(), ElementsAre("info providers Provider A added", "info providers Provider B added",
                                      "info providers Provider Alpha updated"));

  json::Ordered empty = config("b", "B", "https://b.example");
  empty["manual_models"] = json::Ordered::array({" "});
  ASSERT_TRUE(save(empty).ok);
  // A list whose names are all blank is kept as an empty list, not left out.
  EXPECT_EQ(driver().ok("list_providers")[1]["manual_models"], json::Ordered::array());
}

TEST_F(ProviderCommandsTest, SaveForgetsTheCachedModelList) {
  ProviderConfig p;
  p.id = "a";
  p.base_url = "https://a.example";
  // Puts an old list in the cache, so that the save has something to forget.
  model_cache(state()).store(cache_key(p), model_cache(state()).now(), {ProviderModel::manual("old")});
  // The trailing slash is deliberate: the cached entry belongs to the cleaned address, so the save
  // must clean the address before it forgets the entry.
  ASSERT_TRUE(save(config("a", "A", "https://a.example/")).ok);
  // The cache key is the id and the base address joined by a bar, written out here to fix its
  // form.
  EXPECT_FALSE(model_cache(state()).contains("a|https://a.example"));
}

TEST_F(ProviderCommandsTest, CredentialStoreRefusalStopsTheSave) {
  fake_->put("secrets-v1", "not json");
  // Makes the store read the item again; without this it could go on with what it had already
  // loaded.
  secrets::store(state()).reset(fake_);
  const t::Answer a = save(config("p", "P", "https://p.example"), json::Ordered("k"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), secrets::kUnreadableRefusal);
  // Neither list was written, so a refused key leaves no provider behind that claims to have one.
  EXPECT_EQ(setting("providers"), "<none>");
  EXPECT_EQ(setting("providers_keyed"), "<none>");
  // The damaged item is left as found. Overwriting it would destroy whatever could still be
  // recovered from it.
  EXPECT_EQ(fake_->item("secrets-v1"), "not json");
}

TEST_F(ProviderCommandsTest, DeleteRemovesEveryEntryOfTheIdAndItsKey) {
  ASSERT_TRUE(save(config("a", "A", "https://a.example"), json::Ordered("ka")).ok);
  ASSERT_TRUE(save(config("b", "B", "https://b.example"), json::Ordered("kb")).ok);
  // A list holding the id twice (written by hand).
  json::Value twice = *state().settings_get("providers");
  twice.push_back(twice[0]);
  // The copy at index 2 gets another name, so the log line below shows which of the two entries
  // gave the name.
  twice[2]["name"] = "A again";
  ASSERT_TRUE(state().settings_set("providers", twice).ok());

  EXPECT_TRUE(driver().ok("delete_provider", R"({"id":"a"})").is_null());
  const json::Ordered listed = driver().ok("list_providers");
  // Both entries with the id a are gone. Deleting only the first would leave one listed without
  // its key.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "b");
  EXPECT_EQ(setting("providers_keyed"), R"(["b"])");
  EXPECT_EQ(secrets::get(state(), "provider:a"), std::nullopt);
  EXPECT_EQ(secrets::get(state(), "provider:b"), "kb");

  // Deleting an unknown id succeeds as well, and the log then shows the id, as there is no name.
  EXPECT_TRUE(driver().ok("delete_provider", R"({"id":"ghost"})").is_null());
  const auto entries = activity();
  // Guards the index below: with fewer than two entries the unsigned subtraction would wrap
  // around.
  ASSERT_GE(entries.size(), 2u);
  // The name comes from the first entry with the id, "A" and not "A again".
  EXPECT_EQ(entries[entries.size() - 2], "info providers Provider A removed (API key deleted from the keyring)");
  EXPECT_EQ(entries.back(), "info providers Provider ghost removed (API key deleted from the keyring)");
}

TEST_F(ProviderCommandsTest, DeleteRefusedByTheCredentialStoreLeavesTheProviderListed) {
  ASSERT_TRUE(save(config("a", "A", "https://a.example"), json::Ordered("ka")).ok);
  // Only writing fails here. The key has to be removed by a write to the shared item, so the
  // deletion stops at that step.
  fake_->fail({secrets::FakeBackend::Op::write, "", "The keyring is locked.", -1});
  const std::string error = driver().err("delete_provider", R"({"id":"a"})");
  EXPECT_FALSE(error.empty());
  // Provider and keyed mark both remain, so the user can try again once the keyring accepts
  // changes.
  EXPECT_EQ(driver().ok("list_providers").size(), 1u);
  EXPECT_EQ(setting("providers_keyed"), R"(["a"])");
}

TEST_F(ProviderCommandsTest, WithoutAKeyringServiceKeylessProvidersStillSaveAndDelete) {
  ASSERT_TRUE(save(config("k", "K", "https://k.example"), json::Ordered("kk")).ok);
  ASSERT_TRUE(save(config("n", "N", "https://n.example")).ok);
  secrets::store(state()).reset(fake_);  // a new process: nothing loaded yet
  // The error code "unavailable" marks a missing service, and the answer is then the text about
  // the missing keyring, not this raw message.
  fake_->fail({secrets::FakeBackend::Op::open, "", "The name org.freedesktop.secrets was not provided", -1,
               ErrorCode::unavailable});

  // Saving a key says what is missing, and nothing is changed.
  const t::Answer keyed = save(config("n", "N", "https://n.example"), json::Ordered("kn"));
  EXPECT_EQ(keyed.error(), secrets::kNoKeyringRefusal);
  // n is not marked as keyed, since its key was never stored.
  EXPECT_EQ(setting("providers_keyed"), R"(["k"])");
  // A provider without a key is saved (blank key) and deleted without the keyring.
  EXPECT_TRUE(save(config("n", "N2", "https://n.example"), json::Ordered("  ")).ok);
  // This works because n is not in the keyed list, so there is no key to remove and no reason to
  // open the keyring.
  EXPECT_TRUE(driver().ok("delete_provider", R"({"id":"n"})").is_null());
  // One with a key is not: its key would be left behind in the keyring.
  EXPECT_EQ(driver().err("delete_provider", R"({"id":"k"})"), secrets::kNoKeyringRefusal);
  const json::Ordered listed = driver().ok("list_providers");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "k");

  // Once a keyring runs, the store uses it without a restart.
  fake_->clear_faults();
  // No reset comes before this call: the earlier failure to open was not remembered.
  EXPECT_TRUE(driver().ok("delete_provider", R"({"id":"k"})").is_null());
  EXPECT_EQ(fake_->item("secrets-v1"), "{}");
}

// A damaged item refuses every change of a key, but a provider that never had one is saved and
// deleted without it.
TEST_F(ProviderCommandsTest, KeylessProvidersDeleteWhileTheSavedKeysAreUnreadable) {
  ASSERT_TRUE(save(config("n", "N", "https://n.example")).ok);
  fake_->put("secrets-v1", "not json");
  secrets::store(state()).reset(fake_);
  // Saving a key would mean rewriting the damaged item, so it is refused, and k is not added; the
  // empty list further down confirms that.
  EXPECT_EQ(save(config("k", "K", "https://k.example"), json::Ordered("kk")).error(), secrets::kUnreadableRefusal);
  EXPECT_TRUE(save(config("n", "N2", "https://n.example"), json::Ordered("")).ok);
  EXPECT_TRUE(driver().ok("delete_provider", R"({"id":"n"})").is_null());
  EXPECT_EQ(driver().ok("list_providers").size(), 0u);
  // Saving with an empty key and deleting both left the damaged item untouched.
  EXPECT_EQ(fake_->item("secrets-v1"), "not json");
}

TEST_F(ProviderCommandsTest, UnreadableListsCountAsEmpty) {
  // Neither setting has the expected form. The command answers with an empty list and does not
  // fail.
  ASSERT_TRUE(state().settings_set("providers", json::Value{{"not", "a list"}}).ok());
  ASSERT_TRUE(state().settings_set("providers_keyed", json::Value("a")).ok());
  EXPECT_EQ(json::write(driver().ok("list_providers")), "[]");
}

}  // namespace
}  // namespace mv::providers
