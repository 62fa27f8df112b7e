// The real claude tool (the pinned CLI-agents peer, tests/peers/node_modules/.bin/claude) drafting
// through our ask, with its Messages API pointed at a loopback stand-in that answers.

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "images/claude_ask.hpp"
#include "support/fake_image_servers.hpp"
#include "support/peers.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace mv::images::sprites {
namespace {

namespace fs = std::filesystem;
namespace fi = mv::testing::images;

// One streamed Messages reply whose text is `text`.
json::Ordered messages_stream(const std::string& text) {
  auto event = [](const char* name, json::Ordered data) {
    return std::string("event: ") + name + "\ndata: " + json::write(data) + "\n\n";
  };
  json::Ordered message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-sonnet-4-5"},
                           {"content", json::Ordered::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                           {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}};
  std::string body = event("message_start", {{"type", "message_start"}, {"message", message}});
  body += event("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  body += event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
  body += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  body += event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                  {"usage", {{"output_tokens", 5}}}});
  body += event("message_stop", {{"type", "message_stop"}});
  json::Ordered r = json::Ordered::object();
  r["status"] = 200;
  r["headers"] = json::Ordered::array({json::Ordered::array({"Content-Type", "text/event-stream"})});
  r["body"] = body;
  return r;
}

class ClaudePeerTest : public mv::testing::TempHomeTest {};

TEST_F(ClaudePeerTest, TheRealClaudeAnswersThroughTheAsk) {
  MV_NEED_PEER(claude, "claude");
  mv::testing::Standin s(fi::script({fi::route("POST", "/v1/messages", messages_stream("frame: /\\_/\\"))}));
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (claude.parent_path().string() + ":" + saved_path).c_str(), 1);
  ::setenv("ANTHROPIC_BASE_URL", s.base_url().c_str(), 1);
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-test-0000000000000000", 1);
  ::setenv("DISABLE_TELEMETRY", "1", 1);
  ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
  Notifier cancel;
  ClaudeAskPlaces places;
  places.system_folders = {};
  places.temp_root = scratch();
  fs::create_directories(scratch());
  auto r = ask_claude("Draw a cat in two frames.", cancel, places);
  ::setenv("PATH", saved_path.c_str(), 1);
  for (const char* v : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "DISABLE_TELEMETRY", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"}) ::unsetenv(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(*r, ::testing::HasSubstr("frame: /\\_/\\"));
  bool asked = false;
  for (const auto& q : s.requests()) {
    if (q["path"].get<std::string>().rfind("/v1/messages", 0) == 0) {
      asked = true;
      EXPECT_THAT(q["body"].get<std::string>(), ::testing::HasSubstr("Draw a cat in two frames."));
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(fs::is_empty(scratch())) << "the ask's private folder is removed";
}

}  // namespace
}  // namespace mv::images::sprites
