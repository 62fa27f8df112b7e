// The generation command end to end: request checks, provider resolution, input images, a local
// image server stand-in, the store and the activity log, and cancel_image.

#include "images/generate.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "images/codec.hpp"
#include "images/commands.hpp"
#include "support/app_test.hpp"
#include "support/fake_image_servers.hpp"
#include "support/standin.hpp"

namespace mv::images {
namespace {

namespace fs = std::filesystem;
namespace fi = mv::testing::images;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using mv::testing::write_file;

std::string png_of(std::uint32_t w, std::uint32_t h) {
  return encode_png(RgbImage{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3, 60)}).value();
}

class GenerateTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_images_commands(t); }
  void providers(const std::string& base_url) {
    put_setting_text("providers", R"([{"id":"draw","name":"Draw Things","preset":"sdwebui","base_url":")" + base_url +
                                      R"(","enabled":true},{"id":"off","name":"Off","preset":"sdwebui","base_url":"x","enabled":false},)"
                                      R"({"id":"llama","name":"Llama","preset":"ollama","base_url":"x","enabled":true}])");
  }
  static std::string req(const std::string& members) {
    return R"({"req":{"provider_id":"draw","model":"default","prompt":"a red fox in snow","count":1)" + members + "}}";
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : activity_entries()) {
      if (e.source == "images") out.push_back(e.level + ": " + e.text);
    }
    return out;
  }
};

TEST_F(GenerateTest, RequestChecksComeFirstAndWriteNoEntry) {
  const std::string two_thousand(2000, 'x');
  std::string multi;
  for (int i = 0; i < 2000; ++i) multi += "\xC3\xA9";
  const struct {
    std::string members;
    std::string error;  // "" when the checks pass (the provider then does not exist)
  } cases[] = {
      {R"(,"prompt":"   ","count":9)", "Write a prompt first."},
      {R"(,"count":0)", "Count must be between 1 and 4."},
      {R"(,"count":5)", "Count must be between 1 and 4."},
      {R"(,"count":4)", ""},
      {R"(,"model":")" + std::string(201, 'm') + "\"", "Choose an image model."},
      {R"(,"model":")" + std::string(200, 'm') + "\"", ""},
      {R"(,"model":"a\tb")", "Choose an image model."},
      {R"(,"model":"a\u0085b")", "Choose an image model."},
      {R"(,"steps":0)", "Steps must be between 1 and 150."},
      {R"(,"steps":151)", "Steps must be between 1 and 150."},
      {R"(,"steps":150)", ""},
      {R"(,"seed":-2)", "Seed must be -1 (random) or a number up to 4294967295."},
      {R"(,"seed":4294967296)", "Seed must be -1 (random) or a number up to 4294967295."},
      {R"(,"seed":-1)", ""},
      {R"(,"seed":null)", ""},
      {R"(,"negative_prompt":")" + multi + "\"", ""},
      {R"(,"negative_prompt":")" + two_thousand + "x\"", "The negative prompt is too long."},
      {R"(,"aspect_ratio":"4:3:1")", "\"4:3:1\" is not a valid aspect ratio."},
      {R"(,"aspect_ratio":"")", "\"\" is not a valid aspect ratio."},
      {R"(,"aspect_ratio":"21:9")", ""},
  };
  for (const auto& c : cases) {
    // A member given again replaces the earlier one when the text is read.
    auto body = json::parse(req(c.members)).value();
    const std::string e = driver().err("generate_image", json::write(body));
    EXPECT_EQ(e, c.error.empty() ? "The provider \"draw\" no longer exists." : c.error) << c.members;
  }
  EXPECT_THAT(driver().err("generate_image", req(R"(,"count":-1)")), HasSubstr("req"));
  EXPECT_THAT(driver().err("generate_image", req(R"(,"count":2.5)")), HasSubstr("req"));
  EXPECT_TRUE(log_texts().empty());

  providers("http://127.0.0.1:1");
  EXPECT_EQ(driver().err("generate_image", R"({"req":{"provider_id":"off","model":"default","prompt":"p","count":1}})"),
            "Off is disabled. Enable it in Settings > Providers.");
  EXPECT_EQ(driver().err("generate_image", R"({"req":{"provider_id":"llama","model":"default","prompt":"p","count":1}})"),
            "Llama does not offer image generation here. Use a Gemini or OpenAI provider, or a local image server.");
  EXPECT_TRUE(log_texts().empty());
}

