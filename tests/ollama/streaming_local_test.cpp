// Streamed chats with the local runtime, against the stand-in's /api/chat over loopback HTTP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/local_runtime.hpp"
#include "ollama/streaming.hpp"
#include "ollama/streaming_fixture.hpp"

namespace mv::ollama::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace models = mv::testing::models;
using mv::testing::Standin;

// A loopback port that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

const StreamLimits kShort{1000ms, 1000ms};

TEST_F(StreamTest, LocalAnswerStreamsInOrderAndEndsWithFiguresAndOneUsageRecord) {
  Standin server(models::script({models::ollama_route({models::ollama_chat({
                                                           models::ndjson_thinking("Let me think."),
                                                           models::ndjson_content("Hel"),
                                                           models::ndjson_content(""),
                                                           models::ndjson_content("lo!"),
                                                           models::ndjson_done(5, 2, 1'000'000'000),
                                                       }).to_json()})}));
  use_local(server.base_url());
  std::vector<FinishedCall> recorded;
  set_usage_recorder([&](app::AppState&, const FinishedCall& c) { recorded.push_back(c); });

  ChatOptions options;
  options.temperature = 0.5;
  options.num_ctx = 4096;
  options.think = true;
  auto events = run("llama3:8b", options);

  EXPECT_THAT(kinds_and_texts(events), ElementsAre("thinking:Let me think.", "token:Hel", "token:lo!", "done"));
  const auto& m = events.back().metrics;
  EXPECT_EQ(m.eval_count, 2u);
  EXPECT_EQ(m.tokens_per_second, 2.0);
  EXPECT_EQ(m.prompt_tokens, 5u);
  EXPECT_TRUE(m.time_to_first_token_ms.has_value());
  EXPECT_TRUE(m.total_ms.has_value());

  auto bodies = request_bodies(server);
  ASSERT_EQ(bodies.size(), 1u);
  // Only role and content go out; images and metrics stay home.
  EXPECT_EQ(json::write(bodies[0]),
            R"({"model":"llama3:8b","messages":[{"role":"user","content":"Hello"}],"stream":true,)"
            R"("options":{"temperature":0.5,"num_ctx":4096},"keep_alive":"30m","think":true})");
  EXPECT_EQ(server.requests()[0]["path"], "/api/chat");

  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].source, "chat");
  EXPECT_EQ(recorded[0].provider, "Ollama");
  EXPECT_EQ(recorded[0].model_id, "llama3:8b");
  EXPECT_EQ(recorded[0].ref, "chat-1");
  EXPECT_EQ(recorded[0].input, 5u);
  EXPECT_EQ(recorded[0].output, 2u);
  EXPECT_FALSE(recorded[0].reported_cost.has_value());
  EXPECT_THAT(activity_texts(), IsEmpty());
}

TEST_F(StreamTest, LocalOptionsAreSentOnlyWhenSet) {
  Standin server(models::script(
      {models::ollama_route({models::ollama_chat({models::ndjson_done(1, 0, 0)}).to_json()})}));
  use_local(server.base_url());
  run("llama3");
  EXPECT_EQ(json::write(request_bodies(server).at(0)),
            R"({"model":"llama3","messages":[{"role":"user","content":"Hello"}],"stream":true,"options":{},)"
            R"("keep_alive":"30m"})");
}

