// The image store on real folders: the save step, the reading rules, listing, finding, deleting,
// revealing through stand-ins of the desktop's programs, and previews as data URLs.

#include "images/store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "base/text.hpp"
#include "images/codec.hpp"
#include "images/commands.hpp"
#include "support/app_test.hpp"
#include "support/desktop_programs.hpp"

namespace mv::images {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using mv::testing::read_file;
using mv::testing::write_file;

time::Nanos at(const char* rfc3339) { return time::parse_rfc3339(rfc3339).value(); }

ImageValues values(std::string prompt = "a fox") {
  ImageValues v;
  v.prompt = std::move(prompt);
  v.model = "gpt-image-1";
  v.provider_id = "oa";
  v.provider_name = "OpenAI";
  return v;
}

// A small real PNG, made by our own encoder.
std::string tiny_png(std::uint32_t w = 4, std::uint32_t h = 3) {
  RgbImage im{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3, 90)};
  return encode_png(im).value();
}

class StoreTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_images_commands(t); }
  fs::path data() { return state().data_dir; }
  fs::path month(const std::string& name) {
    const fs::path m = images_root(data()) / name;
    fs::create_directories(m);
    return m;
  }
  // A sidecar written by hand, with an image beside it unless told otherwise.
  void sidecar(const fs::path& m, const std::string& id, const std::string& text, const char* image_ext = "png") {
    write_file(m / (id + ".json"), text);
    if (image_ext) write_file(m / (id + "." + image_ext), "img");
  }
  static std::string record_text(const std::string& id, const std::string& created, const std::string& more = "") {
    return R"({"id":")" + id + R"(","path":"/nowhere","prompt":"p","model":"m","provider_id":"local","provider_name":"L","created_at":")" +
           created + "\"" + more + "}";
  }
  std::vector<std::string> listed(const std::string& args = "{}") {
    std::vector<std::string> ids;
    for (const auto& r : driver().ok("list_images", args)) ids.push_back(r["id"].get<std::string>());
    return ids;
  }
};

TEST_F(StoreTest, SaveWritesTheImageAndAGoldenSidecar) {
  const auto t = at("2026-03-05T07:08:09.123456Z");
  auto m = create_month_folder(data(), t);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(*m, images_root(data()) / "2026-03");
  ImageValues v = values("a \"quoted\" fox");
  v.aspect_ratio = "3:2";
  v.input_images = {"/home/u/in.png"};
  auto r = save_image(*m, t, "JPEGDATA", "image/jpeg", v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->id, MatchesRegex("20260305-070809-[0-9a-f]{8}"));
  const fs::path image = *m / (r->id + ".jpg");
  EXPECT_EQ(r->path, image.string());
  EXPECT_EQ(read_file(image), "JPEGDATA");
  EXPECT_EQ(read_file(*m / (r->id + ".json")),
            "{\n"
            "  \"id\": \"" + r->id + "\",\n"
            "  \"path\": \"" + image.string() + "\",\n"
            "  \"prompt\": \"a \\\"quoted\\\" fox\",\n"
            "  \"model\": \"gpt-image-1\",\n"
            "  \"provider_id\": \"oa\",\n"
            "  \"provider_name\": \"OpenAI\",\n"
            "  \"created_at\": \"2026-03-05T07:08:09.123Z\",\n"
            "  \"aspect_ratio\": \"3:2\",\n"
            "  \"input_images\": [\n"
            "    \"/home/u/in.png\"\n"
            "  ],\n"
            "  \"text_reply\": null\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the two files is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(*m), fs::directory_iterator()), 2);

  // The extension follows the type; two images of one call share the stamp and list together.
  auto a = save_image(*m, t, "W", "image/webp", values());
  auto b = save_image(*m, t, "P", "text/plain", values());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(fs::exists(*m / (a->id + ".webp")));
  EXPECT_TRUE(fs::exists(*m / (b->id + ".png")));
  EXPECT_EQ(a->id.substr(0, 15), b->id.substr(0, 15));
  EXPECT_EQ(listed().size(), 3u);
  const std::string reply = record_to_json(list_images(data(), std::nullopt));
  EXPECT_EQ(reply.find('\n'), std::string::npos);
  EXPECT_EQ(reply.substr(0, 8), "[{\"id\":\"");
}

TEST_F(StoreTest, SidecarsBreakingTheReadingRulesAreSkipped) {
  const fs::path m = month("2026-01");
  const std::string c = "2026-01-02T00:00:00.000Z";
  sidecar(m, "ok", record_text("ok", c));
  sidecar(m, "nopath", R"({"id":"nopath","prompt":"p","model":"m","provider_id":"l","provider_name":"L","created_at":")" + c + "\"}");
  sidecar(m, "nullinputs", record_text("nullinputs", c, R"(,"input_images":null)"));
  sidecar(m, "twice", record_text("twice", c, R"(,"model":"again")"));
  sidecar(m, "after", record_text("after", c) + " x");
  sidecar(m, "badtype", record_text("badtype", c, R"(,"aspect_ratio":3)"));
  sidecar(m, "noimage", record_text("noimage", c), nullptr);
  write_file(m / "upper.JSON", record_text("upper", c));
  write_file(m / "upper.png", "img");
  ASSERT_EQ(::mkfifo((m / "fifo.json").c_str(), 0600), 0);
  write_file(m / "fifo.png", "img");

  const auto list = driver().ok("list_images");
  ASSERT_EQ(list.size(), 1u) << json::write(list);
  EXPECT_EQ(json::write(list[0]), R"({"id":"ok","path":")" + (m / "ok.png").string() +
                                      R"(","prompt":"p","model":"m","provider_id":"local","provider_name":"L","created_at":")" + c +
                                      R"(","aspect_ratio":null,"input_images":[],"text_reply":null})");
}

