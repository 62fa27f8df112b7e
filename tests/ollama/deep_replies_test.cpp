// Model servers that answer with JSON nested far deeper than any reader takes: each reply path
// (the local runtime's model list, a local chat line, a provider's model list, a server-sent
// event) refuses the text instead of ending the program, and the next exchange is served.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/local_runtime.hpp"
#include "ollama/streaming.hpp"
#include "ollama/streaming_fixture.hpp"
#include "providers/model_lists.hpp"

namespace mv::ollama::testing {
namespace {

using ::testing::ElementsAre;
namespace models = mv::testing::models;
using mv::testing::Standin;

// The number of nested levels. Each level costs at least one bracket at both ends, so the array
// text alone is 100'000 characters long.
constexpr std::size_t kDeep = 50'000;

// The brackets balance, so the text is well-formed JSON and its depth is the one reason to refuse
// it.
std::string deep_array() { return std::string(kDeep, '[') + std::string(kDeep, ']'); }

// {"message":{"content":{"a":{"a":...}},"role":"x"},...}: a deep member followed by others.
std::string deep_member_then_more() {
  // Opens two objects, nests kDeep more under "content", closes those and then carries on with
  // "role" and "done". A reader that gives up inside the deep part must refuse the whole text and
  // not pick up again at the members behind it.
  std::string s = "{\"message\":{\"content\":";
  for (std::size_t i = 0; i < kDeep; ++i) s += "{\"a\":";
  s += "1";
  s.append(kDeep, '}');
  s += ",\"role\":\"assistant\"},\"done\":false}";
  return s;
}

// Puts the body into the script as a JSON string. The nesting is then mere text to the script, and
// it becomes structure only when the client under test parses the reply.
json::Ordered raw_reply(std::string body) {
  json::Ordered r = json::Ordered::object();
  r["status"] = 200;
  r["headers"] = json::Ordered::array({json::Ordered::array({"Content-Type", "application/json"})});
  r["body"] = std::move(body);
  return r;
}

using DeepRepliesTest = StreamTest;

TEST_F(DeepRepliesTest, LocalModelListIsRefusedWithASentence) {
  // The two replies are served in turn, one for each pass of the loop below.
  Standin s(models::script({{"GET", "/api/tags", {raw_reply(deep_array()), raw_reply(deep_member_then_more())}}}));
  use_local(s.base_url());
  for (int i = 0; i < 2; ++i) {
    auto listed = list_tags(state());
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), std::string("Unexpected reply from Ollama: ") + json::kTooDeepText);
  }
  // The same server on the same address now gives a shallow reply, which shows that the refusals
  // left nothing behind that spoils the next exchange.
  s.set_script(models::script({{"GET", "/api/tags", {raw_reply(R"({"models":[]})")}}}));
  auto listed = list_tags(state());
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TEST_F(DeepRepliesTest, ChatLinesTooDeepAreSkippedAndTheAnswerGoesOn) {
  // Each deep text ends in a newline, so it counts as one line of the stream. The two lines must
  // vanish without an error event, leaving just the token and the done.
  Standin s(models::script({models::ollama_route(
      {models::ollama_chat({deep_array() + "\n", deep_member_then_more() + "\n", models::ndjson_content("Hi"),
                            models::ndjson_done(3, 1, 1000)})
           .to_json()})}));
  use_local(s.base_url());
  EXPECT_THAT(kinds_and_texts(run("llama3")), ElementsAre("token:Hi", "done"));
}

TEST_F(DeepRepliesTest, ServerSentEventsTooDeepAreSkippedAndTheAnswerGoesOn) {
  // The blank line after each data field ends that event, so the deep texts stay apart from the
  // good event that follows them.
  Standin s(models::script({models::completions_route(
      {models::sse_stream({"data: " + deep_array() + "\n\n", "data: " + deep_member_then_more() + "\n\n",
                           models::sse_content("Hi"), models::sse_done()})
           .to_json()})}));
  use_cloud(s.url("/v1"));
  EXPECT_THAT(kinds_and_texts(run("acme::gpt-x")), ElementsAre("token:Hi", "done"));
}

TEST_F(DeepRepliesTest, ProviderModelListIsRefusedWithASentence) {
  Standin s(models::script({{"GET", "/v1/models", {raw_reply(deep_array())}}}));
  providers::ProviderConfig p;
  p.id = "deep";
  p.name = "Deep";
  p.preset = "openai";
  p.base_url = s.url("/v1");
  p.enabled = true;
  // Emptied before each fetch, so that a list kept from earlier cannot stand in for the scripted
  // reply; the last clear in this test leaves nothing for others to find.
  providers::model_cache(state()).clear();
  auto r = providers::fetch_models(state(), p);
  ASSERT_FALSE(r.ok());
  // The sentence uses the provider's name "Deep", not its id "deep", and a text nested too deep is
  // reported in the same words as one that is not JSON.
  EXPECT_EQ(r.error(), "Deep sent a model list that is not JSON.");

  s.set_script(models::script({{"GET", "/v1/models", {raw_reply(R"({"data":[{"id":"m"}]})")}}}));
  providers::model_cache(state()).clear();
  r = providers::fetch_models(state(), p);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  providers::model_cache(state()).clear();
}

}  // namespace
}  // namespace mv::ollama::testing
