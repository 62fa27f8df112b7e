// Resolving model ids against a real settings database and the secret store over the in-memory
// credential store.

#include <memory>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "providers/config.hpp"
#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "support/app_test.hpp"
#include "support/temp_home.hpp"

namespace mv::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Model ids go through resolve_model_provider and come back as a LocalTarget, a ResolvedProvider
// or an error whose full sentence is compared. Tests seed two separate places before resolving:
// the "providers" setting, which holds the list, and the "secrets-v1" item in fake_, which maps
// "provider:" plus the id to a key. SetUp puts a SecretStore over fake_ into the app state, so
// resolution finds what set_keys planted.
class ResolveTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    state().parts.manage(std::make_shared<secrets::SecretStore>(fake_));
  }
  void TearDown() override {
    AppTest::TearDown();
  }

  // A failed ASSERT leaves only this helper, not the calling test, so later failures may just
  // follow from a list that was never saved.
  void set_providers(const std::string& json_text) {
    auto v = json::parse_sorted(json_text);
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_TRUE(state().settings_set("providers", *v).ok());
  }
  // Writes to the backend past the SecretStore, so a test can plant a value such as an empty key
  // directly.
  void set_keys(const std::string& json_object) { fake_->put("secrets-v1", json_object); }

  Result<ModelTarget> resolve(const std::string& id) { return resolve_model_provider(state(), id); }

  std::shared_ptr<secrets::FakeBackend> fake_ = std::make_shared<secrets::FakeBackend>();
};

constexpr const char* kProviders = R"([
  {"id":"myprov","name":"My Provider","preset":"openai","base_url":"https://api.example.com/v1","enabled":true},
  {"id":"local","name":"Local Box","preset":"custom","base_url":"http://127.0.0.1:8080/v1","enabled":true},
  {"id":"off","name":"Off Images","preset":"sdwebui","base_url":"http://127.0.0.1:7860","enabled":false},
  {"id":"img","name":"Image Server","preset":"sdwebui","base_url":"http://127.0.0.1:7860","enabled":true},
  {"id":"router","name":"OpenRouter","preset":"openrouter","base_url":"https://openrouter.ai/api/v1","enabled":true,
   "extra_headers":{"x-title":"Mine"}}
])";

TEST_F(ResolveTest, BareIdsGoToTheLocalRuntimeAtItsEndpoint) {
  // An id names a provider only with text on both sides of "::". Here a side is empty or there is
  // no "::" at all, so the whole id goes local.
  for (const char* id : {"gpt-4o", "::gpt", "gpt::", "llama3.1:8b"}) {
    auto t = resolve(id);
    ASSERT_TRUE(t.ok()) << id << ": " << t.error();
    ASSERT_TRUE(std::holds_alternative<LocalTarget>(*t)) << id;
    EXPECT_EQ(std::get<LocalTarget>(*t).endpoint, "http://127.0.0.1:11434");
  }
  ASSERT_TRUE(state().settings_set("endpoint", json::Value(" http://gpu.lan:11434/ ")).ok());
  auto t = resolve("llama3");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(std::get<LocalTarget>(*t).endpoint, "http://gpu.lan:11434");

  // A value without a scheme is saved without complaint; the error comes only at resolution.
  ASSERT_TRUE(state().settings_set("endpoint", json::Value("gpu.lan:11434")).ok());
  auto bad = resolve("llama3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid Ollama endpoint \"gpu.lan:11434\": it must start with http:// or https://");
}

TEST_F(ResolveTest, KeyedEnabledProviderResolvesWithModelKeyAndHeaders) {
  set_providers(kProviders);
  set_keys(R"({"provider:myprov":"sk-abc123","provider:router":"sk-or-1"})");

  auto t = resolve("myprov::gpt-4o");
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(std::holds_alternative<ResolvedProvider>(*t));
  const auto& p = std::get<ResolvedProvider>(*t);
  EXPECT_EQ(p.name, "My Provider");
  EXPECT_EQ(p.base_url, "https://api.example.com/v1");
  EXPECT_EQ(p.model, "gpt-4o");
  EXPECT_EQ(p.api_key, std::optional<std::string>("sk-abc123"));

  // The split is at the first "::", so the model name may hold the separator itself.
  auto nested = resolve("router::meta::llama");
  ASSERT_TRUE(nested.ok()) << nested.error();
  const auto& r = std::get<ResolvedProvider>(*nested);
  EXPECT_EQ(r.model, "meta::llama");
  EXPECT_THAT(r.headers, ElementsAre(Pair("x-title", "Mine")));
}

