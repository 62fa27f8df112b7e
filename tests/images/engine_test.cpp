// The image engine: its sizes, seeds and texts, and its requests against the HTTP stand-in
// speaking the local /sdapi/v1, OpenAI-style and Gemini wire formats.

#include "images/engine.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "images/codec.hpp"
#include "images/store.hpp"
#include "support/fake_image_servers.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace mv::images {
namespace {

namespace fs = std::filesystem;
namespace fi = mv::testing::images;
using ::testing::HasSubstr;
using ::testing::Not;

std::string png_of(std::uint32_t w, std::uint32_t h, std::uint8_t v = 120) {
  return encode_png(RgbImage{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3, v)}).value();
}

TEST(ImageSizes, LocalSidesForEveryRatioAndBase) {
  const char* ratios[] = {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"};
  const struct {
    double base;
    std::vector<std::pair<int, int>> sizes;
  } bases[] = {
      {1024, {{1024, 1024}, {832, 1280}, {1280, 832}, {896, 1152}, {1152, 896}, {896, 1152}, {1152, 896}, {768, 1344}, {1344, 768}, {1536, 640}}},
      {512, {{512, 512}, {448, 640}, {640, 448}, {448, 576}, {576, 448}, {448, 576}, {576, 448}, {384, 704}, {704, 384}, {768, 320}}},
      {768, {{768, 768}, {640, 960}, {960, 640}, {640, 896}, {896, 640}, {704, 832}, {832, 704}, {576, 1024}, {1024, 576}, {1152, 512}}},
  };
  for (const auto& b : bases) {
    for (std::size_t i = 0; i < std::size(ratios); ++i) {
      const auto s = local_size(b.base, parse_ratio(ratios[i]).value());
      EXPECT_EQ(int(s.width), b.sizes[i].first) << b.base << " " << ratios[i];
      EXPECT_EQ(int(s.height), b.sizes[i].second) << b.base << " " << ratios[i];
    }
  }
  const auto wide = local_size(2048, 21.0 / 9.0);
  EXPECT_EQ(wide.width, 2048u);
  EXPECT_EQ(wide.height, 1344u);
}

TEST(ImageSizes, ModelMarkersOpenAiSizesSeedsAndRatios) {
  EXPECT_EQ(base_side_for_model("sdxl-turbo"), 1024u);
  EXPECT_EQ(base_side_for_model("SD_v1-5-pruned"), 512u);
  EXPECT_EQ(base_side_for_model("default"), 768u);
  EXPECT_EQ(base_side_for_model("flux1-dev"), 1024u);

  EXPECT_EQ(openai_size(std::string("1:1")), "1024x1024");
  EXPECT_EQ(openai_size(std::string("3:2")), "1536x1024");
  EXPECT_EQ(openai_size(std::string("2:3")), "1024x1536");
  EXPECT_EQ(openai_size(std::string("0:0")), "auto");
  EXPECT_EQ(openai_size(std::nullopt), "auto");

  EXPECT_EQ(local_seed(4294967295LL, 0), 4294967295LL);
  EXPECT_EQ(local_seed(4294967295LL, 1), 0);
  EXPECT_EQ(local_seed(-1, 3), -1);
  EXPECT_EQ(local_seed(std::nullopt, 0), -1);
  EXPECT_EQ(local_seed(7, 2), 9);

  EXPECT_FALSE(parse_ratio("0:0"));
  EXPECT_FALSE(parse_ratio("16"));
  EXPECT_FALSE(parse_ratio("a:1"));
  EXPECT_DOUBLE_EQ(parse_ratio("1.5:1").value(), 1.5);
  for (const char* ok : {"16:9", "1:1", "05:7", "0:0"}) EXPECT_TRUE(valid_aspect_ratio(ok)) << ok;
  for (const char* bad : {"16:9:1", "100:1", ":9", "1.5:1", " 1:1", ""}) EXPECT_FALSE(valid_aspect_ratio(bad)) << bad;
}

TEST(ImageBase64, CanonicalPaddingOnly) {
  EXPECT_EQ(decode_base64_image("  aGk=\n").value(), "hi");
  EXPECT_EQ(decode_base64_image("aGVsbG8=").value(), "hello");
  for (const char* bad : {"aGk", "aGl=", "a=Gk", "aGk==", "aG!k", "===="}) {
    auto r = decode_base64_image(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), kUndecodableImageText);
  }
  // Twelve bytes of RIFF....WEBP is not WebP.
  EXPECT_EQ(image_mime(std::string("RIFF\0\0\0\0WEBP", 12), "image/gif"), "image/gif");
  EXPECT_EQ(image_mime(std::string("RIFF\0\0\0\0WEBPV", 13), "image/gif"), "image/webp");
  EXPECT_EQ(image_mime("\xFF\xD8\xFFrest", "image/png"), "image/jpeg");
  EXPECT_EQ(image_mime("plain", "text"), "image/png");
}

