// The pure rules of provider configurations: model id forms, the provider list reader, the
// header list, request addresses and the local runtime's address.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/config.hpp"

namespace mv::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

ProviderConfig provider(std::string preset = "openai", std::string base_url = "https://api.example.com/v1") {
  ProviderConfig c;
  c.id = "p";
  c.name = "Example AI";
  c.preset = std::move(preset);
  c.base_url = std::move(base_url);
  c.enabled = true;
  return c;
}

TEST(ModelId, SplitsAtTheFirstSeparatorWithTextOnBothSides) {
  struct Case {
    const char* id;
    std::optional<std::pair<std::string, std::string>> parts;  // nullopt: a bare (local) id
  };
  const Case cases[] = {
      {"gpt-4o", std::nullopt},
      {"llama3.1:8b", std::nullopt},
      {"a:b", std::nullopt},
      {"myprov::gpt-4o", std::pair{"myprov", "gpt-4o"}},
      {"::gpt", std::nullopt},
      {"gpt::", std::nullopt},
      {"::", std::nullopt},
      {":::", std::nullopt},
      {"a::b::c", std::pair{"a", "b::c"}},
      {"a:::b", std::pair{"a", ":b"}},
      {"openrouter::meta/llama-3:free", std::pair{"openrouter", "meta/llama-3:free"}},
  };
  for (const auto& c : cases) {
    auto got = split_model_id(c.id);
    if (!c.parts) {
      EXPECT_FALSE(got.has_value()) << c.id;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.id;
    EXPECT_EQ(got->provider, c.parts->first) << c.id;
    EXPECT_EQ(got->model, c.parts->second) << c.id;
  }
}

TEST(ProviderList, ReadsStoredOrderOptionalMembersAndIgnoresUnknownKeys) {
  auto v = json::parse(R"([
    {"id":"b","name":"B","preset":"custom","base_url":"http://127.0.0.1:8080","enabled":false,
     "extra_headers":null,"manual_models":null,"has_key":true},
    {"id":"a","name":"A","preset":"openai","base_url":"https://api.openai.com/v1","enabled":true,
     "extra_headers":{"X-B":"2","X-A":"1"},"manual_models":["m1","m2"]}
  ])");
  ASSERT_TRUE(v.ok()) << v.error();
  auto list = from_setting(*v);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_FALSE((*list)[0].enabled);
  EXPECT_FALSE((*list)[0].extra_headers.has_value());
  EXPECT_FALSE((*list)[0].manual_models.has_value());
  EXPECT_EQ((*list)[1].id, "a");
  EXPECT_THAT(*(*list)[1].extra_headers, ElementsAre(Pair("X-A", "1"), Pair("X-B", "2")));
  EXPECT_THAT(*(*list)[1].manual_models, ElementsAre("m1", "m2"));
}

TEST(ProviderList, OneBadElementFailsTheWholeList) {
  const char* bad[] = {
      R"({"id":"a"})",  // not an array
      R"([{"id":"a","name":"A","preset":"openai","base_url":"u","enabled":true},
          {"id":"b","name":"B","preset":"openai","base_url":"u"}])",  // missing enabled
      R"([{"id":"a","name":"A","preset":"openai","base_url":"u","enabled":"yes"}])",
      R"([{"id":1,"name":"A","preset":"openai","base_url":"u","enabled":true}])",
      R"([{"id":"a","name":"A","preset":"openai","base_url":"u","enabled":true,"extra_headers":{"X":1}}])",
      R"([{"id":"a","name":"A","preset":"openai","base_url":"u","enabled":true,"manual_models":"m"}])",
      R"([null])",
  };
  for (const char* text : bad) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok()) << text;
    auto list = from_setting(*v);
    EXPECT_FALSE(list.ok()) << text;
  }
  auto v = json::parse(R"([{"id":"a","name":"A","preset":"openai","base_url":"u","enabled":true},{"id":"b"}])");
  auto list = from_setting(*v);
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error(), HasSubstr("entry 2"));
  EXPECT_THAT(list.error(), HasSubstr("missing field `name`"));
}

