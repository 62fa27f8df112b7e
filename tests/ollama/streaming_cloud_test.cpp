// Streamed chats with a cloud provider, against the stand-in's OpenAI-style /chat/completions
// (server-sent events) over loopback HTTP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/streaming.hpp"
#include "ollama/streaming_fixture.hpp"

namespace mv::ollama::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace models = mv::testing::models;
using mv::testing::Standin;

const StreamLimits kShort{1000ms, 1000ms};

std::string header_of(const json::Ordered& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    std::string n = h[0].get<std::string>();
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (n == name) return h[1].get<std::string>();
  }
  return "<none>";
}

class CloudStreamTest : public StreamTest {
 protected:
  void serve(const std::vector<json::Ordered>& replies) {
    server_ = std::make_unique<Standin>(models::script({models::completions_route(replies)}));
    use_cloud(server_->url("/v1/"));  // a trailing slash is cut from the base address
  }
  Standin& server() { return *server_; }
  std::unique_ptr<Standin> server_;
};

TEST_F(CloudStreamTest, AnswerStreamsInOrderWithTheProvidersFiguresAndOneUsageRecord) {
  serve({models::sse_stream({": keep-alive\n\n", models::sse_reasoning("Thinking..."), models::sse_content("Hi"),
                             models::sse_content(" there"), models::sse_finish(),
                             models::sse_usage(12, 7, 0.00125, 3), models::sse_done()})
             .to_json()});
  std::vector<FinishedCall> recorded;
  set_usage_recorder([&](app::AppState&, const FinishedCall& c) { recorded.push_back(c); });

  ChatOptions options;
  options.temperature = 0.5;
  options.num_ctx = 8192;
  options.think = false;
  auto events = run("acme::gpt-x", options);

  EXPECT_THAT(kinds_and_texts(events), ElementsAre("thinking:Thinking...", "token:Hi", "token: there", "done"));
  const auto& m = events.back().metrics;
  EXPECT_EQ(m.eval_count, 7u);  // the provider's count, not the two pieces
  EXPECT_EQ(m.prompt_tokens, 12u);
  EXPECT_EQ(m.cost, 0.00125);
  EXPECT_EQ(m.cached_tokens, 3u);

  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(header_of(requests[0], "authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(header_of(requests[0], "content-type"), "application/json");
  // num_ctx and think never go to a cloud provider.
  EXPECT_EQ(json::write(request_bodies(server())[0]),
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hello"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.5})");

  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].provider, "Acme");
  EXPECT_EQ(recorded[0].model_id, "acme::gpt-x");
  EXPECT_EQ(recorded[0].input, 12u);
  EXPECT_EQ(recorded[0].output, 7u);
  EXPECT_EQ(recorded[0].cached, 3u);
  EXPECT_EQ(recorded[0].reported_cost, 0.00125);
  EXPECT_THAT(activity_texts("info"), ElementsAre("chat: Cloud chat started with Acme (gpt-x)"));
  EXPECT_THAT(activity_texts("error"), IsEmpty());
}

TEST_F(CloudStreamTest, AReplyWithoutUsageIsNotRecorded) {
  serve({models::sse_stream({models::sse_content("a"), models::sse_content("b"), models::sse_done()}).to_json()});
  bool recorded = false;
  set_usage_recorder([&](app::AppState&, const FinishedCall&) { recorded = true; });
  auto events = run("acme::gpt-x");
  ASSERT_THAT(kinds_and_texts(events), ElementsAre("token:a", "token:b", "done"));
  EXPECT_EQ(events.back().metrics.eval_count, 2u);
  EXPECT_FALSE(recorded);
}