TEST(ImageReplies, GeminiRepliesBecomeImagesOrTheirTexts) {
  const std::string png = png_of(2, 2);
  const std::string data = fi::b64(png);
  auto parse = [](const std::string& t) { return json::parse(t).value(); };
  const struct {
    const char* what;
    std::string reply;
    std::string error;  // "" when images come back
    std::string text;
  } cases[] = {
      {"a thought only", R"({"candidates":[{"content":{"parts":[{"thought":true,"inlineData":{"data":")" + data + R"("}}]}}]})",
       "G returned no image.", ""},
      {"text around an image", R"({"candidates":[{"content":{"parts":[{"text":"  a fox  "},{"inline_data":{"mime_type":"image/png","data":")" + data + R"("}}]}}]})",
       "", "a fox"},
      {"safety with two texts",
       R"({"candidates":[{"finishReason":"IMAGE_SAFETY","content":{"parts":[{"text":"one"},{"text":"two"}]}}]})",
       "G stopped for safety reasons (IMAGE_SAFETY). Try rephrasing the prompt. The model said: \"one\ntwo\"", ""},
      {"blocked prompt", R"({"promptFeedback":{"blockReason":"SAFETY"}})",
       "G blocked this prompt (SAFETY). Try rephrasing it or removing the input image.", ""},
      {"block reason beside a candidate", R"({"promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"content":{"parts":[{"inlineData":{"data":")" + data + R"("}}]}}]})",
       "", ""},
      {"recitation", R"({"candidates":[{"finishReason":"RECITATION"}]})",
       "G stopped because the result resembled existing material (RECITATION). Try a different prompt.", ""},
      {"another reason", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "G returned no image (finish reason MAX_TOKENS).", ""},
      {"bad data", R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"!!"}}]}}]})", kUndecodableImageText, ""},
  };
  for (const auto& c : cases) {
    auto r = read_gemini_reply(parse(c.reply), "G");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      ASSERT_EQ(r->images.size(), 1u) << c.what;
      EXPECT_EQ(r->images[0].bytes, png);
      EXPECT_EQ(r->images[0].mime, "image/png");
      EXPECT_EQ(r->text.value_or(""), c.text) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // A data URL from a local server, and an OpenAI reply with URLs only.
  auto local = read_local_reply(parse(R"({"images":["data:image/png;base64,)" + data + R"("]})"), "L");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->at(0).bytes, png);
  EXPECT_EQ(read_local_reply(parse(R"({"images":[]})"), "L").error(), "L returned no image.");
  EXPECT_TRUE(read_openai_reply(parse(R"({"data":[{"url":"https://x"}]})")).value().empty());
}

class EngineTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    client.emplace(http::Client::create().value());
  }
  ResolvedImageProvider local(const mv::testing::Standin& s, const std::string& userinfo = "") {
    ResolvedImageProvider p;
    p.base_url = userinfo.empty() ? s.base_url() : "http://" + userinfo + "@127.0.0.1:" + std::to_string(s.port());
    p.id = "draw";
    p.name = "Draw Things";
    p.kind = ImageProviderKind::sdwebui;
    return p;
  }
  ResolvedImageProvider cloud(const mv::testing::Standin& s, ImageProviderKind kind) {
    ResolvedImageProvider p;
    p.base_url = s.base_url();
    p.api_key = "sk-secretkey-abcdefghijklmnop";
    p.id = "cloud";
    p.name = kind == ImageProviderKind::gemini ? "My Gemini" : "OpenAI";
    p.kind = kind;
    return p;
  }
  static std::vector<json::Ordered> bodies(const mv::testing::Standin& s, const std::string& path) {
    std::vector<json::Ordered> out;
    for (const auto& r : s.requests()) {
      if (r["path"].get<std::string>().rfind(path, 0) == 0) out.push_back(json::parse(r["body"].get<std::string>()).value());
    }
    return out;
  }
  static std::string header(const json::Ordered& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
      if (text::iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
    }
    return "";
  }
  std::optional<http::Client> client;
  CancelToken never;
};

