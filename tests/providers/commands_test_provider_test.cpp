// test_provider and provider_models through the command table, against the HTTP stand-in.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/activity.hpp"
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
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace t = mv::testing;

class ProviderTestCommandTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override { register_provider_commands(table); }
  void SetUp() override {
    AppTest::SetUp();
    state().parts.manage(std::make_shared<secrets::SecretStore>(fake_));
  }
  void TearDown() override {
    AppTest::TearDown();
  }

  // Stores the providers as the "providers" setting.
  void providers(const std::vector<json::Ordered>& list) {
    json::Ordered a = json::Ordered::array();
    for (const auto& p : list) a.push_back(p);
    ASSERT_TRUE(state().settings_set("providers", json::to_sorted(a)).ok());
  }
  // The name differs from the id on purpose, so that messages show which of the two they use.
  static json::Ordered provider(const std::string& id, const std::string& preset, const std::string& base_url,
                                bool enabled = true) {
    json::Ordered c = json::Ordered::object();
    c["id"] = id;
    c["name"] = "Name of " + id;
    c["preset"] = preset;
    c["base_url"] = base_url;
    c["enabled"] = enabled;
    return c;
  }

  std::vector<std::string> activity() {
    auto rows = state().db.with([](app::Connection& c) { return app::activity_select(c, 100); });
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& e : *rows) out.push_back(e.level + " " + e.source + " " + e.text);
    }
    return out;
  }

  // Header names are case-insensitive in HTTP, so the recorded name is lowered before comparing.
  // `name` itself must be given in lowercase.
  static bool has_header(const json::Ordered& request, const std::string& name) {
    for (const auto& h : request.at("headers")) {
      std::string n = h.at(0);
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char can hold.
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == name) return true;
    }
    return false;
  }
  std::shared_ptr<secrets::FakeBackend> fake_ = std::make_shared<secrets::FakeBackend>();
};

TEST_F(ProviderTestCommandTest, KeylessCustomProviderSendsNoAuthorization) {
  t::Standin s(t::script({t::provider_models("/v1", t::model_ids({"qwen2.5-coder", "llama-3.1"}))}));
  providers({provider("lm", "custom", s.url("/v1"))});
  const json::Ordered r = driver().ok("test_provider", R"({"id":"lm"})");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["model_count"], 2);
  EXPECT_TRUE(r["latency_ms"].is_number_unsigned());
  EXPECT_TRUE(r["error"].is_null());
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The listing address is the base address with /models added, so the version part belongs to the
  // base address.
  EXPECT_EQ(reqs[0].at("path"), "/v1/models");
  EXPECT_FALSE(has_header(reqs[0], "authorization"));
  // The duration differs from run to run, hence a pattern and not a fixed text.
  EXPECT_THAT(activity(), ElementsAre(MatchesRegex("info providers Tested Name of lm: 2 models, [0-9]+ ms")));
}

TEST_F(ProviderTestCommandTest, AKeyedProviderSendsItsKey) {
  t::Standin s(t::script({t::provider_models("/v1", t::model_ids({"gpt-4o"}))}));
  providers({provider("oa", "openai", s.url("/v1"))});
  ASSERT_TRUE(secrets::set(state(), "provider:oa", "sk-abc-123").ok());
  EXPECT_EQ(driver().ok("test_provider", R"({"id":"oa"})")["ok"], true);
  bool bearer = false;
  const json::Ordered reqs = s.requests();
  // Searches the values of all headers, so the spelling of the header's name does not matter.
  for (const auto& h : reqs.at(0).at("headers")) bearer |= h.at(1).get<std::string>() == "Bearer sk-abc-123";
  EXPECT_TRUE(bearer);
}

TEST_F(ProviderTestCommandTest, ProviderWithoutAKeyIsNotAsked) {
  t::Standin s(t::script({t::provider_models("/v1", t::model_ids({"gpt-4o"}))}));
  providers({provider("oa", "openai", s.url("/v1"))});
  // The command itself succeeds and the failure is in its answer. The zero latency goes with the
  // fact that no request was made.
  EXPECT_EQ(json::write(driver().ok("test_provider", R"({"id":"oa"})")),
            R"({"ok":false,"model_count":0,"latency_ms":0,"error":"No API key saved for Name of oa."})");
  EXPECT_THAT(s.requests(), IsEmpty());
  EXPECT_THAT(activity(), IsEmpty());
}

TEST_F(ProviderTestCommandTest, FailingListingWithHandTypedModels) {
  const std::string down = t::closed_address();
  // A provider can be tested while it is disabled; the combined list would leave it out.
  json::Ordered p = provider("lm", "custom", down + "/v1", false);  // disabled, too
  p["manual_models"] = json::Ordered::array({"my-model", "other"});
  providers({p});

  const json::Ordered r = driver().ok("test_provider", R"({"id":"lm"})");
  EXPECT_EQ(r["ok"], false);
  // Hand-typed models do not count here: the number is what the provider itself listed.
  EXPECT_EQ(r["model_count"], 0);
  EXPECT_THAT(r["error"].get<std::string>(), StartsWith("Could not connect to Name of lm ("));
  EXPECT_THAT(activity(), ElementsAre("warn providers Tested Name of lm: failed (" + r["error"].get<std::string>() + ")"));

  // The same failure is hidden here, because the hand-typed names can stand in for the listing.
  // They keep their stored order.
  EXPECT_EQ(json::write(driver().ok("provider_models", R"({"id":"lm"})")), R"(["my-model","other"])");
}

