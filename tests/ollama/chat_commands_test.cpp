// chat_send and chat_cancel through the command table, as the page calls them, against the
// model stand-in over loopback HTTP.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_catalogue.hpp"
#include "ollama/chat_commands.hpp"
#include "ollama/streaming_fixture.hpp"
#include "support/command_driver.hpp"

namespace mv::ollama::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace models = mv::testing::models;
using mv::testing::Answer;
using mv::testing::CommandDriver;
using mv::testing::Standin;

// Joins the pieces as plain text with no JSON escaping, so chatId and model must hold no quotes or
// backslashes. The two messages are fixed, which lets a test compare them with what reached the
// server. The channel number ends up in onEvent and decides which driver().channel(n) receives the
// events; two chats running side by side need different numbers.
std::string send_args(const std::string& chat_id, const std::string& model, std::uint64_t channel = 1) {
  return R"({"chatId":")" + chat_id + R"(","model":")" + model +
         R"(","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}],)"
         R"("options":{"temperature":null,"num_ctx":null},"onEvent":{"__channel":)" +
         std::to_string(channel) + "}}";
}

// The channel's messages as compact JSON with the figures left out of "done".
std::vector<std::string> page_events(mv::testing::RecordingChannel& ch) {
  std::vector<std::string> out;
  // The loop variable is a copy, so erasing the metrics here leaves the channel's own messages
  // whole and a test can still read the figures from data().back() afterwards.
  for (auto m : ch.data()) {
    if (m["type"] == "done") m.erase("metrics");
    out.push_back(json::write(m));
  }
  return out;
}

// Adds a command table and a driver to the streaming fixture, so the tests go through argument
// reading and the answer as well as the stream itself.
class ChatCommandsTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    register_chat_commands(table_);
    driver_ = std::make_unique<CommandDriver>(table_);
    // The driver gets the fixture's own state and streaming objects. The commands therefore work
    // with the endpoint or provider that use_local or use_cloud has set up in the test.
    driver_->manage(state_ptr());
    driver_->manage(streaming_);
  }
  void TearDown() override {
    // The driver goes first, while the state and streaming objects handed to it in SetUp are still
    // in place; the base class takes its part down after that.
    driver_.reset();
    StreamTest::TearDown();
  }
  CommandDriver& driver() { return *driver_; }

  // Declared before driver_, which is built on it, so that it is also destroyed after it.
  app::CommandTable table_;
  std::unique_ptr<CommandDriver> driver_;
};

TEST_F(ChatCommandsTest, CommandsMatchTheCatalogue) { EXPECT_THAT(app::catalogue_mismatches(table_), IsEmpty()); }

TEST_F(ChatCommandsTest, LocalChatStreamsToThePageAndAnswersNull) {
  Standin server(models::script({models::ollama_route({models::ollama_chat({
                                                           models::ndjson_thinking("hm"),
                                                           models::ndjson_content("Hello"),
                                                           models::ndjson_content("!"),
                                                           models::ndjson_done(9, 2, 500'000'000),
                                                       }).to_json()})}));
  use_local(server.base_url());
  // The call answers once the stream has ended, so the channel can be read straight away without
  // waiting for events.
  Answer a = driver().call("chat_send", send_args("c1", "llama3"));
  ASSERT_TRUE(a.ok) << a;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_THAT(page_events(driver().channel(1)),
              ElementsAre(R"({"type":"thinking","text":"hm"})", R"({"type":"token","text":"Hello"})",
                          R"({"type":"token","text":"!"})", R"({"type":"done"})"));
  auto done = driver().channel(1).data().back();
  EXPECT_EQ(done["metrics"]["eval_count"], 2);
  // 2 tokens in 500'000'000 nanoseconds, which is half a second, make 4.0 tokens per second.
  EXPECT_EQ(done["metrics"]["tokens_per_second"], 4.0);
  EXPECT_EQ(done["metrics"]["prompt_tokens"], 9);
  // Both messages went out, in order.
  auto body = request_bodies(server).at(0);
  EXPECT_EQ(json::write(body["messages"]),
            R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}])");
}

TEST_F(ChatCommandsTest, CloudChatStreamsToThePage) {
  // The usage event comes after the finish event. The prompt_tokens figure of 4 checked below is
  // there only if reading goes on past the finish.
  Standin server(models::script({models::completions_route(
      {models::sse_stream({models::sse_content("Bonjour"), models::sse_finish(), models::sse_usage(4, 1),
                           models::sse_done()})
           .to_json()})}));
  use_cloud(server.url("/v1"));
  Answer a = driver().call("chat_send", send_args("c2", "acme::gpt-x"));
  ASSERT_TRUE(a.ok) << a;
  EXPECT_THAT(page_events(driver().channel(1)),
              ElementsAre(R"({"type":"token","text":"Bonjour"})", R"({"type":"done"})"));
  EXPECT_EQ(driver().channel(1).data().back()["metrics"]["prompt_tokens"], 4);
}

