// The non-streamed cloud chat call with tools: its request, the reading of replies, and its
// failures, against the stand-in's /chat/completions over loopback HTTP.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "llm/chat_call.hpp"
#include "support/fake_model_servers.hpp"
#include "support/standin.hpp"

namespace mv::llm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace models = mv::testing::models;
using mv::testing::Standin;

constexpr const char* kKey = "sk-live-abcdef123456";

json::Ordered parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Ordered();
}

std::string header_of(const json::Ordered& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    std::string n = h[0].get<std::string>();
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return h[1].get<std::string>();
  }
  return "<none>";
}

class ChatCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = http::Client::create();
    ASSERT_TRUE(c.ok()) << c.error();
    client_.emplace(*c);
  }

  // Provider "Acme" at the stand-in's base (its "/v1" unless given), with the key.
  providers::ResolvedProvider acme(const std::string& base_url, std::optional<std::string> key = kKey) {
    providers::ResolvedProvider p;
    p.name = "Acme";
    p.base_url = base_url;
    p.headers = {{"X-Extra", "1"}};
    p.model = "gpt-x";
    p.api_key = std::move(key);
    return p;
  }

  Result<json::Ordered> call(const std::string& base_url, const json::Ordered& body,
                   std::optional<std::string> key = kKey, http::Duration timeout = 10s) {
    return chat(timeout, *client_, acme(base_url, std::move(key)), body);
  }

  json::Ordered body_with_tools() {
    return chat_body("gpt-x", {parse(R"({"role":"user","content":"List files"})")},
                     std::vector<json::Ordered>{parse(R"({"type":"function","function":{"name":"ls"}})")});
  }

  std::optional<http::Client> client_;
};

TEST(ChatBody, MembersInOrderAndToolsOnlyWhenGiven) {
  const auto msgs = std::vector<json::Ordered>{parse(R"({"role":"tool","content":"ok","tool_call_id":"c1"})")};
  EXPECT_EQ(json::write(chat_body("m", msgs)),
            R"({"model":"m","messages":[{"role":"tool","content":"ok","tool_call_id":"c1"}],"stream":false,)"
            R"("temperature":0.2})");
  EXPECT_EQ(json::write(chat_body("m", {}, std::vector<json::Ordered>{})),
            R"({"model":"m","messages":[],"stream":false,"temperature":0.2,"tools":[]})");
}

TEST_F(ChatCallTest, SendsToolsAndReadsTheToolCallsBack) {
  auto message = models::tool_call_message({{"ls", R"({"path":"src"})"}, {"read", "[1,2]"}});
  message["reasoning_content"] = "";
  message["reasoning"] = "ignored: the first string member wins";
  Standin server(models::script({models::completions_route({models::json_reply(
      200, models::completion(message, parse(R"({"prompt_tokens":10,"completion_tokens":4,"cost":1,)"
                                             R"("prompt_tokens_details":{"cached_tokens":5},"prompt_cache_hit_tokens":7})"))
  )})}));
  auto out = call(server.url("/v1//"), body_with_tools());
  ASSERT_TRUE(out.ok()) << out.error();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");  // no double slash
  EXPECT_EQ(header_of(requests[0], "authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(header_of(requests[0], "x-extra"), "1");
  EXPECT_EQ(header_of(requests[0], "content-type"), "application/json");
  EXPECT_EQ(parse(requests[0]["body"].get<std::string>()), body_with_tools());

  const auto& reply = out.value();
  EXPECT_EQ(reply["message"]["content"], "");  // null content
  EXPECT_EQ(reply["message"]["thinking"], "");
  EXPECT_EQ(reply["message"]["tool_calls"], message["tool_calls"]);
  EXPECT_EQ(json::write(reply["usage"]), R"({"prompt_tokens":10,"completion_tokens":4,"cost":1,"cached_tokens":5})");

  auto calls = tool_calls_of(reply["message"]);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "ls");
  EXPECT_EQ(json::write(calls[0].arguments), R"({"path":"src"})");
  EXPECT_EQ(calls[1].name, "read");
  EXPECT_EQ(json::write(calls[1].arguments), "{}");  // the text of an array is no object

  auto usage = usage_of(reply);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->prompt_tokens, 10u);
  EXPECT_EQ(usage->completion_tokens, 4u);
  EXPECT_EQ(usage->cost, 1.0);
}