TEST_F(StreamTest, LocalBodyAsItComesOffTheWire) {
  const std::string text = "h\xc3\xa9llo \xe2\x9c\x93";  // "héllo ✓": two- and three-byte characters
  const std::string body = models::ndjson_content(text) + models::ndjson_done(3, 1, 0);
  struct Case {
    const char* name;
    std::vector<models::Piece> pieces;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one byte at a time", models::split_every(body, 1), {"token:" + text, "done"}},
      {"three bytes at a time", models::split_every(body, 3), {"token:" + text, "done"}},
      {"carriage returns before the line feeds",
       models::pieces({models::ndjson_content("a") + "\r\n" + models::ndjson_content("b"), "\r\n\n",
                       models::ndjson_done(1, 2, 0)}),
       {"token:a", "token:b", "done"}},
      {"bytes that are not UTF-8",
       models::pieces({"{\"message\":{\"content\":\"a\xff" "b\"},\"done\":false}\n", models::ndjson_done(1, 1, 0)}),
       {"token:a\xef\xbf\xbd" "b", "done"}},
      {"no newline after the last line",
       models::pieces({models::ndjson_content("x"), R"({"done":true,"prompt_eval_count":2})"}),
       {"token:x", "done"}},
      {"lines after the final line are not read",
       models::pieces({models::ndjson_content("x") + models::ndjson_done(1, 1, 0) + models::ndjson_content("late")}),
       {"token:x", "done"}},
      {"an invalid line is skipped",
       models::pieces({"not json\n", models::ndjson_content("x"), models::ndjson_done(1, 1, 0)}),
       {"token:x", "done"}},
      {"an error line ends the answer",
       models::pieces({models::ndjson_content("x"), models::ndjson_error("model is loading"),
                       models::ndjson_content("late")}),
       {"token:x", "error:Ollama: model is loading"}},
      {"the body ends before the final line", models::pieces({models::ndjson_content("x")}),
       {"token:x", "error:Ollama closed the connection before the reply finished."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin server(models::script({models::ollama_route({models::ollama_chat(c.pieces).to_json()})}));
    use_local(server.base_url());
    EXPECT_THAT(kinds_and_texts(run("llama3")), ::testing::ElementsAreArray(c.expected));
  }
}

TEST_F(StreamTest, LocalFailuresEndWithOneLoggedError) {
  struct Case {
    const char* name;
    models::StreamReply reply;
    std::string expected;
  };
  auto held = models::ollama_chat({models::ndjson_done(1, 1, 0)});
  held.head_delay = 5;
  auto stalled = models::ollama_chat({models::ndjson_content("x")});
  stalled.end = "hang";
  auto closed = models::ollama_chat({models::ndjson_content("x")});
  closed.framing = "close";
  // The limit a model reply is read to, as the agent's: a declared length past it, or one line
  // past it with no line break, while the server keeps the stream open.
  auto declared = models::ollama_chat({models::ndjson_content("x")});
  declared.framing = "close";
  declared.headers.emplace_back("Content-Length", "99999999999");
  declared.end = "hang";
  auto endless = models::ollama_chat({models::ndjson_content("x"), std::string(std::size_t{4} << 20, 'y'), "y"});
  endless.end = "hang";
  const std::string too_large = "Reading Ollama's reply failed: the reply is larger than 4194304 bytes";
  const std::vector<Case> cases = {
      {"held-back head", held, "llama3 did not start responding in time."},
      {"stall mid-body", stalled, "llama3 stopped responding (no data for 5 minutes)."},
      {"close mid-body without framing", closed, "Ollama closed the connection before the reply finished."},
      {"a declared length past the limit", declared, too_large},
      {"a line past the limit with no line break", endless, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin server(models::script({models::ollama_route({c.reply.to_json()})}));
    use_local(server.base_url());
    const auto before = activity_texts().size();
    auto events = run("llama3", {}, kShort);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, StreamEvent::Kind::error);
    EXPECT_EQ(events.back().text, c.expected);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.is_final(); }), 1);
    auto logged = activity_texts();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back(), "chat: Chat with llama3 failed: " + c.expected);
  }
}

TEST_F(StreamTest, LocalConnectionCutMidBodyNamesTheCause) {
  auto cut = models::ollama_chat({models::ndjson_content("x")});
  cut.end = "close";
  Standin server(models::script({models::ollama_route({cut.to_json()})}));
  use_local(server.base_url());
  auto events = run("llama3");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[1].text, AllOf(StartsWith("Connection to Ollama dropped: "), Not(HasSubstr("http://"))));
}