TEST_F(GenerateTest, ImagesAreStoredAndLoggedAndListed) {
  const std::string a = png_of(4, 4), b = png_of(5, 5);
  mv::testing::Standin s(fi::script({fi::route_replies("POST", "/sdapi/v1/txt2img", {fi::sd_images({a}), fi::sd_images({b})})}));
  providers(s.base_url() + "/");
  auto body = json::parse(req("")).value();
  body["req"]["count"] = 2;
  body["req"]["prompt"] = "  a red fox in snow ";
  auto list = driver().ok("generate_image", json::write(body));
  ASSERT_EQ(list.size(), 2u);
  for (const auto& r : list) {
    EXPECT_THAT(r["id"].get<std::string>(), MatchesRegex("[0-9]{8}-[0-9]{6}-[0-9a-f]{8}"));
    EXPECT_EQ(r["provider_id"], "local");
    EXPECT_EQ(r["provider_name"], "Draw Things");
    EXPECT_EQ(r["prompt"], "  a red fox in snow ");  // stored as given
    EXPECT_TRUE(r["aspect_ratio"].is_null());
    EXPECT_EQ(json::write(r["input_images"]), "[]");
    EXPECT_TRUE(fs::exists(r["path"].get<std::string>()));
  }
  EXPECT_EQ(list[0]["created_at"], list[1]["created_at"]);
  EXPECT_EQ(mv::testing::read_file(list[0]["path"].get<std::string>()), a);
  EXPECT_EQ(json::parse(s.requests()[0]["body"].get<std::string>()).value()["prompt"], "a red fox in snow");
  const auto log = log_texts();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "info: Generating image via Draw Things (default): a red fox in snow");
  EXPECT_THAT(log[1], MatchesRegex("info: 2 image\\(s\\) saved in [0-9]+\\.[0-9] s"));
  EXPECT_EQ(driver().ok("list_images").size(), 2u);
}

TEST_F(GenerateTest, ADroppedDataAddressIsSentAndOnlyItsTypeIsKept) {
  const std::string in = png_of(3, 3), out = png_of(4, 4);
  mv::testing::Standin s(fi::script({fi::sd_options(512, 512), fi::sd_img2img({out})}));
  providers(s.base_url());
  const std::string address = "data:image/png;base64," + mv::text::base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  auto body = json::parse(req("")).value();
  body["req"]["input_images"] = json::Ordered::array({address});
  auto list = driver().ok("generate_image", json::write(body));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::write(list[0]["input_images"]), R"(["data:image/png"])");
  const auto requests = s.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/sdapi/v1/img2img");
  const auto sent = json::parse(requests[1]["body"].get<std::string>()).value();
  ASSERT_EQ(sent["init_images"].size(), 1u);
  EXPECT_TRUE(decode_rgb(decode_base64_image(sent["init_images"][0].get<std::string>()).value()));
  EXPECT_EQ(json::write(driver().ok("list_images")[0]["input_images"]), R"(["data:image/png"])");
}

