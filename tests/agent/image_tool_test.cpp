// The built-in agent's image tool in scripted runs: the model asks for an image, a local image
// server stand-in draws it, and the run saves it into the project.

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>

#include "agent/runner_fixture.hpp"
#include "support/fake_image_servers.hpp"

namespace mv::agent::testing {
namespace {

namespace fi = mv::testing::images;
using runs::AccessMode;
using ::testing::HasSubstr;
using ::testing::Not;

// The bytes FF D8 FF open a JPEG, so a test can ask for a PNG path and get a JPEG back. The space
// after \xE0 ends the hex escape; an "a" right behind it would be read as one more hex digit.
const std::string kJpeg = "\xFF\xD8\xFF\xE0 a drawn logo";

struct ImageRun {
  RunHarness h;
  std::unique_ptr<mv::testing::Standin> server;

  // Blocks until the run has ended and the stopping thread, if any, is joined, so a test may read
  // events, files and requests right after it. The server is a member for the same reason: its
  // request list outlives this call.
  void go(const std::vector<json::Ordered>& answers, json::Ordered image_reply, AccessMode access, bool stop_while_drawing = false) {
    // The model's answers and the image server's, on one stand-in.
    auto both = json::parse(models::script({models::ollama_route(answers)})).value();
    both["routes"].push_back(fi::route("POST", "/sdapi/v1/txt2img", std::move(image_reply)));
    server = std::make_unique<mv::testing::Standin>(json::write(both));
    auto run = h.make(h.config(access));
    (void)run->image_model.set("draw::default");
    auto o = h.options(providers::LocalTarget{server->base_url()});
    const std::string base = server->base_url();
    // The run's image model is draw::default, and this resolver accepts the part before the
    // colons; any other id fails.
    o.resolve_image = [base](const std::string& id) -> Result<images::ResolvedImageProvider> {
      if (id != "draw") return fail("unknown provider " + id);
      images::ResolvedImageProvider p;
      p.base_url = base;
      p.id = "draw";
      p.name = "Draw Things";
      p.kind = images::ImageProviderKind::sdwebui;
      return p;
    };
    std::thread stopper;
    // agent::run blocks this thread, so the stop comes from a second one, started first. It waits
    // until the drawing request has reached the server, so the stop cannot land before the
    // drawing. After 500 tries 10 ms apart, about 5 seconds, it gives up, and the join below still
    // returns.
    if (stop_while_drawing) {
      stopper = std::thread([this, run] {
        for (int i = 0; i < 500; ++i) {
          for (const auto& r : server->requests()) {
            if (r["path"] == "/sdapi/v1/txt2img") return (void)runs::stop_live_run(*run);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    agent::run(run, std::move(o));
    if (stopper.joinable()) stopper.join();
  }
};

TEST(AgentImageTool, AnUpperCasePngPathBecomesTheJpegItHoldsWithItsCheckpointAndEvent) {
  ImageRun r;
  r.go({calls("generate_image", {{"path", "art/logo.PNG"}, {"prompt", "a round logo"}, {"aspect_ratio", "1:1"}}), said("DONE: drew it")},
       fi::sd_images({kJpeg}), AccessMode::ask);
  EXPECT_EQ(r.h.final_state(), "done");
  EXPECT_EQ(r.h.read("art/logo.jpg"), kJpeg);
  EXPECT_FALSE(std::filesystem::exists(r.h.dir() / "art/logo.PNG"));
  auto results = r.h.of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  // kJpeg has 4 leading bytes and 13 of text, so the message says 17 bytes.
  EXPECT_EQ(results[0].output, "Saved image to art/logo.jpg (" + std::to_string(kJpeg.size()) +
                                   " bytes) (extension changed to match the image type returned: image/jpeg).");
  auto changed = r.h.of<runs::event::FileChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].path, "art/logo.jpg");
  EXPECT_EQ(changed[0].kind, "created");
  bool checkpointed = false;
  for (const auto& op : r.h.ops()) {
    // A checkpoint without an original stands for a file that did not exist before the write.
    if (auto* s = std::get_if<runs::SaveCheckpoint>(&op)) checkpointed = checkpointed || !s->checkpoint.original.has_value();
  }
  EXPECT_TRUE(checkpointed);
  // The approval says the prompt stays on this computer.
  auto asked = r.h.of<runs::event::ApprovalRequest>();
  ASSERT_EQ(asked.size(), 1u);
  // The preview still names logo.PNG: approval comes before the drawing, when the type of the
  // returned image is not yet known.
  EXPECT_EQ(asked[0].preview, "Generate an image and save it as art/logo.PNG\nAspect ratio: 1:1\nPrompt: a round logo\n\nRuns on this computer.");
  // The local server got the prompt and the size of the ratio.
  for (const auto& q : r.server->requests()) {
    if (q["path"] != "/sdapi/v1/txt2img") continue;
    const auto body = json::parse(q["body"].get<std::string>()).value();
    EXPECT_EQ(body["prompt"], "a round logo");
    EXPECT_EQ(body["width"], body["height"]);
  }
}

TEST(AgentImageTool, BadArgumentsAreRefusedBeforeAnythingIsDrawn) {
  ImageRun r;
  // Each call breaks one rule and gets its error back as a tool result, and the run goes on to the
  // next scripted call, hence four results.
  r.go({calls("generate_image", {{"path", "logo.gif"}, {"prompt", "x"}}),
        calls("generate_image", {{"path", "a.png"}, {"prompt", "x"}, {"aspect_ratio", "16/9"}}),
        calls("generate_image", {{"path", "a.png"}, {"prompt", "   "}}),
        calls("generate_image", {{"path", "../out.png"}, {"prompt", "x"}}), said("DONE")},
       fi::sd_images({kJpeg}), AccessMode::auto_);
  auto results = r.h.of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].output, "Error: path must end in .png or .jpg.");
  EXPECT_EQ(results[1].output, "Error: \"16/9\" is not a valid aspect ratio.");
  EXPECT_EQ(results[2].output, "Error: prompt is empty.");
  EXPECT_THAT(results[3].output, HasSubstr("outside the project folder"));
  for (const auto& q : r.server->requests()) EXPECT_NE(q["path"], "/sdapi/v1/txt2img");
}

TEST(AgentImageTool, AStopWhileDrawingWritesNothing) {
  ImageRun r;
  r.go({calls("generate_image", {{"path", "art/logo.png"}, {"prompt", "a logo"}}), said("DONE")}, fi::hang_reply(), AccessMode::auto_,
       /*stop_while_drawing=*/true);
  EXPECT_EQ(r.h.final_state(), "stopped");
  // The folder is checked, not just the file: art must not be created ahead of the image either.
  EXPECT_FALSE(std::filesystem::exists(r.h.dir() / "art"));
  EXPECT_TRUE(r.h.of<runs::event::FileChanged>().empty());
}

}  // namespace
}  // namespace mv::agent::testing