TEST_F(ProviderTestCommandTest, ProviderModelsFailsWithTheListingError) {
  t::Standin s(t::script({t::provider_models("/v1", json::Ordered::object(), 404)}));
  providers({provider("lm", "custom", s.url("/v1"))});
  // With no hand-typed names to fall back on, the error is the answer. The brackets at its end
  // hold the body of the reply, here an empty object.
  EXPECT_EQ(driver().err("provider_models", R"({"id":"lm"})"),
            "Name of lm could not find that endpoint (HTTP 404). Check the model name and base URL. ({})");
}

TEST_F(ProviderTestCommandTest, ABaseAddressPasswordEchoedByTheProviderIsNotShown) {
  t::Standin s(t::script({}));
  // Cuts off the scheme and puts it back with the user and password in front of the host.
  const std::string with_password = "http://proxy:pr0xyPass@" + s.url("/v1").substr(std::string("http://").size());
  // The reply repeats the password twice, once in the bare pair and once inside the full address,
  // so hiding only the address would not be enough.
  const std::string echo = R"({"error":{"message":"bad login proxy:pr0xyPass for )" + with_password + R"("}})";
  s.set_script(t::script({t::route("GET", "/v1/models", t::text_reply(echo, 401))}));
  providers({provider("lm", "custom", with_password)});
  const json::Ordered r = driver().ok("test_provider", R"({"id":"lm"})");
  const std::string error = r["error"].get<std::string>();
  // The marker is checked as well as the missing password, to show that the reply's text was shown
  // with parts replaced, not simply dropped. The activity log must be clear of the password too.
  EXPECT_EQ(error.find("pr0xyPass"), std::string::npos) << error;
  EXPECT_NE(error.find("[redacted]"), std::string::npos) << error;
  for (const auto& line : activity()) EXPECT_EQ(line.find("pr0xyPass"), std::string::npos) << line;
}

TEST_F(ProviderTestCommandTest, AfterASuccessfulTestTheModelListComesFromTheCache) {
  t::Standin s(t::script({t::provider_models("/v1", t::model_ids({"b", "a"}))}));
  providers({provider("lm", "custom", s.url("/v1"), false)});
  EXPECT_EQ(driver().ok("test_provider", R"({"id":"lm"})")["ok"], true);
  EXPECT_EQ(json::write(driver().ok("provider_models", R"({"id":"lm"})")), R"(["a","b"])");
  // Still one request: the successful test filled the cache that provider_models then read.
  EXPECT_EQ(s.requests().size(), 1u);
  // A test always asks again.
  EXPECT_EQ(driver().ok("test_provider", R"({"id":"lm"})")["ok"], true);
  EXPECT_EQ(s.requests().size(), 2u);
}

TEST_F(ProviderTestCommandTest, UnknownProvider) {
  providers({provider("a", "custom", "http://127.0.0.1:9")});
  EXPECT_EQ(driver().err("test_provider", R"({"id":"b"})"), "That provider no longer exists.");
  // Ids are compared exactly, so "A" does not find "a".
  EXPECT_EQ(driver().err("provider_models", R"({"id":"A"})"), "That provider no longer exists.");
  // An unreadable provider list counts as empty, so the id that was found in no list gives the
  // same message as a deleted provider.
  ASSERT_TRUE(state().settings_set("providers", json::Value("broken")).ok());
  EXPECT_EQ(driver().err("test_provider", R"({"id":"a"})"), "That provider no longer exists.");
}

TEST_F(ProviderTestCommandTest, ImageServerIsProbed) {
  t::Standin s(t::script({t::sd_models("", {{"sd_xl_base_1.0.safetensors [31e35c80fc]", "sd_xl_base_1.0"},
                                            {"dreamshaper_8.safetensors", "dreamshaper_8"}})}));
  // The slash at the end checks that the address is joined properly: the path expected below has
  // no double slash.
  providers({provider("draw", "sdwebui", s.base_url() + "/")});
  const json::Ordered r = driver().ok("test_provider", R"({"id":"draw"})");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["model_count"], 2);
  EXPECT_TRUE(r["error"].is_null());
  // An image server is asked through its own path, not /models, and the log line speaks of image
  // models.
  EXPECT_EQ(s.requests().at(0).at("path"), "/sdapi/v1/sd-models");
  EXPECT_THAT(activity(), ElementsAre(MatchesRegex("info providers Tested Name of draw: 2 image models, [0-9]+ ms")));
}

TEST_F(ProviderTestCommandTest, ImageServerNotRunning) {
  const std::string base = t::closed_address();
  providers({provider("draw", "sdwebui", base)});
  const json::Ordered r = driver().ok("test_provider", R"({"id":"draw"})");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["model_count"], 0);
  // The message gives the address that was tried and how to start each kind of server, in place of
  // the plain connection error that other presets give.
  const std::string error = "Name of draw isn't running at " + base +
                            ". Draw Things: open Settings, turn on API Server and set its protocol to HTTP (port "
                            "7860). Stable Diffusion WebUI, Forge or SD.Next: start it with the --api option. Then "
                            "try again.";
  EXPECT_EQ(r["error"], error);
  // The log repeats the whole error, so the advice can still be read there later.
  EXPECT_THAT(activity(), ElementsAre("warn providers Tested Name of draw: failed (" + error + ")"));
}

}  // namespace
}  // namespace mv::providers