TEST_F(StoreTest, ListingOrderAndLimits) {
  EXPECT_EQ(json::write(driver().ok("list_images")), "[]");  // no images folder at all
  sidecar(month("2026-04"), "april", record_text("april", "2026-04-01T00:00:00.000Z"));
  sidecar(month("misc"), "misc", record_text("misc", "2020-01-01T00:00:00.000Z"));
  const fs::path may = month("2026-05");
  sidecar(may, "may-early", record_text("may-early", "2026-05-01T00:00:00.000Z"));
  sidecar(may, "may-late", record_text("may-late", "2026-05-09T00:00:00.000Z"));
  write_file(images_root(data()) / "loose.json", record_text("loose", "2030-01-01T00:00:00.000Z"));
  write_file(images_root(data()) / "loose.png", "img");
  EXPECT_EQ(listed(), (std::vector<std::string>{"misc", "may-late", "may-early", "april"}));
  EXPECT_EQ(listed(R"({"limit":0})"), (std::vector<std::string>{"misc"}));
  EXPECT_EQ(listed(R"({"limit":null})").size(), 4u);

  const fs::path many = month("2025-01");
  for (int i = 0; i < 505; ++i) {
    const std::string id = "n" + std::to_string(i);
    sidecar(many, id, record_text(id, "2025-01-01T00:00:00.000Z"));
  }
  EXPECT_EQ(listed().size(), 60u);
  EXPECT_EQ(listed(R"({"limit":10000})").size(), 500u);
  EXPECT_THAT(driver().err("list_images", R"({"limit":-1})"), HasSubstr("limit"));
}

TEST_F(StoreTest, FindingAndDeleting) {
  const std::string e_invalid = "That is not a valid image id.", e_gone = "That image no longer exists.";
  const struct {
    std::string id;
    std::string error;
  } ids[] = {{"", e_invalid}, {std::string(65, 'a'), e_invalid}, {"a_b", e_invalid}, {"a.b", e_invalid},
             {"a/b", e_invalid}, {std::string(64, '-'), e_gone}};
  for (const auto& c : ids) {
    EXPECT_EQ(driver().err("delete_image", json::write(json::Ordered{{"id", c.id}})), c.error) << c.id;
    EXPECT_EQ(driver().err("reveal_image", json::write(json::Ordered{{"id", c.id}})), c.error) << c.id;
  }

  const fs::path m = month("2026-02");
  sidecar(m, "both", record_text("both", "2026-02-01T00:00:00.000Z"));
  write_file(m / "both.jpg", "jpg");
  auto found = find_image(data(), "both");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->path, (m / "both.png").string());
  driver().ok("delete_image", R"({"id":"both"})");
  EXPECT_FALSE(fs::exists(m / "both.json"));
  EXPECT_FALSE(fs::exists(m / "both.png"));
  EXPECT_TRUE(fs::exists(m / "both.jpg"));
  const auto log = activity_entries();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().level, "info");
  EXPECT_EQ(log.back().source, "images");
  EXPECT_EQ(log.back().text, "Deleted image both");

  // The image removed by hand: the record is gone and its orphan sidecar stays.
  sidecar(m, "orphan", record_text("orphan", "2026-02-01T00:00:00.000Z"));
  fs::remove(m / "orphan.png");
  EXPECT_EQ(driver().err("delete_image", R"({"id":"orphan"})"), e_gone);
  EXPECT_TRUE(fs::exists(m / "orphan.json"));
}