TEST_F(EngineTest, LocalRunsSendSeedsSizesAndStopAtTheFirstFailure) {
  const std::string a = png_of(8, 8, 10), b = png_of(8, 8, 20);
  mv::testing::Standin s(fi::script({fi::route_replies("POST", "/sdapi/v1/txt2img",
                                                       {fi::sd_images({a}), fi::sd_images({b}),
                                                        fi::json_reply(json::Ordered{{"detail", "Boom"}}, 500)}),
                                     fi::sd_options(1024, 1024)}));
  GenerateArgs args;
  args.model = "default";
  args.prompt = "a fox";
  args.count = 4;
  args.options.seed = 4294967295LL;
  args.options.negative_prompt = "  blur  ";
  args.options.steps = 20;
  args.aspect_ratio = "2:3";
  auto out = generate(*client, local(s), args, never);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->images.size(), 2u);
  EXPECT_EQ(out->images[0].bytes, a);
  EXPECT_EQ(out->images[1].bytes, b);
  const auto sent = bodies(s, "/sdapi/v1/txt2img");
  ASSERT_EQ(sent.size(), 3u);  // the fourth is never sent
  EXPECT_EQ(json::write(sent[0]),
            R"({"prompt":"a fox","n_iter":1,"batch_size":1,"seed":4294967295,"negative_prompt":"blur","width":832,"height":1280,"steps":20})");
  EXPECT_EQ(sent[1]["seed"], 0);

  // No ratio and no input: no options request, no size; a checkpoint override for a named model.
  s.set_script(fi::script({fi::sd_txt2img({a})}));
  s.clear_requests();
  args = GenerateArgs{};
  args.model = "sd_xl_base";
  args.prompt = "p";
  ASSERT_TRUE(generate(*client, local(s), args, never).ok());
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::write(json::parse(reqs[0]["body"].get<std::string>()).value()),
            R"({"prompt":"p","n_iter":1,"batch_size":1,"seed":-1,"override_settings":{"sd_model_checkpoint":"sd_xl_base"}})");

  // The first request failing is the result.
  s.set_script(fi::script({fi::route("POST", "/sdapi/v1/txt2img",
                                     fi::json_reply(json::Ordered{{"detail", ""}, {"error", "RuntimeError"}, {"errors", "CUDA out of memory."}}, 500))}));
  s.clear_requests();
  args.count = 3;
  auto oom = generate(*client, local(s), args, never);
  ASSERT_FALSE(oom.ok());
  EXPECT_EQ(oom.error(), "Draw Things ran out of memory: CUDA out of memory.. Try a smaller aspect ratio or a lighter model.");
  EXPECT_EQ(s.requests().size(), 1u);
}

TEST_F(EngineTest, LocalTextsAndCredentials) {
  mv::testing::Standin s(fi::script({}));
  const struct {
    json::Ordered reply;
    std::string text;
  } cases[] = {
      {fi::json_reply(json::Ordered{{"detail", json::Ordered::array({json::Ordered{{"msg", "field required"}}})}}, 422),
       "Draw Things rejected the request: field required"},
      {fi::json_reply(json::Ordered{{"detail", "Not Found"}}, 404),
       "Draw Things is running but has no image API at this address (HTTP 404). Check the base URL; Stable Diffusion WebUI needs "
       "the --api option, Draw Things needs API Server set to HTTP."},
      {fi::json_reply(json::Ordered{{"error", "queue full"}}, 429), "Draw Things answered HTTP 429: queue full"},
      {fi::json_reply(json::Ordered{{"detail", "bad"}}, 503), "Draw Things hit an error while drawing (HTTP 503): bad"},
  };
  GenerateArgs args;
  args.model = "default";
  args.prompt = "p";
  for (const auto& c : cases) {
    s.set_script(fi::script({fi::route("POST", "/sdapi/v1/txt2img", c.reply)}));
    auto r = generate(*client, local(s), args, never);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  // User and password in the base URL go as Basic authorisation and never into a text.
  s.set_script(fi::script({fi::sd_txt2img({png_of(2, 2)})}));
  s.clear_requests();
  ASSERT_TRUE(generate(*client, local(s, "ann:p%40ss"), args, never).ok());
  EXPECT_EQ(header(s.requests()[0], "authorization"), "Basic " + fi::b64("ann:p@ss"));
  ResolvedImageProvider gone = local(s, "ann:hunter22");
  gone.base_url = "http://ann:hunter22@127.0.0.1:1";
  auto refused = generate(*client, gone, args, never);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("Draw Things isn't running at http://127.0.0.1:1."));
  EXPECT_THAT(refused.error(), Not(HasSubstr("hunter22")));
}