TEST(ProviderList, WritesRequiredKeysInOrderAndOptionalOnesOnlyWhenPresent) {
  ProviderConfig c = provider();
  EXPECT_EQ(json::write(c.to_json()),
            R"({"id":"p","name":"Example AI","preset":"openai","base_url":"https://api.example.com/v1","enabled":true})");
  c.extra_headers = std::map<std::string, std::string>{{"b", "2"}, {"A", "1"}};
  c.manual_models = std::vector<std::string>{"m"};
  const std::string text = json::write(c.to_json());
  EXPECT_THAT(text, HasSubstr(R"("enabled":true,"extra_headers":{"A":"1","b":"2"},"manual_models":["m"]})"));
  auto back = from_setting(*json::parse("[" + text + "]"));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(json::write((*back)[0].to_json()), text);
}

TEST(Headers, OpenRouterTitleAndExtraHeaderReplacingItWhateverItsCase) {
  auto plain = default_headers(provider("openrouter", "https://openrouter.ai/api/v1"), "sk-1", "m");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_THAT(plain->headers, ElementsAre(Pair("X-Title", "Morrowvane Vesk Edition")));

  ProviderConfig c = provider("openrouter", "https://openrouter.ai/api/v1");
  c.extra_headers = std::map<std::string, std::string>{{"HTTP-Referer", "https://me.example"}, {"x-title", "Mine"}};
  auto r = default_headers(c, "sk-1", "m");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->headers, ElementsAre(Pair("HTTP-Referer", "https://me.example"), Pair("x-title", "Mine")));
}

TEST(Headers, TwoExtraNamesDifferingOnlyInCaseKeepTheLaterInByteOrder) {
  ProviderConfig c = provider();
  c.extra_headers = std::map<std::string, std::string>{{"X-Key", "upper"}, {"x-key", "lower"}, {"A", "a"}};
  auto r = default_headers(c, std::nullopt, "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->headers, ElementsAre(Pair("A", "a"), Pair("x-key", "lower")));
}

TEST(Headers, AnthropicVersionOnlyForTheDomainAndItsSubdomains) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.anthropic.com/v1", true},
      {"https://API.Anthropic.COM/v1/", true},
      {"https://anthropic.com", true},
      {"https://user:pw@eu.api.anthropic.com:8443/v1", true},
      {"https://notanthropic.com/v1", false},
      {"https://anthropic.com.example.net/v1", false},
      {"https://api.example.com/anthropic.com", false},
      {"api.anthropic.com", false},  // no scheme: does not parse, adds nothing
      {"", false},
      {"not a url at all", false},
  };
  for (const auto& [url, expected] : cases) {
    auto r = default_headers(provider("anthropic", url), "sk-1", "claude");
    ASSERT_TRUE(r.ok()) << url << ": " << r.error();
    if (expected)
      EXPECT_THAT(r->headers, ElementsAre(Pair("anthropic-version", "2023-06-01"))) << url;
    else
      EXPECT_THAT(r->headers, IsEmpty()) << url;
  }
}

TEST(Headers, CopiesNameBaseUrlModelAndKeyUnchanged) {
  auto r = default_headers(provider("openai", "https://api.example.com/v1//"), "sk-abc", "gpt-4o");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "Example AI");
  EXPECT_EQ(r->base_url, "https://api.example.com/v1//");
  EXPECT_EQ(r->model, "gpt-4o");
  EXPECT_EQ(r->api_key, std::optional<std::string>("sk-abc"));
}

TEST(Headers, LineBreaksAndNulInHeadersOrKeyAreRefusedWithoutQuotingTheValue) {
  struct Case {
    std::string name, value;
    std::optional<std::string> key;
    const char* expected;
  };
  const Case cases[] = {
      {"X-Evil\r\nHost", "v", "sk-1", "Example AI has an extra header whose name holds a line break"},
      {"X-Token", "secret-1\r\nX-Other: 2", "sk-1", "The extra header \"X-Token\" of Example AI holds a line break"},
      {"X-Token", "secret-1\nmore", "sk-1", "The extra header \"X-Token\" of Example AI holds a line break"},
      {"X-Token", std::string("secret-1\0x", 10), "sk-1", "The extra header \"X-Token\" of Example AI"},
      {"X-Ok", "fine", "sk-secret\r\n", "The API key saved for Example AI holds a line break"},
  };
  for (const auto& c : cases) {
    ProviderConfig p = provider();
    p.extra_headers = std::map<std::string, std::string>{{c.name, c.value}};
    auto r = default_headers(p, c.key, "m");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error(), HasSubstr(c.expected));
    EXPECT_THAT(r.error(), Not(HasSubstr("secret")));
  }
}