TEST_F(StreamTest, LocalStatusRepliesUseTheRuntimesMessage) {
  Standin server(models::script({models::ollama_route({
      models::json_reply(404, {{"error", "model \"nope\" not found, try pulling it first"}}),
      models::text_reply(500, "  \n "),
  })}));
  use_local(server.base_url());
  EXPECT_THAT(kinds_and_texts(run("nope")),
              ElementsAre("error:Ollama: model \"nope\" not found, try pulling it first (HTTP 404 Not Found)"));
  EXPECT_THAT(kinds_and_texts(run("nope")), ElementsAre("error:Ollama returned HTTP 500 Internal Server Error"));
  EXPECT_THAT(activity_texts(),
              ElementsAre("chat: Chat with nope failed: Ollama: model \"nope\" not found, try pulling it first (HTTP "
                          "404 Not Found)",
                          "chat: Chat with nope failed: Ollama returned HTTP 500 Internal Server Error"));
}

TEST(LocalStatusErrorText, DetailRules) {
  const std::string html(400, 'x');
  EXPECT_EQ(error_text(502, "<p>" + html), "Ollama: <p>" + html.substr(0, 297) + " (HTTP 502 Bad Gateway)");
  EXPECT_EQ(error_text(404, R"({"error":"  padded  "})"), "Ollama:   padded   (HTTP 404 Not Found)");
  EXPECT_EQ(error_text(599, ""), "Ollama returned HTTP 599 <unknown status code>");
  EXPECT_EQ(error_text(400, R"({"error":5})"), R"(Ollama: {"error":5} (HTTP 400 Bad Request))");
}

TEST_F(StreamTest, LocalRuntimeNotRunningAndCredentialsInTheAddress) {
  const int port = closed_port();
  use_local("http://127.0.0.1:" + std::to_string(port));
  EXPECT_THAT(kinds_and_texts(run("llama3")),
              ElementsAre("error:Could not connect to Ollama at http://127.0.0.1:" + std::to_string(port) +
                          ". Is it running?"));

  use_local("http://admin:hunter2@127.0.0.1:" + std::to_string(port));
  auto events = run("llama3");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Could not connect to Ollama at http://127.0.0.1:" + std::to_string(port) + ". Is it running?");
  for (const auto& e : activity()) EXPECT_THAT(e.text, Not(HasSubstr("hunter2")));
}

TEST_F(StreamTest, LocalEndpointThatCannotBeReadIsReportedButNotLogged) {
  use_local("ftp://box:11434");
  auto events = run("llama3");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, StreamEvent::Kind::error);
  EXPECT_THAT(events[0].text, StartsWith("Invalid Ollama endpoint"));
  EXPECT_THAT(activity(), IsEmpty());
}

TEST_F(StreamTest, LocalCancelBeforeTheHeadEndsWithDoneAndRecordsNothing) {
  Standin server(models::script({models::ollama_route({json::Ordered{{"hang", true}}})}));
  use_local(server.base_url());
  bool recorded = false;
  set_usage_recorder([&](app::AppState&, const FinishedCall&) { recorded = true; });

  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    // Cancel once the request has reached the stand-in (the key is registered by then).
    for (int i = 0; i < 3000 && !stop && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    state().cancel_by_key("chat-1");
  });
  auto events = run("llama3");
  stop = true;
  canceller.join();
  ASSERT_THAT(kinds_and_texts(events), ElementsAre("done"));
  EXPECT_FALSE(events[0].metrics.eval_count.has_value());
  EXPECT_TRUE(events[0].metrics.total_ms.has_value());
  EXPECT_FALSE(recorded);
  EXPECT_THAT(activity(), IsEmpty());
}

TEST(ModelIds, CloudOnlyWithTextOnBothSidesOfTheFirstSeparator) {
  for (const char* id : {"acme::gpt", "a::b::c"}) EXPECT_TRUE(is_cloud_model_id(id)) << id;
  for (const char* id : {"::gpt", "gpt::", "llama3:8b", "plain", "::"}) EXPECT_FALSE(is_cloud_model_id(id)) << id;
}

}  // namespace
}  // namespace mv::ollama::testing