TEST_F(EngineTest, LocalEditPreparesAnExactRgbPngOfTheChosenSize) {
  mv::testing::Standin s(fi::script({fi::sd_img2img({png_of(4, 4)}), fi::sd_options(1024, 1024)}));
  GenerateArgs args;
  args.model = "default";
  args.prompt = "p";
  args.aspect_ratio = "0:0";  // does not parse: the image's own ratio (2:3) is used
  args.input_images.push_back(InputImage{"image/png", png_of(200, 300), "in.png"});
  ASSERT_TRUE(generate(*client, local(s), args, never).ok());
  const auto sent = bodies(s, "/sdapi/v1/img2img");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["width"], 832);
  EXPECT_EQ(sent[0]["height"], 1280);
  auto init = decode_base64_image(sent[0]["init_images"][0].get<std::string>());
  ASSERT_TRUE(init.ok());
  auto im = decode_rgb(*init);
  ASSERT_TRUE(im.ok());
  EXPECT_EQ(im->width, 832u);
  EXPECT_EQ(im->height, 1280u);
  EXPECT_EQ(im->pixels[0], 120);

  args.input_images.push_back(args.input_images[0]);
  EXPECT_EQ(generate(*client, local(s), args, never).error(), "Local models edit one image at a time. Remove the extra input images.");
  args.input_images = {InputImage{"image/png", "not an image", "x.png"}};
  EXPECT_EQ(generate(*client, local(s), args, never).error(), kUnreadableInputText);
}

TEST_F(EngineTest, GeminiRequestsRunTogetherAndJoinInOrder) {
  const std::string a = png_of(2, 2, 1), b = png_of(2, 2, 2);
  // Each reply waits, so three in flight at once take about one delay, not three.
  mv::testing::Standin s(fi::script({fi::route_replies(
      "POST", "/models/gemini-2.5-flash-image:generateContent",
      {fi::delayed(fi::json_reply(json::Ordered{{"error", json::Ordered{{"message", "quota"}}}}, 400), 0.6),
       fi::delayed(fi::gemini_reply({"first"}, {a}), 0.6), fi::delayed(fi::gemini_reply({"second"}, {b}), 0.6)})}));
  GenerateArgs args;
  args.model = "gemini-2.5-flash-image";
  args.prompt = "p";
  args.count = 3;
  args.aspect_ratio = "0:0";
  args.input_images.push_back(InputImage{"image/png", png_of(2, 2), "in.png"});
  auto out = generate(*client, cloud(s, ImageProviderKind::gemini), args, never);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->images.size(), 2u);
  // Requests are answered in arrival order; whichever got the failure, the two images come back
  // and the first text in request order is kept.
  EXPECT_TRUE(out->text_reply == "first" || out->text_reply == "second");
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::set<int> ports;
  for (const auto& r : reqs) {
    ports.insert(r["client_port"].get<int>());
    EXPECT_EQ(header(r, "x-goog-api-key"), "sk-secretkey-abcdefghijklmnop");
    EXPECT_EQ(header(r, "authorization"), "");
  }
  EXPECT_EQ(ports.size(), 3u) << "three requests in flight at once use three connections";
  const auto body = json::parse(reqs[0]["body"].get<std::string>()).value();
  EXPECT_EQ(body["generationConfig"]["imageConfig"]["aspectRatio"], "0:0");
  EXPECT_EQ(body["contents"][0]["parts"][1]["inlineData"]["data"], fi::b64(png_of(2, 2)));

  // All failing: the first failure's text, with no key in it.
  s.set_script(fi::script({fi::route("POST", "/models/gemini-2.5-flash-image:generateContent",
                                     fi::json_reply(json::Ordered{{"error", json::Ordered{{"message", "API key not valid: sk-secretkey-abcdefghijklmnop"}}}}, 400))}));
  auto bad = generate(*client, cloud(s, ImageProviderKind::gemini), args, never);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "My Gemini rejected the API key (HTTP 400). Check it in Settings > Providers.");
}