TEST_F(GenerateTest, InputImagesAreCheckedAndLoadedWithoutBlocking) {
  fs::create_directories(scratch());
  const fs::path dir = scratch();
  write_file(dir / "caps.JPG", "\xFF\xD8\xFFjpeg");
  write_file(dir / "jpeg.png", "\xFF\xD8\xFFjpeg");
  write_file(dir / "anim.gif", "GIF89a");
  write_file(dir / ".png", png_of(2, 2));
  write_file(dir / "exact.webp", std::string(kMaxInputImageBytes, 'w'));
  write_file(dir / "over.png", std::string(kMaxInputImageBytes + 1, 'p'));
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.png");
  EXPECT_EQ(load_input_image((dir / "caps.JPG").string()).value().mime, "image/jpeg");
  EXPECT_EQ(load_input_image((dir / "jpeg.png").string()).value().mime, "image/jpeg");
  EXPECT_EQ(load_input_image((dir / "exact.webp").string()).value().bytes.size(), kMaxInputImageBytes);
  for (const char* name : {"anim.gif", ".png"}) {
    EXPECT_EQ(load_input_image((dir / name).string()).error(), (dir / name).string() + " is not a PNG, JPEG or WebP image.");
  }
  EXPECT_EQ(load_input_image((dir / "over.png").string()).error(), (dir / "over.png").string() + " is larger than 20 MB.");
  EXPECT_EQ(load_input_image((dir / "missing.png").string()).error(),
            "Cannot read " + (dir / "missing.png").string() + ": No such file or directory (os error 2)");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(load_input_image((dir / "fifo.png").string()).error(), HasSubstr("Cannot read "));
  EXPECT_THAT(load_input_image((dir / "zero.png").string()).error(), HasSubstr("Cannot read "));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // Data addresses, as a browser gives dropped pictures: decoded, or refused with a sentence.
  const std::string png = png_of(2, 2);
  const std::string png64 = mv::text::base64_encode(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  auto dropped = load_input_image("data:image/png;base64," + png64);
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(dropped->bytes, png);
  EXPECT_EQ(dropped->mime, "image/png");
  EXPECT_EQ(dropped->name, "dropped.png");
  const std::string over(kMaxInputImageBytes + 1, 'w');
  const std::string big = mv::text::base64_encode(reinterpret_cast<const std::uint8_t*>(over.data()), over.size());
  struct Refused {
    std::string address;
    const char* text;
  };
  for (const Refused& r : std::vector<Refused>{
           {"data:image/gif;base64,R0lGODlh", "The dropped image is not a PNG, JPEG or WebP image."},
           {"data:image/png," + png64, "The dropped image is not a PNG, JPEG or WebP image."},
           {"data:image/png;base64", "The dropped image is not a PNG, JPEG or WebP image."},
           {"data:text/plain;base64,aGk=", "The dropped image is not a PNG, JPEG or WebP image."},
           {"data:image/jpeg;base64,***=", "The dropped image could not be read."},
           {"data:image/webp;base64," + big, "The dropped image is larger than 20 MB."},
       }) {
    EXPECT_EQ(load_input_image(r.address).error(), r.text) << r.address.substr(0, 40);
  }
  EXPECT_EQ(input_image_label("data:image/png;base64," + png64), "data:image/png");
  EXPECT_EQ(input_image_label("/home/me/a.png"), "/home/me/a.png");

  // Nine of them: the start entry says editing, then the failure entry.
  providers("http://127.0.0.1:1");
  json::Ordered nine = json::Ordered::array();
  for (int i = 0; i < 9; ++i) nine.push_back((dir / "jpeg.png").string());
  auto body = json::parse(req("")).value();
  body["req"]["input_images"] = nine;
  EXPECT_EQ(driver().err("generate_image", json::write(body)), "At most 8 input images are allowed.");
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"info: Editing image via Draw Things (default): a red fox in snow",
                                                   "warn: Image generation failed: At most 8 input images are allowed."}));
}

TEST_F(GenerateTest, ACancelInterruptsALocalServerAndRepliesCancelled) {
  mv::testing::Standin s(fi::script({fi::route("POST", "/sdapi/v1/txt2img", fi::hang_reply()), fi::sd_interrupt()}));
  providers(s.base_url());
  // A cancel while nothing waits is not remembered.
  EXPECT_TRUE(driver().ok("cancel_image").is_null());
  auto call = driver().start("generate_image", req(""));
  for (int i = 0; i < 250 && s.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(s.requests().size(), 1u);
  driver().ok("cancel_image");
  const auto a = call.wait(std::chrono::seconds(10));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "Cancelled.");
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["path"], "/sdapi/v1/interrupt");
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"info: Generating image via Draw Things (default): a red fox in snow",
                                                   "warn: Image generation failed: Cancelled."}));
  EXPECT_TRUE(list_images(state().data_dir, 10).empty());

  // The next request runs normally.
  s.set_script(fi::script({fi::sd_txt2img({png_of(2, 2)})}));
  EXPECT_EQ(driver().ok("generate_image", req("")).size(), 1u);
}

}  // namespace
}  // namespace mv::images
