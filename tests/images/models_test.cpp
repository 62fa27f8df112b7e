// The image model list, the local servers' status lines and progress, over the HTTP stand-in.

#include "images/models.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "images/commands.hpp"
#include "support/app_test.hpp"
#include "support/fake_image_servers.hpp"
#include "support/fake_runtime_admin.hpp"
#include "support/standin.hpp"

namespace mv::images {
namespace {

namespace fi = mv::testing::images;
namespace t = mv::testing;

class ImageModelsTest : public t::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override { register_images_commands(table); }
  static std::string provider(const std::string& id, const std::string& preset, const std::string& base, bool enabled = true) {
    return R"({"id":")" + id + R"(","name":")" + id + R"( name","preset":")" + preset + R"(","base_url":")" + base +
           R"(","enabled":)" + (enabled ? "true" : "false") + "}";
  }
};

TEST_F(ImageModelsTest, LocalModelsFirstThenTheKeyedCloudProvidersModels) {
  EXPECT_EQ(json::write(driver().ok("image_models")), "[]");
  t::Standin s(t::script({t::sd_models("", {{"sd_xl_base_1.0.safetensors", "sd_xl_base_1.0"}, {"flux.safetensors", "flux"}})}));
  put_setting_text("providers", "[" + provider("down", "sdwebui", t::closed_address()) + "," + provider("oa", "openai", "x") + "," +
                                    provider("gem", "gemini", "x") + "," + provider("gem2", "gemini", "x") + "," +
                                    provider("off", "openai", "x", false) + "," + provider("draw", "sdwebui", s.base_url() + "//") + "]");
  put_setting_text("providers_keyed", R"(["oa","gem","off"])");
  const auto list = driver().ok("image_models");
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"draw::sd_xl_base_1.0.safetensors", "draw::flux.safetensors", "oa::gpt-image-2.5-flare",
                                           "oa::gpt-image-2.5-sunburst", "gem::gemini-3.1-flash-image", "gem::gemini-3-pro-image",
                                           "gem::gemini-2.5-flash-image"}));
  EXPECT_EQ(json::write(list[0]),
            R"({"id":"draw::sd_xl_base_1.0.safetensors","model":"sd_xl_base_1.0.safetensors","label":"sd_xl_base_1.0","provider_id":"draw",)"
            R"("provider_name":"draw name","supports_edit":true,"aspect_ratios":["1:1","2:3","3:2","3:4","4:3","4:5","5:4","9:16","16:9","21:9"],"local":true})");
  EXPECT_EQ(json::write(list[2]["aspect_ratios"]), R"(["1:1","3:2","2:3"])");
  EXPECT_EQ(list[4]["aspect_ratios"].size(), 10u);
  EXPECT_EQ(list[4]["local"], false);
}

TEST_F(ImageModelsTest, StatusLinesAndProgress) {
  EXPECT_EQ(json::write(driver().ok("local_image_status")), "[]");
  EXPECT_TRUE(driver().ok("local_image_progress", R"({"providerId":"draw"})").is_null());
  t::Standin s(t::script({t::sd_models("", {{"a", "a"}, {"b", "b"}})}));
  const std::string with_user = "http://ann:hunter22@127.0.0.1:" + std::to_string(s.port()) + "/";
  put_setting_text("providers", "[" + provider("draw", "sdwebui", with_user) + "," + provider("off", "sdwebui", s.base_url(), false) + "]");
  const auto status = driver().ok("local_image_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(json::write(status[0]), R"({"provider_id":"draw","provider_name":"draw name","base_url":"http://127.0.0.1:)" +
                                        std::to_string(s.port()) + R"(/","ok":true,"model_count":2,"error":null})");

  const struct {
    json::Ordered answer;
    std::string reply;
  } cases[] = {
      {json::Ordered{{"progress", 0.5}, {"eta_relative", 3.0}}, R"({"progress":0.5,"eta_secs":3.0})"},
      {json::Ordered{{"progress", 1.7}, {"eta_relative", 0}}, R"({"progress":1.0,"eta_secs":null})"},
      {json::Ordered{{"progress", 0.25}, {"eta_relative", -3}}, R"({"progress":0.25,"eta_secs":null})"},
      {json::Ordered{{"eta_relative", 3}}, "null"},
  };
  for (const auto& c : cases) {
    s.set_script(fi::script({fi::route("GET", "/sdapi/v1/progress", fi::json_reply(c.answer))}));
    // A disabled server can still be asked.
    EXPECT_EQ(json::write(driver().ok("local_image_progress", R"({"providerId":"off"})")), c.reply);
  }
  EXPECT_EQ(s.requests().back()["path"], "/sdapi/v1/progress?skip_current_image=true");
}

}  // namespace
}  // namespace mv::images