TEST_F(EngineTest, OpenAiGenerationAndAMultipartEditThatPythonsEmailReads) {
  const std::string a = png_of(3, 3);
  mv::testing::Standin s(fi::script({fi::route("POST", "/images/generations", fi::openai_images({a, a})),
                                     fi::route("POST", "/images/edits", fi::openai_images({a}))}));
  GenerateArgs args;
  args.model = "gpt-image-1";
  args.prompt = "a fox";
  args.count = 2;
  args.aspect_ratio = "3:2";
  auto out = generate(*client, cloud(s, ImageProviderKind::openai), args, never);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->images.size(), 2u);
  EXPECT_EQ(json::write(bodies(s, "/images/generations")[0]),
            R"({"model":"gpt-image-1","prompt":"a fox","n":2,"size":"1536x1024","output_format":"png"})");
  EXPECT_EQ(header(s.requests()[0], "authorization"), "Bearer sk-secretkey-abcdefghijklmnop");

  args.input_images = {InputImage{"image/png", a, "fox \"one\".png"}, InputImage{"image/jpeg", "\xFF\xD8\xFFjpeg", "b.jpg"}};
  ASSERT_TRUE(generate(*client, cloud(s, ImageProviderKind::openai), args, never).ok());
  json::Ordered edit;
  for (const auto& r : s.requests()) {
    if (r["path"] == "/images/edits") edit = r;
  }
  ASSERT_FALSE(edit.is_null());
  fs::create_directories(scratch());
  mv::testing::write_file(scratch() / "body.bin", decode_base64_image(edit["body_base64"].get<std::string>()).value());
  mv::testing::write_file(scratch() / "read.py",
                          "import email, sys\n"
                          "raw = b'Content-Type: ' + sys.argv[1].encode() + b'\\r\\n\\r\\n' + open(sys.argv[2], 'rb').read()\n"
                          "m = email.message_from_bytes(raw)\n"
                          "for p in m.get_payload():\n"
                          "    d = p.get_payload(decode=True)\n"
                          "    print(p.get_param('name', header='content-disposition'), p.get_filename(), p.get_content_type(), len(d), d[:12])\n");
  const std::string cmd = "python3 '" + (scratch() / "read.py").string() + "' '" + header(edit, "content-type") + "' '" +
                          (scratch() / "body.bin").string() + "' > '" + (scratch() / "out.txt").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << mv::testing::read_file(scratch() / "out.txt");
  EXPECT_EQ(mv::testing::read_file(scratch() / "out.txt"),
            "model None text/plain 11 b'gpt-image-1'\n"
            "prompt None text/plain 5 b'a fox'\n"
            "n None text/plain 1 b'2'\n"
            "size None text/plain 9 b'1536x1024'\n"
            "image[] fox %22one%22.png image/png " + std::to_string(a.size()) + " b'\\x89PNG\\r\\n\\x1a\\n\\x00\\x00\\x00\\r'\n"
            "image[] b.jpg image/jpeg 7 b'\\xff\\xd8\\xffjpeg'\n");

  // Texts of failed cloud requests.
  const struct {
    json::Ordered reply;
    std::string text;
  } cases[] = {
      {fi::json_reply(json::Ordered{{"error", json::Ordered{{"message", "Incorrect API key provided"}}}}, 401),
       "OpenAI rejected the API key (HTTP 401). Check it in Settings > Providers."},
      {fi::json_reply(json::Ordered{{"error", json::Ordered{{"message", "rejected by moderation"}}}}, 400),
       "OpenAI blocked this request for safety reasons (HTTP 400). Try rephrasing the prompt or using a different input image."},
      {fi::json_reply(json::Ordered{{"error", json::Ordered{{"message", "size must be auto"}}}}, 400),
       "OpenAI rejected the request (HTTP 400): size must be auto"},
      {json::Ordered{{"status", 200}, {"body", "<html>"}}, "OpenAI sent a reply that is not JSON."},
      {fi::json_reply(json::Ordered{{"data", json::Ordered::array({json::Ordered{{"url", "https://x/y.png"}}})}}),
       "OpenAI returned no image."},
  };
  args.input_images.clear();
  for (const auto& c : cases) {
    s.set_script(fi::script({fi::route("POST", "/images/generations", c.reply)}));
    EXPECT_EQ(generate(*client, cloud(s, ImageProviderKind::openai), args, never).error(), c.text);
  }
  args.model = "bad model!";
  EXPECT_EQ(generate(*client, cloud(s, ImageProviderKind::openai), args, never).error(), "Invalid image model id.");
}

TEST_F(EngineTest, ACancelEndsTheRequestInFlightAndSendsNoMore) {
  mv::testing::Standin s(fi::script({fi::route("POST", "/images/generations", fi::hang_reply()),
                                     fi::route("POST", "/sdapi/v1/txt2img", fi::hang_reply())}));
  GenerateArgs args;
  args.model = "gpt-image-1";
  args.prompt = "p";
  args.count = 2;
  for (auto kind : {ImageProviderKind::openai, ImageProviderKind::sdwebui}) {
    CancelToken token;
    const auto p = kind == ImageProviderKind::sdwebui ? local(s) : cloud(s, kind);
    auto running = std::async(std::launch::async, [&] { return generate(*client, p, args, token); });
    for (int i = 0; i < 250 && s.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(running.get().error(), "Cancelled.");
    EXPECT_EQ(s.requests().size(), 1u);
    s.clear_requests();
  }
}

}  // namespace
}  // namespace mv::images
