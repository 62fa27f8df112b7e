// The combined model list through list_all_models: local models first, then each enabled
// provider's in stored order, fetched together; a failing source contributes nothing, but a refused
// or cut listing is told.

#include "providers/all_models.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "providers/commands.hpp"
#include "providers/model_lists.hpp"
#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "support/command_driver.hpp"
#include "support/fake_runtime_admin.hpp"
#include "support/standin.hpp"
#include "support/app_test.hpp"
#include "support/temp_home.hpp"

namespace mv::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace t = mv::testing;

class AllModelsTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override { register_provider_commands(table); }
  void SetUp() override {
    AppTest::SetUp();
    // The fake backend keeps the tests off the desktop's real keyring. The base set-up has to run
    // first, because state() is used from here on.
    state().parts.manage(std::make_shared<secrets::SecretStore>(std::make_shared<secrets::FakeBackend>()));
    // No local runtime unless a test starts one.
    ASSERT_TRUE(state().settings_set("endpoint", t::closed_address()).ok());
  }
  void TearDown() override {
    AppTest::TearDown();
  }

  // Writes the setting directly instead of going through save_provider, so entries reach the
  // listing exactly as given and in this order. The ASSERT leaves only this helper when it fails;
  // the calling test runs on.
  void providers(const std::vector<json::Ordered>& list) {
    json::Ordered a = json::Ordered::array();
    for (const auto& p : list) a.push_back(p);
    ASSERT_TRUE(state().settings_set("providers", json::to_sorted(a)).ok());
  }
  // The preset defaults to "custom", which is listed without a saved key; no test here stores one.
  static json::Ordered provider(const std::string& id, const std::string& base_url, bool enabled = true,
                                const std::string& preset = "custom") {
    json::Ordered c = json::Ordered::object();
    c["id"] = id;
    c["name"] = "Name " + id;
    c["preset"] = preset;
    c["base_url"] = base_url;
    c["enabled"] = enabled;
    return c;
  }

  // Runs the command anew on each call and keeps the order of the answer, so tests can check both
  // the order and what a repeated listing does.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& e : driver().ok("list_all_models")) out.push_back(e.at("id"));
    return out;
  }
};

TEST_F(AllModelsTest, NothingRunningAndNoProviders) {
  // The refused local endpoint gives an empty list here and not an error, unlike a refused
  // provider when nothing else can be listed.
  EXPECT_EQ(json::write(driver().ok("list_all_models")), "[]");
}

TEST_F(AllModelsTest, LocalFirstThenProvidersInStoredOrderWhoeverAnswersFirst) {
  t::Standin local(t::script({t::tags({t::tag("qwen3:8b", 1), t::tag("gemma3:4b", 2)})}));
  ASSERT_TRUE(state().settings_set("endpoint", local.base_url()).ok());
  // Both providers offer a model called m, and the first in stored order is held back by a second.
  // An order taken from arrival, or a merge by bare model name, would show up in the ids below.
  t::Standin cloud(t::script({
      t::provider_models_delayed("/a", t::model_ids({"m", "a-only"}), 1.0),
      t::provider_models("/b", t::model_ids({"m"})),
  }));
  providers({provider("a", cloud.url("/a")), provider("b", cloud.url("/b"))});

  EXPECT_THAT(listed_ids(), ElementsAre("qwen3:8b", "gemma3:4b", "a::a-only", "a::m", "b::m"));
  // A's reply was held back, so B's answer came first.
  const auto reqs = cloud.requests();
  // The requests were copied before the second listing below, so this counts one request per
  // provider for the first listing alone.
  ASSERT_EQ(reqs.size(), 2u);
  const json::Ordered v = driver().ok("list_all_models");
  // Comparing the written text fixes the key order too, and shows that unknown fields are present
  // as null and not left out.
  EXPECT_EQ(json::write(v[0]), R"({"id":"qwen3:8b","label":"qwen3:8b","source":"local","provider_id":null,)"
                               R"("provider_name":null,"tools_hint":null,"context_length":null,"price_in":null,)"
                               R"("price_out":null,"price_free":null,"output_text":null})");
  // Indexes 0 and 1 are local and 2 is a::a-only, so 3 is a::m and 4 is b::m. Labels drop the
  // prefix, which leaves provider_name to tell the two apart.
  EXPECT_EQ(v[3]["label"], "m");
  EXPECT_EQ(v[4]["label"], "m");
  EXPECT_EQ(v[4]["provider_name"], "Name b");
}