TEST_F(ChatCallTest, CustomProviderWithoutKeySendsNoAuthorization) {
  Standin server(models::script({models::completions_route(
      {models::json_reply(200, models::completion(parse(R"({"role":"assistant","content":"hi"})")))})}));
  auto out = call(server.url("/v1"), chat_body("gpt-x", {}), std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(header_of(server.requests()[0], "authorization"), "<none>");
  EXPECT_EQ(json::write(out.value()), R"({"message":{"role":"assistant","content":"hi","thinking":""}})");
}

TEST_F(ChatCallTest, FailureTexts) {
  struct Case {
    const char* name;
    json::Ordered reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an error object with a 200", models::json_reply(200, parse(R"({"error":{"message":"model overloaded"}})")),
       "Acme: model overloaded"},
      {"an error string", models::json_reply(200, parse(R"({"error":"nope"})")), "Acme: nope"},
      {"an error without a message", models::json_reply(200, parse(R"({"error":{"code":1}})")), "Acme: unknown error"},
      {"the key echoed in an error", models::json_reply(200, json::Ordered{{"error", std::string("bad ") + kKey}}),
       "Acme: bad [redacted]"},
      {"no choices", models::json_reply(200, parse(R"({"choices":[]})")), "Acme sent a reply with no choices."},
      {"a choice without a message", models::json_reply(200, parse(R"({"choices":[{"text":"x"}]})")),
       "Acme sent a reply with no choices."},
      {"not JSON", models::text_reply(200, "<html>oops</html>"), "Acme sent a reply that is not JSON."},
      {"a status error quoting the key",
       models::json_reply(401, json::Ordered{{"error", {{"message", std::string("Incorrect key ") + kKey}}}}),
       "Acme rejected the API key (HTTP 401). Check it in Settings > Cloud providers. (Incorrect key [redacted])"},
      {"a rate limit", models::text_reply(429, "slow down", {{"Retry-After", "12"}}),
       "Acme rate limit reached (HTTP 429). Retry after 12 s. (slow down)"},
      {"a model that is not there", models::text_reply(404, ""),
       "Acme could not find the model \"gpt-x\" (HTTP 404). Check the model name and base URL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin server(models::script({models::completions_route({c.reply})}));
    auto out = call(server.url("/v1"), chat_body("gpt-x", {}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.expected);
  }
}

TEST_F(ChatCallTest, NullErrorNextToChoicesSucceeds) {
  Standin server(models::script({models::completions_route({models::json_reply(
      200, parse(R"({"error":null,"choices":[{"message":{"content":"ok","reasoning":"r"}}]})"))})}));
  auto out = call(server.url("/v1"), chat_body("gpt-x", {}));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(json::write(out.value()), R"({"message":{"role":"assistant","content":"ok","thinking":"r"}})");
}

// Counts that are JSON but no count (beyond a double, negative) are read as unknown: the reply
// and its message stand.
TEST_F(ChatCallTest, OutOfRangeUsageCountsAreUnknownNotABrokenReply) {
  Standin server(models::script({models::completions_route({models::text_reply(
      200,
      R"({"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":1e400,"completion_tokens":-5,"cost":-2}})")})}));
  auto out = call(server.url("/v1"), chat_body("gpt-x", {}));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(json::write(out.value()),
            R"({"message":{"role":"assistant","content":"ok","thinking":""},)"
            R"("usage":{"prompt_tokens":null,"completion_tokens":null,"cost":null,"cached_tokens":null}})");
  auto u = usage_of(out.value());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->prompt_tokens, 0u);
  EXPECT_EQ(u->completion_tokens, 0u);
  EXPECT_FALSE(u->cost);
}

TEST_F(ChatCallTest, TimeOutsAndTransportFailures) {
  auto late = models::json_reply(200, models::completion(parse(R"({"content":"late"})")));
  late["head_delay"] = 5;
  Standin server(models::script({models::completions_route({late, late})}));
  auto slow = call(server.url("/v1"), chat_body("gpt-x", {}), kKey, 500ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.code(), ErrorCode::timed_out);
  EXPECT_EQ(slow.error(), "Acme did not respond in time.");

  // A cancel is its own code too.
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto stopped = chat(10s, *client_, acme(server.url("/v1"), kKey), chat_body("gpt-x", {}), token);
  canceller.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.code(), ErrorCode::cancelled);

  auto refused = call("http://someone:s3cret@127.0.0.1:9/v1", chat_body("gpt-x", {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), ErrorCode::unavailable);
  EXPECT_THAT(refused.error(), StartsWith("Could not connect to Acme ("));
  EXPECT_THAT(refused.error(), Not(HasSubstr("s3cret")));

  // A body cut short after the head is a failed read.
  models::StreamReply cut;
  cut.headers = {{"Content-Type", "application/json"}, {"Content-Length", "500"}};
  cut.body = models::pieces({R"({"choices":)"});
  cut.framing = "length";
  cut.end = "close";
  server.set_script(models::script({models::completions_route({cut.to_json()})}));
  auto broken = call(server.url("/v1"), chat_body("gpt-x", {}));
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error(), StartsWith("Reading Acme's reply failed: "));
}