TEST_F(ChatCommandsTest, CancelEndsTheChatWithTheFiguresSoFar) {
  auto slow = models::ollama_chat({models::ndjson_content("one"), models::ndjson_content("two")});
  slow.end = "hang";
  Standin server(models::script({models::ollama_route({slow.to_json()})}));
  use_local(server.base_url());

  auto call = driver().start("chat_send", send_args("c3", "llama3"));
  // Both tokens must have reached the page before the cancel goes out; otherwise the events and
  // the count of 2 below would depend on timing.
  ASSERT_TRUE(driver().channel(1).wait_for(2));
  EXPECT_TRUE(driver().ok("chat_cancel", R"({"chatId":"c3"})").is_null());
  Answer a = call.wait();
  ASSERT_TRUE(a.ok) << a;
  EXPECT_THAT(page_events(driver().channel(1)),
              ElementsAre(R"({"type":"token","text":"one"})", R"({"type":"token","text":"two"})",
                          R"({"type":"done"})"));
  auto metrics = driver().channel(1).data().back()["metrics"];
  // The model never sent its closing figures, so this 2 comes from the two tokens received. The
  // prompt count has no such substitute and is left out of the metrics rather than given as zero.
  EXPECT_EQ(metrics["eval_count"], 2);
  EXPECT_FALSE(metrics.contains("prompt_tokens"));
  // The key went with the stream: a later cancel does nothing and still answers null.
  EXPECT_TRUE(driver().ok("chat_cancel", R"({"chatId":"c3"})").is_null());
}

TEST_F(ChatCommandsTest, TwoChatsUnderOneIdCancelOnlyTheLater) {
  auto slow = models::ollama_chat({models::ndjson_content("x")});
  slow.end = "hang";
  // One hanging reply for each of the two chats, so that both are open at the same time.
  Standin server(models::script({models::ollama_route({slow.to_json(), slow.to_json()})}));
  use_local(server.base_url());

  auto first = driver().start("chat_send", send_args("same", "llama3", 1));
  // Waiting for the first chat's token before starting the second fixes which of them registers
  // the shared id last. The separate channels tell their events apart.
  ASSERT_TRUE(driver().channel(1).wait_for(1));
  auto second = driver().start("chat_send", send_args("same", "llama3", 2));
  ASSERT_TRUE(driver().channel(2).wait_for(1));
  driver().ok("chat_cancel", R"({"chatId":"same"})");
  ASSERT_TRUE(second.wait().ok);
  EXPECT_FALSE(first.answered());
  // The first one's flag can no longer be reached; it ends with its own stream (here: the
  // stand-in going away when the test ends it).
  EXPECT_THAT(page_events(driver().channel(2)), ElementsAre(R"({"type":"token","text":"x"})", R"({"type":"done"})"));
  // The later chat has ended and taken the id with it. The earlier one does not get the id back,
  // so this second cancel must leave it running too.
  driver().ok("chat_cancel", R"({"chatId":"same"})");
  EXPECT_FALSE(first.answered());
}

TEST_F(ChatCommandsTest, FailuresArriveAsOneErrorEventNotAsACommandError) {
  // The provider set up here is not the one that the model "gone::model" names, so the expected
  // message is about the missing provider and not about a failed connection to this address.
  use_cloud("http://127.0.0.1:9/v1");
  Answer a = driver().call("chat_send", send_args("c4", "gone::model"));
  ASSERT_TRUE(a.ok) << a;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_THAT(page_events(driver().channel(1)),
              ElementsAre(R"({"type":"error","message":"The provider \"gone\" no longer exists. Pick another model."})"));
}

TEST_F(ChatCommandsTest, ArgumentsThatCannotBeReadFailTheCallAndSendNothing) {
  Standin server(models::script({models::ollama_route({models::ollama_chat({models::ndjson_done(1, 1, 0)}).to_json()})}));
  use_local(server.base_url());
  struct Case {
    const char* args;
    // Null where only the opening "invalid args `" is compared. That goes for values of the wrong
    // shape: options as a list, a message without content, a negative num_ctx. A missing key has
    // its full sentence checked.
    const char* error;
  };
  const Case cases[] = {
      {R"({"chatId":"c","model":"m","messages":[],"onEvent":{"__channel":1}})",
       "command chat_send missing required key options"},
      {R"({"chatId":"c","model":"m","messages":[],"options":[0.7],"onEvent":{"__channel":1}})", nullptr},
      {R"({"chatId":"c","model":"m","messages":[{"role":"user"}],"options":{},"onEvent":{"__channel":1}})", nullptr},
      {R"({"chatId":"c","model":"m","messages":[],"options":{"num_ctx":-1},"onEvent":{"__channel":1}})", nullptr},
      {R"({"chatId":"c","model":"m","messages":[],"options":{}})", "command chat_send missing required key onEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string e = driver().err("chat_send", c.args);
    if (c.error) EXPECT_EQ(e, c.error);
    else EXPECT_THAT(e, ::testing::StartsWith("invalid args `"));
  }
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_THAT(driver().channel(1).data(), IsEmpty());
}

TEST_F(ChatCommandsTest, CancelOfAnUnknownChatAnswersNull) {
  EXPECT_TRUE(driver().ok("chat_cancel", R"({"chatId":"nobody"})").is_null());
  // Unlike an unknown id, a missing one is an error, and its text has to name the key.
  EXPECT_THAT(driver().err("chat_cancel", "{}"), ::testing::HasSubstr("chatId"));
}

}  // namespace
}  // namespace mv::ollama::testing
