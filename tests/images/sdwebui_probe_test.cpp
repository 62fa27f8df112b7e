// The local image server probe against the HTTP stand-in speaking the /sdapi/v1 endpoints.

#include "images/sdwebui_probe.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_runtime_admin.hpp"
#include "support/standin.hpp"

namespace mv::images {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace t = mv::testing;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = http::Client::create();
    ASSERT_TRUE(c.ok()) << c.error();
    client_.emplace(std::move(c).value());
  }
  static providers::ProviderConfig server(const std::string& base_url) {
    providers::ProviderConfig p;
    p.id = "draw";
    p.name = "Draw Things";
    p.preset = "sdwebui";
    p.base_url = base_url;
    p.enabled = true;
    return p;
  }
  std::vector<std::string> paths(const t::Standin& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests()) out.push_back(r.at("path"));
    return out;
  }
  std::optional<http::Client> client_;
};

TEST_F(ProbeTest, CheckpointsAreTheModels) {
  t::Standin s(t::script({t::sd_models("", {{"sd_xl_base_1.0.safetensors [31e35c80fc]", "sd_xl_base_1.0"},
                                            {"dreamshaper_8.safetensors", "dreamshaper_8"}})}));
  auto models = sdwebui_models(*client_, server(s.base_url() + "//"));
  ASSERT_TRUE(models.ok()) << models.error();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].model, "sd_xl_base_1.0.safetensors [31e35c80fc]");
  EXPECT_EQ((*models)[0].label, "sd_xl_base_1.0");

  const LocalImageStatus st = sdwebui_probe(*client_, server(s.base_url() + "//"));
  EXPECT_EQ(json::write(st.to_json()), R"({"provider_id":"draw","provider_name":"Draw Things","base_url":")" +
                                           s.base_url() + R"(//","ok":true,"model_count":2,"error":null})");
  EXPECT_THAT(paths(s), ElementsAre("/sdapi/v1/sd-models", "/sdapi/v1/sd-models"));
}

TEST_F(ProbeTest, ElementsWithOnlyOneNameStandForBoth) {
  json::Ordered body = json::parse(R"([{"title":"only-title"},{"model_name":"only-name"},{"hash":"x"},"text"])").value();
  t::Standin s(t::script({t::route("GET", "/sdapi/v1/sd-models", t::json_reply(body))}));
  auto models = sdwebui_models(*client_, server(s.base_url()));
  ASSERT_TRUE(models.ok()) << models.error();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].label, "only-title");
  EXPECT_EQ((*models)[1].model, "only-name");
}

TEST_F(ProbeTest, OptionsFallBackToTheLoadedModel) {
  struct Case {
    json::Ordered sd_models_reply;
    std::string options;
    std::string label;
  };
  const Case cases[] = {
      {t::text_reply("Not Found", 404), R"({"sd_model_checkpoint":"  flux1-schnell  "})", "Current model (flux1-schnell)"},
      {t::text_reply("Not Found", 404), R"({"model":3,"sd_model_checkpoint":"x"})", "Current model"},
      {t::json_reply(json::Ordered::array()), R"({"model":"Juggernaut XL"})", "Current model (Juggernaut XL)"},
      {t::text_reply("<html>", 200), R"({"model":"   "})", "Current model"},
      {t::text_reply("Not Found", 404), "not json", "Current model"},
  };
  t::Standin s;
  for (const auto& c : cases) {
    json::Ordered options = t::text_reply(c.options, 200);
    s.set_script(t::script({t::route("GET", "/sdapi/v1/sd-models", c.sd_models_reply),
                            t::route("GET", "/sdapi/v1/options", options)}));
    auto models = sdwebui_models(*client_, server(s.base_url()));
    ASSERT_TRUE(models.ok()) << models.error();
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ((*models)[0].model, "default");
    EXPECT_EQ((*models)[0].label, c.label) << c.options;
  }
}

TEST_F(ProbeTest, SomethingElseAnswering) {
  t::Standin s(t::script({t::sd_status("", "sd-models", 404), t::sd_status("", "options", 404)}));
  const LocalImageStatus st = sdwebui_probe(*client_, server(s.base_url() + "/"));
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.model_count, 0u);
  EXPECT_EQ(st.error, "Something answered at " + s.base_url() +
                          " (HTTP 404) but it doesn't look like an image server. Draw Things: turn on API Server with "
                          "protocol HTTP. Stable Diffusion WebUI: start it with --api.");
}

TEST_F(ProbeTest, ServerNotRunning) {
  const std::string base = t::closed_address();
  const LocalImageStatus st = sdwebui_probe(*client_, server(base));
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error, "Draw Things isn't running at " + base +
                          ". Draw Things: open Settings, turn on API Server and set its protocol to HTTP (port 7860). "
                          "Stable Diffusion WebUI, Forge or SD.Next: start it with the --api option. Then try again.");
}

TEST_F(ProbeTest, CredentialsInTheAddressGoAsBasicAuthorisationAndAreNeverShown) {
  t::Standin s(t::script({t::sd_models("", {{"a", "a"}})}));
  const std::string with_user = "http://artist:s3cret-pw@127.0.0.1:" + std::to_string(s.port());
  ASSERT_TRUE(sdwebui_models(*client_, server(with_user)).ok());
  std::string auth;
  const json::Ordered reqs = s.requests();
  for (const auto& h : reqs.at(0).at("headers")) {
    if (h.at(0).get<std::string>() == "Authorization") auth = h.at(1).get<std::string>();
  }
  EXPECT_EQ(auth, "Basic YXJ0aXN0OnMzY3JldC1wdw==");

  const std::string closed = t::closed_address();
  const std::string down = "http://artist:s3cret-pw@" + closed.substr(7);
  const LocalImageStatus st = sdwebui_probe(*client_, server(down));
  EXPECT_FALSE(st.ok);
  EXPECT_THAT(st.error.value_or(""), HasSubstr(closed));
  EXPECT_THAT(st.error.value_or(""), Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace mv::images