TEST(Headers, RequestHeadersPutAuthorizationFirstAndLetAnExtraOneReplaceIt) {
  auto keyed = default_headers(provider("openrouter"), "sk-abc", "m");
  ASSERT_TRUE(keyed.ok());
  EXPECT_THAT(request_headers(*keyed),
              ElementsAre(Pair("Authorization", "Bearer sk-abc"), Pair("X-Title", "Morrowvane Vesk Edition")));

  ProviderConfig c = provider();
  c.extra_headers = std::map<std::string, std::string>{{"AUTHORIZATION", "Token mine"}, {"X-A", "1"}};
  auto replaced = default_headers(c, "sk-abc", "m");
  ASSERT_TRUE(replaced.ok());
  EXPECT_THAT(request_headers(*replaced), ElementsAre(Pair("AUTHORIZATION", "Token mine"), Pair("X-A", "1")));

  auto keyless = default_headers(provider("custom"), std::nullopt, "m");
  ASSERT_TRUE(keyless.ok());
  EXPECT_THAT(request_headers(*keyless), IsEmpty());
}

TEST(RequestUrl, CutsEveryTrailingSlashOfTheBase) {
  EXPECT_EQ(request_url("https://api.example.com/v1//", "/chat/completions"),
            "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(request_url("https://api.example.com/v1", "/models"), "https://api.example.com/v1/models");
}

TEST(Endpoint, DefaultTrimAndRefusals) {
  struct Case {
    std::optional<json::Value> setting;
    std::optional<std::string> value;  // nullopt: refused with `error`
    std::string error;
  };
  const std::string must = "\": it must start with http:// or https://";
  const std::string host = "\": missing or malformed host";
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:11434", ""},
      {json::Value(11434), "http://127.0.0.1:11434", ""},
      {json::Value(nullptr), "http://127.0.0.1:11434", ""},
      {json::Value(" \t\u3000 "), "http://127.0.0.1:11434", ""},
      {json::Value("  http://host:11434///  "), "http://host:11434", ""},
      {json::Value("https://box.lan:8443/ollama/?x=1"), "https://box.lan:8443/ollama/?x=1", ""},
      {json::Value("http://"), std::nullopt, "Invalid Ollama endpoint \"http://" + host},
      {json::Value("http:///x"), std::nullopt, "Invalid Ollama endpoint \"http:///x" + host},
      {json::Value("http:// host"), std::nullopt, "Invalid Ollama endpoint \"http:// host" + host},
      {json::Value("http://ho\u00a0st"), std::nullopt, "Invalid Ollama endpoint \"http://ho\u00a0st" + host},
      {json::Value("localhost:11434"), std::nullopt, "Invalid Ollama endpoint \"localhost:11434" + must},
      {json::Value(" HTTP://host "), std::nullopt, "Invalid Ollama endpoint \" HTTP://host " + must},
      {json::Value("///"), std::nullopt, "Invalid Ollama endpoint \"///" + must},
  };
  for (const auto& c : cases) {
    auto got = endpoint_from_setting(c.setting);
    const std::string label = c.setting ? json::write(*c.setting) : "unset";
    if (c.value) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error(), c.error) << label;
    }
  }
}

TEST(Endpoint, CredentialsInTheAddressNeverReachTheError) {
  auto got = endpoint_from_setting(json::Value("ftp://admin:hunter2@box.lan:11434"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Invalid Ollama endpoint \"ftp://box.lan:11434\": it must start with http:// or https://");
}

}  // namespace
}  // namespace mv::providers
