// The program's exit reaches every claude ask and every image generation: each ends at once,
// claude's process is gone, a local server is told to stop, and nothing new starts after.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "images/commands.hpp"
#include "support/app_test.hpp"
#include "support/fake_image_servers.hpp"
#include "support/proc_scan.hpp"
#include "support/standin.hpp"

namespace mv::images {
namespace {

namespace fs = std::filesystem;
namespace fi = mv::testing::images;

class ImageExitTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_images_commands(t); }
  void SetUp() override {
    AppTest::SetUp();
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const fs::path bin = scratch() / "bin";
    fs::create_directories(bin);
    fs::create_directories(home() / ".fake-cli");
    fs::create_symlink(mv::testing::source_dir() / "tests/fakes/cli/claude", bin / "claude");
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    AppTest::TearDown();
  }

 private:
  std::string saved_path_;
};

TEST_F(ImageExitTest, TheExitEndsAsksAndGenerationsAndStartsNoMore) {
  mv::testing::write_file(home() / ".fake-cli/claude.sh", "sleep 60");
  mv::testing::Standin s(fi::script({fi::route("POST", "/sdapi/v1/txt2img", fi::hang_reply()), fi::sd_interrupt()}));
  put_setting_text("providers", R"([{"id":"draw","name":"Draw Things","preset":"sdwebui","base_url":")" + s.base_url() +
                                    R"(","enabled":true}])");
  auto ask = driver().start("sprites_ask_claude", R"({"prompt":"a cat"})");
  auto draw = driver().start("generate_image", R"({"req":{"provider_id":"draw","model":"default","prompt":"p","count":1}})");
  const pid_t claude = mv::testing::pid_written_within(home() / ".fake-cli/claude.pid");
  ASSERT_GT(claude, 0);
  for (int i = 0; i < 250 && s.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(s.requests().size(), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  stop_image_work();
  EXPECT_EQ(ask.wait(std::chrono::seconds(5)).error(), "stopped");
  EXPECT_EQ(draw.wait(std::chrono::seconds(5)).error(), "Cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(mv::testing::group_empty_within(claude));
  EXPECT_EQ(s.requests().back()["path"], "/sdapi/v1/interrupt");

  // Nothing new starts once the exit has begun.
  fs::remove(home() / ".fake-cli/claude.pid");
  EXPECT_EQ(driver().err("sprites_ask_claude", R"({"prompt":"again"})"), "stopped");
  EXPECT_FALSE(fs::exists(home() / ".fake-cli/claude.pid"));
  EXPECT_EQ(driver().err("generate_image", R"({"req":{"provider_id":"draw","model":"default","prompt":"p","count":1}})"),
            "Cancelled.");
  EXPECT_EQ(s.requests().size(), 2u);
}

}  // namespace
}  // namespace mv::images