TEST_F(ChatCallTest, OverlongRepliesAreNotHeldWhole) {
  const std::string big(http::kMaxWholeBodyBytes + 1000, 'x');
  Standin server(models::script({models::completions_route({
      models::ollama_chat(models::split_every(big, 256 << 10)).to_json(),  // 200, any bytes
      models::text_reply(500, big),
  })}));
  auto ok_status = call(server.url("/v1"), chat_body("gpt-x", {}));
  ASSERT_FALSE(ok_status.ok());
  EXPECT_EQ(ok_status.code(), ErrorCode::invalid);
  EXPECT_EQ(ok_status.error(), "Reading Acme's reply failed: the reply is larger than 4194304 bytes");
  // An error body is cut at the cap and still explained.
  auto error_status = call(server.url("/v1"), chat_body("gpt-x", {}));
  ASSERT_FALSE(error_status.ok());
  EXPECT_THAT(error_status.error(), StartsWith("Acme had a server error (HTTP 500); try again shortly. (xxx"));
}

TEST(ReplyReading, ToolCallsArguments) {
  const auto message = parse(R"({"tool_calls":[
      {"function":{"name":"a","arguments":{"x":1}}},
      {"function":{"arguments":"{}"}},
      {"function":{"name":"b","arguments":"{\"y\":2}"}},
      {"function":{"name":"c","arguments":"not json"}},
      {"function":{"name":"d","arguments":"\"text\""}},
      {"function":{"name":"e"}},
      "junk"]})");
  std::vector<std::string> seen;
  for (const auto& c : tool_calls_of(message)) seen.push_back(c.name + " " + json::write(c.arguments));
  EXPECT_THAT(seen, ElementsAre(R"(a {"x":1})", R"(b {"y":2})", "c {}", "d {}", "e {}"));
  EXPECT_TRUE(tool_calls_of(parse(R"({"tool_calls":{}})")).empty());
}

TEST(ReplyReading, AssistantMessage) {
  EXPECT_EQ(json::write(assistant_message("Done.", "I thought", {})), R"({"role":"assistant","content":"Done."})");
  const std::vector<AssistantToolCall> calls = {{"c1", "ls", parse(R"({"path":"."})")}};
  EXPECT_EQ(json::write(assistant_message("", "  plan  ", calls)),
            R"({"role":"assistant","content":"","reasoning_content":"  plan  ","tool_calls":[{"id":"c1",)"
            R"("type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}}]})");
  EXPECT_EQ(json::write(assistant_message("", " \n ", calls)).find("reasoning_content"), std::string::npos);
}

TEST(ReplyReading, UsageOfBothDialects) {
  struct Case {
    const char* reply;
    std::optional<TokenUsage> expected;
  };
  const Case cases[] = {
      {R"({"message":{}})", std::nullopt},
      {R"({"eval_count":12})", TokenUsage{std::nullopt, 0, 12}},
      {R"({"prompt_eval_count":7})", TokenUsage{std::nullopt, 7, 0}},
      {R"({"prompt_eval_count":-1,"eval_count":3})", TokenUsage{std::nullopt, 0, 3}},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":null,"cost":1}})", TokenUsage{1.0, 3, 0}},
      {R"({"usage":{"prompt_tokens":2.5,"cost":"0.1"}})", TokenUsage{std::nullopt, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto u = usage_of(parse(c.reply));
    ASSERT_EQ(u.has_value(), c.expected.has_value());
    if (!u) continue;
    EXPECT_EQ(u->prompt_tokens, c.expected->prompt_tokens);
    EXPECT_EQ(u->completion_tokens, c.expected->completion_tokens);
    EXPECT_EQ(u->cost, c.expected->cost);
  }
}

TEST(ReplyReading, CachedTokensFallBackToTheHitCount) {
  auto out = normalise_reply("Acme", parse(R"({"choices":[{"message":"not an object"}],)"
                                           R"("usage":{"prompt_cache_hit_tokens":7}})"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(json::write(out.value()),
            R"({"message":{"role":"assistant","content":"","thinking":""},)"
            R"("usage":{"prompt_tokens":null,"completion_tokens":null,"cost":null,"cached_tokens":7}})");
}

}  // namespace
}  // namespace mv::llm