TEST_F(ResolveTest, Refusals) {
  set_providers(kProviders);
  set_keys(R"({"provider:myprov":""})");
  // Ids match case-sensitively, so "MyProv" misses "myprov". The rows also fix the order of the
  // checks: "off" is an image server too but is reported as disabled, and "img" has no key but is
  // reported as image-only.
  const std::pair<const char*, const char*> cases[] = {
      {"MyProv::gpt-4o", "The provider \"MyProv\" no longer exists. Pick another model."},
      {"gone::m", "The provider \"gone\" no longer exists. Pick another model."},
      {"off::sd15", "Off Images is disabled. Enable it in Settings > Providers."},
      {"img::sd15", "Image Server only makes images (Image Studio). Pick a chat model."},
      // An empty saved key counts as none.
      {"myprov::gpt-4o", "No API key saved for My Provider. Add one in Settings > Cloud providers."},
      {"router::m", "No API key saved for OpenRouter. Add one in Settings > Cloud providers."},
  };
  for (const auto& [id, message] : cases) {
    auto t = resolve(id);
    ASSERT_FALSE(t.ok()) << id;
    EXPECT_EQ(t.error(), message);
  }
}

TEST_F(ResolveTest, CustomProviderWithoutKeyResolvesWithNoKey) {
  set_providers(kProviders);
  // No key is planted. The custom preset passes without one, while "router" in the refusals above
  // does not.
  auto t = resolve("local::qwen");
  ASSERT_TRUE(t.ok()) << t.error();
  const auto& p = std::get<ResolvedProvider>(*t);
  EXPECT_FALSE(p.api_key.has_value());
  EXPECT_TRUE(request_headers(p).empty());
}

TEST_F(ResolveTest, AFailingSecretStoreReadsAsNoKey) {
  set_providers(kProviders);
  set_keys(R"({"provider:myprov":"sk-abc123"})");
  // The key is in the backend, but reading it fails, and the caller gets the same sentence as for
  // a missing key, without the keyring's own text.
  fake_->fail({secrets::FakeBackend::Op::read, "", "the keyring is locked"});
  auto t = resolve("myprov::gpt-4o");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "No API key saved for My Provider. Add one in Settings > Cloud providers.");
}

TEST_F(ResolveTest, AnUnreadableOrMissingListMakesEveryProviderUnknown) {
  set_keys(R"({"provider:myprov":"sk-abc123"})");
  auto missing = resolve("myprov::gpt-4o");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The provider \"myprov\" no longer exists. Pick another model.");

  // "other" has no "enabled" field, and that one entry makes the whole list unreadable, so the
  // complete "myprov" is unknown as well.
  set_providers(R"([
    {"id":"myprov","name":"My Provider","preset":"openai","base_url":"https://api.example.com/v1","enabled":true},
    {"id":"other","name":"Other","preset":"openai","base_url":"https://other.example.com/v1"}
  ])");
  auto t = resolve("myprov::gpt-4o");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "The provider \"myprov\" no longer exists. Pick another model.");
}

TEST_F(ResolveTest, AHeaderWithALineBreakIsRefusedAtResolution) {
  // The raw string passes the backslashes on to the JSON parser, which turns them into a real CR
  // and LF. Sent as it is, the value would start a second header line, X-Injected.
  set_providers(R"([{"id":"myprov","name":"My Provider","preset":"openai","base_url":"https://api.example.com/v1",
    "enabled":true,"extra_headers":{"X-Org":"acme\r\nX-Injected: 1"}}])");
  set_keys(R"({"provider:myprov":"sk-abc123"})");
  auto t = resolve("myprov::gpt-4o");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(),
            "The extra header \"X-Org\" of My Provider holds a line break or a NUL character in its value. Fix it in "
            "Settings > Providers.");
}

}  // namespace
}  // namespace mv::providers