TEST_F(StoreTest, PreviewsAreDataUrlsOfSmallRegularImageFilesOnly) {
  fs::create_directories(scratch());
  const std::string png = tiny_png();
  write_file(scratch() / "CAPS.PNG", png);
  write_file(scratch() / "jpeg-inside.png", "\xFF\xD8\xFF\xE0rest");
  write_file(scratch() / ".png", png);
  write_file(scratch() / "anim.gif", "GIF89a");
  write_file(scratch() / "exact.webp", std::string(kMaxPreview, 'w'));
  write_file(scratch() / "over.png", std::string(kMaxPreview + 1, 'p'));
  ASSERT_EQ(::mkfifo((scratch() / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", scratch() / "zero.png");

  auto url = [&](const std::string& name) {
    return driver().call_json("image_data_url", json::Ordered{{"path", (scratch() / name).string()}});
  };
  auto caps = url("CAPS.PNG");
  ASSERT_TRUE(caps.ok) << caps;
  EXPECT_EQ(caps.value.get<std::string>(),
            "data:image/png;base64," + text::base64_encode(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  EXPECT_EQ(url("jpeg-inside.png").value.get<std::string>().substr(0, 23), "data:image/jpeg;base64,");
  auto exact = url("exact.webp");
  ASSERT_TRUE(exact.ok) << exact.error().substr(0, 200);
  EXPECT_EQ(exact.value.get<std::string>().substr(0, 23), "data:image/webp;base64,");

  const std::string only = "Only PNG, JPEG and WebP images can be previewed.";
  EXPECT_EQ(url(".png").error(), only);
  EXPECT_EQ(url("anim.gif").error(), only);
  EXPECT_EQ(url("missing.png").error(), "Cannot read " + (scratch() / "missing.png").string() + ": No such file or directory (os error 2)");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(url("over.png").error(), "Too large to preview.");
  EXPECT_THAT(url("fifo.png").error(), HasSubstr("Cannot read " + (scratch() / "fifo.png").string() + ": "));
  EXPECT_THAT(url("zero.png").error(), HasSubstr("Cannot read " + (scratch() / "zero.png").string() + ": "));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

class RevealImageTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    desktop.emplace(scratch());
  }
  void TearDown() override {
    desktop.reset();
    StoreTest::TearDown();
  }
  std::optional<mv::testing::DesktopPrograms> desktop;
};

TEST_F(RevealImageTest, TheFolderIsShownWithTheImageSelectedAndTheImageIsNeverOpened) {
  const fs::path m = month("2026-06");
  sidecar(m, "shown", record_text("shown", "2026-06-01T00:00:00.000Z"));
  desktop->program("dbus-send", 1);
  desktop->program("xdg-open", 0);
  driver().ok("reveal_image", R"({"id":"shown"})");
  EXPECT_THAT(desktop->args_of("dbus-send"), HasSubstr("array:string:file://" + (m / "shown.png").string()));
  EXPECT_EQ(desktop->args_of("xdg-open"), m.string() + "\n");
}

// No run time and no other thread here: the test forks children that save.
class SaveCrashTest : public mv::testing::TempHomeTest {};

TEST_F(SaveCrashTest, AKillInTheMiddleOfSavingLeavesNoHalfFileUnderAStoredName) {
  // A photo-sized PNG, so that a save takes long enough to be cut in the middle.
  RgbImage im{900, 700, {}};
  std::mt19937 rng(11);
  im.pixels.resize(std::size_t(im.width) * im.height * 3);
  for (auto& p : im.pixels) p = static_cast<std::uint8_t>(rng());
  const std::string png = encode_png(im, 1).value();
  const auto t = at("2026-07-01T00:00:00.000Z");
  const fs::path data = data_dir();
  const fs::path m = create_month_folder(data, t).value();
  for (int trial = 0; trial < 20; ++trial) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)save_image(m, t, png, "image/png", values());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  std::size_t sidecars = 0;
  for (const auto& e : fs::directory_iterator(m)) {
    if (e.path().extension() != ".json") continue;
    ++sidecars;
    EXPECT_TRUE(json::parse(read_file(e.path())).ok()) << e.path();
  }
  EXPECT_GT(sidecars, 0u);
  const auto list = list_images(data, 500);
  EXPECT_EQ(list.size(), sidecars);
  for (const auto& r : list) EXPECT_TRUE(decode_rgb(read_file(r.path)).ok()) << r.path;
}

}  // namespace
}  // namespace mv::images