TEST_F(AllModelsTest, ASecondListingWithinTenMinutesSendsNoRequest) {
  t::Standin cloud(t::script({t::provider_models("/v1", t::model_ids({"x"}))}));
  providers({provider("p", cloud.url("/v1"))});
  EXPECT_THAT(listed_ids(), ElementsAre("p::x"));
  EXPECT_THAT(listed_ids(), ElementsAre("p::x"));
  // Two equal lists from one request: the second came from the cache.
  EXPECT_EQ(cloud.requests().size(), 1u);
}

// The listings run at the same time: three providers each held back for 2 s take about 2 s in
// all, not 6 s. The bound is generous: well under the sum, far above one delay.
TEST_F(AllModelsTest, DelayedProvidersDelayTheListByAboutOneDelay) {
  t::Standin cloud(t::script({
      t::provider_models_delayed("/a", t::model_ids({"a"}), 2.0),
      t::provider_models_delayed("/b", t::model_ids({"b"}), 2.0),
      t::provider_models_delayed("/c", t::model_ids({"c"}), 2.0),
  }));
  providers({provider("a", cloud.url("/a")), provider("b", cloud.url("/b")), provider("c", cloud.url("/c"))});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(listed_ids(), ElementsAre("a::a", "b::b", "c::c"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

TEST_F(AllModelsTest, DisabledProvidersAndImageServersContributeNothing) {
  t::Standin cloud(t::script({
      t::provider_models("/off", t::model_ids({"x"})),
      t::provider_models("/img", t::model_ids({"y"})),
      t::provider_models("/on", t::model_ids({"z"})),
  }));
  // Two different reasons to be left out: "off" is disabled, and "img" is enabled but has the
  // preset of an image server.
  providers({provider("off", cloud.url("/off"), false), provider("img", cloud.url("/img"), true, "sdwebui"),
             provider("on", cloud.url("/on"))});
  EXPECT_THAT(listed_ids(), ElementsAre("on::z"));
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(AllModelsTest, FailingProviderShowsOnlyItsHandTypedModels) {
  t::Standin cloud(t::script({t::provider_models("/ok", t::model_ids({"fine"}))}));
  json::Ordered down = provider("down", t::closed_address());
  down["manual_models"] = json::Ordered::array({"typed"});
  // "down" and "bare" fail in the same way; only the hand-typed model makes a difference. The two
  // entries expected below are down::typed and ok::fine.
  providers({down, provider("bare", t::closed_address()), provider("ok", cloud.url("/ok"))});
  const json::Ordered v = driver().ok("list_all_models");
  ASSERT_EQ(v.size(), 2u);
  // A hand-typed model counts as a cloud entry of its provider, with null for everything a listing
  // would have told.
  EXPECT_EQ(json::write(v[0]), R"({"id":"down::typed","label":"typed","source":"cloud","provider_id":"down",)"
                               R"("provider_name":"Name down","tools_hint":null,"context_length":null,)"
                               R"("price_in":null,"price_out":null,"price_free":null,"output_text":null})");
  EXPECT_EQ(v[1]["id"], "ok::fine");
}

TEST_F(AllModelsTest, PricesAndHintsOfCloudEntries) {
  json::Ordered body = json::parse(R"({"data":[
    {"id":"free-one","context_length":32768,"pricing":{"prompt":"0","completion":"0"},
     "supported_parameters":["tools"],"architecture":{"output_modalities":["text"]}},
    {"id":"paid","pricing":{"prompt":"0.000003","completion":"0.000015"},"supported_parameters":[]}
  ]})").value();
  t::Standin cloud(t::script({t::provider_models("/v1", body)}));
  providers({provider("or", cloud.url("/v1"))});
  const json::Ordered v = driver().ok("list_all_models");
  ASSERT_EQ(v.size(), 2u);
  // Both prices are zero, which makes price_free true; "tools" among the supported parameters and
  // "text" among the output modalities turn the two hints true.
  EXPECT_EQ(json::write(v[0]), R"({"id":"or::free-one","label":"free-one","source":"cloud","provider_id":"or",)"
                               R"("provider_name":"Name or","tools_hint":true,"context_length":32768,"price_in":0.0,)"
                               R"("price_out":0.0,"price_free":true,"output_text":true})");
  // The provider sends prices per token as strings and the list gives them per million tokens:
  // 0.000003 becomes 3.0 and 0.000015 becomes 15.0.
  EXPECT_EQ(v[1]["price_in"], 3.0);
  EXPECT_EQ(v[1]["price_out"], 15.0);
  // A priced model has null here, not false. An empty supported_parameters list, by contrast, is
  // an answer and gives a tools_hint of false.
  EXPECT_TRUE(v[1]["price_free"].is_null());
  EXPECT_EQ(v[1]["tools_hint"], false);
}

TEST_F(AllModelsTest, UnreadableProviderListLeavesTheLocalModels) {
  t::Standin local(t::script({t::tags({t::tag("phi4", 1)})}));
  ASSERT_TRUE(state().settings_set("endpoint", local.base_url()).ok());
  // The entry has an id and nothing else, which makes the provider list unreadable. That must not
  // cost the user the local models.
  ASSERT_TRUE(state().settings_set("providers", json::parse_sorted(R"([{"id":"a"}])").value()).ok());
  EXPECT_THAT(listed_ids(), ElementsAre("phi4"));
}

// A listing that was refused or cut is told: as the answer's error when nothing else could be
// listed, else once in the activity log beside the list.
TEST_F(AllModelsTest, RefusedAndCutListingsAreToldNotAnsweredAsEmpty) {
  // With the local endpoint closed as well, this provider is the only possible source, so its
  // error becomes the answer of the command.
  providers({provider("down", t::closed_address())});
  const auto refused = driver().call("list_all_models");
  ASSERT_FALSE(refused.ok);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("Could not connect to Name down ("));

  std::vector<std::string> many;
  // Starting at 100000 gives all names the same number of digits, so sorting them as text equals
  // sorting them by number.
  for (std::size_t i = 0; i < kModelsPerProvider + 5; ++i) many.push_back("m" + std::to_string(100000 + i));
  t::Standin cloud(t::script({t::provider_models("/big", t::model_ids(many))}));
  providers({provider("down", t::closed_address()), provider("big", cloud.url("/big"))});
  const auto warnings = [&] { return column("SELECT text FROM activity WHERE level = 'warn' ORDER BY id"); };
  // Warnings are counted from here, so any left by the refused call above do not disturb the
  // check.
  const auto before = warnings().size();
  EXPECT_EQ(listed_ids().size(), kModelsPerProvider);
  EXPECT_EQ(listed_ids().size(), kModelsPerProvider);  // from the cache, still cut
  auto told = warnings();
  // One warning for the refused provider and one for the cut list, although the list was asked for
  // twice.
  ASSERT_EQ(told.size(), before + 2);  // once each, not once per listing
  EXPECT_THAT(told[before], ::testing::StartsWith("Could not connect to Name down ("));
  // The limit plus 5 gives the 2005 in the message. It names the full count as well as the number
  // offered.
  EXPECT_EQ(told[before + 1], "Name big lists 2005 models; only the first 2000 are offered.");
}

}  // namespace
}  // namespace mv::providers