TEST_F(CloudStreamTest, RefusedStreamOptionsAreDroppedForOneMoreRequest) {
  const auto ok = models::sse_stream({models::sse_content("ok"), models::sse_done()}).to_json();
  struct Case {
    const char* name;
    std::vector<json::Ordered> replies;
    std::size_t requests;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"400 naming the member", {models::text_reply(400, "Unrecognized request argument supplied: stream_options"), ok},
       2, {"token:ok", "done"}},
      {"400 naming it in capitals",
       {models::json_reply(400, {{"error", {{"message", "STREAM_OPTIONS: Extra inputs are not permitted"}}}}), ok},
       2, {"token:ok", "done"}},
      {"422 naming an unknown member", {models::text_reply(422, "unknown field include_usage"), ok}, 2,
       {"token:ok", "done"}},
      {"400 about something else", {models::text_reply(400, "temperature is too high"), ok}, 1,
       {"error:Acme: temperature is too high (HTTP 400)"}},
      {"401 is never retried", {models::text_reply(401, "unknown key"), ok}, 1,
       {"error:Acme rejected the API key (HTTP 401). Check it in Settings > Cloud providers. (unknown key)"}},
      {"the second refusal is reported",
       {models::text_reply(400, "unrecognized: stream_options"), models::text_reply(422, "unknown field: stream"), ok},
       2, {"error:Acme: unknown field: stream (HTTP 422)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.replies);
    EXPECT_THAT(kinds_and_texts(run("acme::gpt-x")), ElementsAreArray(c.events));
    auto bodies = request_bodies(server());
    ASSERT_EQ(bodies.size(), c.requests);
    EXPECT_TRUE(bodies[0].contains("stream_options"));
    if (c.requests == 2) {
      EXPECT_FALSE(bodies[1].contains("stream_options"));
      auto first = bodies[0];
      first.erase("stream_options");
      EXPECT_EQ(json::write(first), json::write(bodies[1]));  // otherwise the same request
    }
  }
}

TEST_F(CloudStreamTest, BodyAsItComesOffTheWire) {
  const std::string text = "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x9e";  // "été 🌞": two- and four-byte characters
  const std::string body = models::sse_content(text) + models::sse_done();
  struct Case {
    const char* name;
    std::vector<models::Piece> pieces;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one byte at a time", models::split_every(body, 1), {"token:" + text, "done"}},
      {"five bytes at a time", models::split_every(body, 5), {"token:" + text, "done"}},
      {"carriage-return line feeds",
       models::pieces({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n", "data: [DONE]\r\n\r\n"}),
       {"token:a", "done"}},
      {"bytes that are not UTF-8", models::pieces({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xc3(\"}}]}\n\n",
                                                   models::sse_done()}),
       {"token:a\xef\xbf\xbd(", "done"}},
      {"finish without the end marker", models::pieces({models::sse_content("a"), models::sse_finish()}),
       {"token:a", "done"}},
      {"no newline after the end marker", models::pieces({models::sse_content("a"), "data: [DONE]"}),
       {"token:a", "done"}},
      {"lines after the end marker are not read",
       models::pieces({models::sse_content("a") + models::sse_done() + models::sse_content("late")}),
       {"token:a", "done"}},
      {"an error event ends the answer",
       models::pieces({models::sse_content("a"), models::sse_error("overloaded"), models::sse_content("late")}),
       {"token:a", "error:Acme: overloaded"}},
      {"the body ends before any finish", models::pieces({models::sse_content("a")}),
       {"token:a", "error:Acme closed the connection before the reply finished."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({models::sse_stream(c.pieces).to_json()});
    EXPECT_THAT(kinds_and_texts(run("acme::gpt-x")), ElementsAreArray(c.expected));
  }
}

TEST_F(CloudStreamTest, FailuresEndWithOneRedactedLoggedError) {
  auto held = models::sse_stream({models::sse_done()});
  held.head_delay = 5;
  auto stalled = models::sse_stream({models::sse_content("a")});
  stalled.end = "hang";
  auto endless = models::sse_stream({models::sse_content("a"), "data: " + std::string(std::size_t{4} << 20, 'y')});
  endless.end = "hang";
  struct Case {
    const char* name;
    json::Ordered reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"held-back head", held.to_json(), "Acme did not start responding in time."},
      {"stall mid-body", stalled.to_json(), "Acme stopped responding (no data for 5 minutes)."},
      {"a line past the limit with no line break", endless.to_json(),
       "Reading Acme's reply failed: the reply is larger than 4194304 bytes"},
      {"an error event quoting the key",
       models::sse_stream({models::sse_error(std::string("bad key ") + kKey)}).to_json(), "Acme: bad key [redacted]"},
      {"a server error quoting the key",
       models::json_reply(503, {{"error", {{"message", std::string("no capacity for ") + kKey}}}}, {{"Retry-After", "3"}}),
       "Acme had a server error (HTTP 503); try again shortly. (no capacity for [redacted])"},
      {"a rate limit with its wait", models::text_reply(429, "", {{"Retry-After", "30"}}),
       "Acme rate limit reached (HTTP 429). Retry after 30 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({c.reply});
    const auto before = activity_texts().size();
    auto events = run("acme::gpt-x", {}, kShort);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(kinds_and_texts(events).back(), "error:" + c.expected);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.is_final(); }), 1);
    auto logged = activity_texts();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back(), "chat: Cloud chat with Acme (gpt-x) failed: " + c.expected);
  }
}

TEST_F(CloudStreamTest, ConnectionCutMidBodyLeavesTheAddressOut) {
  auto cut = models::sse_stream({models::sse_content("a")});
  cut.end = "close";
  serve({cut.to_json()});
  auto events = run("acme::gpt-x");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[1].text, AllOf(StartsWith("Connection to Acme dropped: "), Not(HasSubstr("127.0.0.1"))));
}

TEST_F(CloudStreamTest, UnreachableProviderWithCredentialsInItsAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  use_cloud("http://proxyuser:pr0xyPass@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1");

  auto events = run("acme::gpt-x");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].text, StartsWith("Could not connect to Acme ("));
  for (const auto& e : activity()) {
    EXPECT_THAT(e.text, Not(HasSubstr("pr0xyPass")));
    EXPECT_THAT(e.text, Not(HasSubstr("proxyuser")));
  }
  EXPECT_THAT(events[0].text, Not(HasSubstr("pr0xyPass")));
}

TEST_F(CloudStreamTest, ProviderThatCannotBeResolvedIsReportedButNotLogged) {
  use_cloud("http://127.0.0.1:9/v1", /*with_key=*/false);
  EXPECT_THAT(kinds_and_texts(run("acme::gpt-x")),
              ElementsAre("error:No API key saved for Acme. Add one in Settings > Cloud providers."));
  EXPECT_THAT(kinds_and_texts(run("gone::gpt-x")),
              ElementsAre("error:The provider \"gone\" no longer exists. Pick another model."));
  EXPECT_THAT(activity(), IsEmpty());
}

TEST_F(CloudStreamTest, CustomProviderWithoutKeySendsNoAuthorization) {
  server_ = std::make_unique<Standin>(
      models::script({models::completions_route({models::sse_stream({models::sse_done()}).to_json()})}));
  use_cloud(server_->url("/v1"), /*with_key=*/false, "custom");
  EXPECT_THAT(kinds_and_texts(run("acme::m")), ElementsAre("done"));
  EXPECT_EQ(header_of(server().requests()[0], "authorization"), "<none>");
}

}  // namespace
}  // namespace mv::ollama::testing
