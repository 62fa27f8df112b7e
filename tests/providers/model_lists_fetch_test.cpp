// Provider model lists: reading listing entries, fetching "<base_url>/models" from the HTTP
// stand-in in every accepted shape, failure sentences, the ten-minute cache and hand-typed
// models.

#include "providers/model_lists.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "support/fake_runtime_admin.hpp"
#include "support/standin.hpp"
#include "support/app_test.hpp"
#include "support/temp_home.hpp"

namespace mv::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace t = mv::testing;

class ModelListTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    state().parts.manage(std::make_shared<secrets::SecretStore>(fake_));
  }
  void TearDown() override {
    AppTest::TearDown();
  }

  // The name "Prov " plus the id is what the error sentences show. Tests that save no key pass a
  // preset other than the default "openai".
  static ProviderConfig provider(const std::string& id, const std::string& base_url, const std::string& preset = "openai") {
    ProviderConfig c;
    c.id = id;
    c.name = "Prov " + id;
    c.preset = preset;
    c.base_url = base_url;
    c.enabled = true;
    return c;
  }

  static std::vector<std::string> ids(const std::vector<ProviderModel>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  }

  std::shared_ptr<secrets::FakeBackend> fake_ = std::make_shared<secrets::FakeBackend>();
};

TEST(ModelListEntry, IdsAndFigures) {
  // No id means the entry is rejected as a whole. An empty figure means unknown, which is not the
  // same as false.
  struct Case {
    const char* entry;
    std::optional<std::string> id;
    std::optional<std::uint64_t> context;
    std::optional<bool> tools;
    std::optional<bool> output_text;
  };
  // One leading "models/" is removed, so "models/models/x" becomes "models/x". A context length
  // counts only as a positive whole number. A parameter list without "tools" gives false, while a
  // value that is not a list leaves it unknown.
  const Case cases[] = {
      {R"("gpt-4o")", "gpt-4o", {}, {}, {}},
      {R"("models/gemini-2.0-flash")", "gemini-2.0-flash", {}, {}, {}},
      {R"({"id":"models/models/x"})", "models/x", {}, {}, {}},
      {R"({"name":"no id"})", std::nullopt, {}, {}, {}},
      {R"({"id":5})", std::nullopt, {}, {}, {}},
      {R"(7)", std::nullopt, {}, {}, {}},
      {R"({"id":"a","context_length":131072})", "a", 131072, {}, {}},
      {R"({"id":"a","context_length":0})", "a", {}, {}, {}},
      {R"({"id":"a","context_length":8192.5})", "a", {}, {}, {}},
      {R"({"id":"a","context_length":-1})", "a", {}, {}, {}},
      {R"({"id":"a","supported_parameters":["temperature","tools"]})", "a", {}, true, {}},
      {R"({"id":"a","supported_parameters":["temperature"]})", "a", {}, false, {}},
      {R"({"id":"a","supported_parameters":"tools"})", "a", {}, {}, {}},
      {R"({"id":"a","architecture":{"output_modalities":["image","text"]}})", "a", {}, {}, true},
      {R"({"id":"a","architecture":{"output_modalities":["image"]}})", "a", {}, {}, false},
  };
  for (const auto& c : cases) {
    const auto m = parse_model_entry(json::parse(c.entry).value());
    ASSERT_EQ(m.has_value(), c.id.has_value()) << c.entry;
    if (!m) continue;
    EXPECT_EQ(m->id, *c.id) << c.entry;
    EXPECT_EQ(m->context_length, c.context) << c.entry;
    EXPECT_EQ(m->tools, c.tools) << c.entry;
    EXPECT_EQ(m->output_text, c.output_text) << c.entry;
  }
}

TEST(ModelListEntry, PricesAndFree) {
  struct Case {
    const char* pricing;
    std::optional<std::pair<double, double>> prices;
    bool free;
  };
  using P = std::pair<double, double>;
  // Prices per token come out per million: "0.000003" times 1,000,000 is 3.0. Both prompt and
  // completion must be present and be numbers of zero or more, or there are no prices. Free needs
  // both at zero; an image price of 0.01 or a null web_search also rules it out, while
  // internal_reasoning has no say.
  const Case cases[] = {
      {R"({"prompt":"0.000003","completion":"0.000015"})", P{3.0, 15.0}, false},
      {R"({"prompt":0.0000025,"completion":0.00001})", P{2.5, 10.0}, false},
      {R"({"prompt":"0.00000011","completion":"0.0000004"})", P{0.11, 0.4}, false},
      {R"({"prompt":"-1","completion":"0.000015"})", std::nullopt, false},
      {R"({"prompt":"abc","completion":"0"})", std::nullopt, false},
      {R"({"prompt":"0.000001"})", std::nullopt, false},
      {R"({"prompt":"0","completion":"0","request":"0"})", P{0.0, 0.0}, true},
      {R"({"prompt":0,"completion":0,"request":0,"image":"0.01"})", P{0.0, 0.0}, false},
      {R"({"prompt":"0","completion":"0","web_search":null})", P{0.0, 0.0}, false},
      {R"({"prompt":"0","completion":"0","internal_reasoning":"5"})", P{0.0, 0.0}, true},
      {R"({"prompt":"0"})", std::nullopt, false},
      {R"("free")", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string entry = std::string(R"({"id":"m","pricing":)") + c.pricing + "}";
    const auto m = parse_model_entry(json::parse(entry).value());
    ASSERT_TRUE(m.has_value());
    // The doubles are compared exactly, so a change in how the scaling rounds can fail this, for
    // example by giving a neighbour of 0.11.
    EXPECT_EQ(m->prices, c.prices) << c.pricing;
    EXPECT_EQ(m->free, c.free) << c.pricing;
  }
}

TEST_F(ModelListTest, ListingShapes) {
  struct Case {
    const char* body;
    std::vector<std::string> ids;
  };
  // "data" is preferred to "models" even when it is empty. JSON of a shape without a usable list
  // gives an empty result, not an error. Ids come back sorted and merged.
  const Case cases[] = {
      {R"({"data":[{"id":"b","context_length":1},{"id":"a"},{"id":"b","context_length":2}]})", {"a", "b"}},
      {R"({"models":["models/x","y"]})", {"x", "y"}},
      {R"(["ab","a",{"id":"a"},"b"])", {"a", "ab", "b"}},
      {R"({"data":{"id":"a"}})", {}},
      {R"({"data":[],"models":["z"]})", {}},
      {R"({"object":"list"})", {}},
      {R"("text")", {}},
  };
  t::Standin s;
  const ProviderConfig p = provider("p", s.url("/v1"), "custom");
  for (const auto& c : cases) {
    // The same provider gets a different list on each pass, which works because fetch_models does
    // not answer from the cache.
    s.set_script(t::script({t::provider_models("/v1", json::parse(c.body).value())}));
    auto listed = fetch_models(state(), p);
    ASSERT_TRUE(listed.ok()) << c.body << ": " << listed.error();
    EXPECT_EQ(ids(*listed), c.ids) << c.body;
  }
  // The first of equal ids in the provider's order stays.
  s.set_script(t::script({t::provider_models("/v1", json::parse(cases[0].body).value())}));
  EXPECT_EQ(fetch_models(state(), p)->at(1).context_length, 1u);
}

TEST_F(ModelListTest, RequestCarriesTheKeyAndTheProvidersHeaders) {
  t::Standin s(t::script({t::provider_models("/api/v1", t::model_ids({"m"}))}));
  // Trailing slashes are dropped before "/models" is added, giving "/api/v1/models".
  ProviderConfig p = provider("or", s.url("/api/v1///"), "openrouter");
  p.extra_headers = std::map<std::string, std::string>{{"HTTP-Referer", "https://example.org"}};
  ASSERT_TRUE(secrets::set(state(), "provider:or", "sk-or-secret-123").ok());
  ASSERT_TRUE(fetch_models(state(), p).ok());
  const auto req = s.requests().at(0);
  EXPECT_EQ(req.at("method"), "GET");
  EXPECT_EQ(req.at("path"), "/api/v1/models");
  std::vector<std::string> headers;
  // Recorded headers are name and value pairs. Headers other than these three are left out, but
  // the order of the three is kept and checked below.
  for (const auto& h : req.at("headers")) {
    const std::string name = h.at(0);
    if (name == "Authorization" || name == "X-Title" || name == "HTTP-Referer") headers.push_back(name + ": " + h.at(1).get<std::string>());
  }
  EXPECT_THAT(headers, ElementsAre("Authorization: Bearer sk-or-secret-123", "X-Title: Morrowvane Vesk Edition",
                                   "HTTP-Referer: https://example.org"));
}

TEST_F(ModelListTest, FailureSentencesNameTheProviderAndHideTheKey) {
  const std::string key = "sk-live-abcdef123456";
  ASSERT_TRUE(secrets::set(state(), "provider:p", key).ok());
  t::Standin s;
  const ProviderConfig p = provider("p", s.url("/v1"));

  // The server repeats the key in its error text, which the sentence quotes, so the key must be
  // replaced there first.
  json::Ordered echo = json::Ordered::object();
  echo["error"] = json::Ordered{{"message", "Incorrect API key provided: " + key}};
  s.set_script(t::script({t::provider_models("/v1", echo, 401)}));
  auto r = fetch_models(state(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Prov p rejected the API key (HTTP 401). Check it in Settings > Cloud providers. (Incorrect API key "
            "provided: [redacted])");

  json::Ordered limited = t::text_reply("", 429);
  limited["headers"] = json::Ordered::array();
  limited["headers"].push_back(json::Ordered::array({"Retry-After", "30"}));
  s.set_script(t::script({t::route("GET", "/v1/models", limited)}));
  r = fetch_models(state(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Prov p rate limit reached (HTTP 429). Retry after 30 s.");

  // Status 200 is not enough: a body that does not parse is an error, unlike the parsed but
  // listless bodies in ListingShapes.
  s.set_script(t::script({t::route("GET", "/v1/models", t::text_reply("<html>", 200))}));
  r = fetch_models(state(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Prov p sent a model list that is not JSON.");

  r = fetch_models(state(), provider("p", t::closed_address() + "/v1"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("Could not connect to Prov p ("));
}

TEST_F(ModelListTest, SecondListingWithinTheFreshnessLimitSendsNoRequest) {
  t::Standin s(t::script({t::provider_models("/v1", t::model_ids({"a", "b"}))}));
  auto now = std::chrono::steady_clock::now();
  // The cache reads the local through the reference, so moving now ages entries without sleeping.
  // The variable has to outlive the cache calls made here.
  model_cache(state()).set_clock([&now] { return now; });
  ProviderConfig p = provider("p", s.url("/v1"), "custom");

  EXPECT_THAT(ids(list_models(state(), p).value()), ElementsAre("a", "b"));
  now += std::chrono::seconds(599);
  EXPECT_THAT(ids(list_models(state(), p).value()), ElementsAre("a", "b"));
  EXPECT_EQ(s.requests().size(), 1u);

  // Stale after 600 s: asked again, and the new list replaces the old one.
  s.set_script(t::script({t::provider_models("/v1", t::model_ids({"c"}))}));
  // 599 + 1 = 600 s: an age equal to the limit is already stale.
  now += std::chrono::seconds(1);
  EXPECT_THAT(ids(list_models(state(), p).value()), ElementsAre("c"));
  EXPECT_EQ(s.requests().size(), 2u);
  EXPECT_THAT(ids(list_models(state(), p).value()), ElementsAre("c"));
  EXPECT_EQ(s.requests().size(), 2u);

  // Another base URL is another entry.
  p.base_url = s.url("/v1/");
  // Both spellings request "/v1/models", but the cache goes by the URL as configured.
  EXPECT_THAT(ids(list_models(state(), p).value()), ElementsAre("c"));
  EXPECT_EQ(s.requests().size(), 3u);
}

TEST(ModelListCacheBound, ANewKeyPastTheBoundTakesTheOldestPlace) {
  ModelListCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  // Fills the cache to its bound, with times 5, 11, 12 and so on, so p0 is the oldest. The p2
  // check at the end needs a bound of at least three.
  for (std::size_t i = 0; i < kModelListsKept; ++i)
    cache.store("p" + std::to_string(i) + "|u", t0 + std::chrono::seconds(i == 0 ? 5 : i + 10), {});
  cache.store("p1|u", t0 + std::chrono::seconds(100), {});  // a key already there replaces its own
  EXPECT_TRUE(cache.contains("p0|u"));
  cache.store("new|u", t0 + std::chrono::seconds(200), {});
  EXPECT_TRUE(cache.contains("new|u"));
  EXPECT_FALSE(cache.contains("p0|u"));  // stored longest ago
  EXPECT_TRUE(cache.contains("p1|u"));
  // With p1 renewed at 100, p2 at 12 is the oldest left, so its presence shows that just one entry
  // was dropped.
  EXPECT_TRUE(cache.contains("p2|u"));
}

TEST_F(ModelListTest, FailedListingsAreNotCached) {
  // The replies are handed out in turn, 503 first, so the second call succeeds only by asking the
  // server again.
  t::Standin s(t::script({t::route_seq("GET", "/v1/models", {t::text_reply("down", 503), t::json_reply(t::model_ids({"a"}))})}));
  const ProviderConfig p = provider("p", s.url("/v1"), "custom");
  auto first = list_models(state(), p);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Prov p had a server error (HTTP 503); try again shortly. (down)");
  EXPECT_THAT(ids(list_models(state(), p).value()), ElementsAre("a"));
  EXPECT_EQ(s.requests().size(), 2u);
}

TEST_F(ModelListTest, HandTypedModels) {
  // Unreachable: the hand-typed models alone, duplicates kept, no error.
  ProviderConfig down = provider("down", t::closed_address() + "/v1", "custom");
  down.manual_models = std::vector<std::string>{"m1", "m1"};
  EXPECT_THAT(ids(list_models(state(), down).value()), ElementsAre("m1", "m1"));
  // An empty list counts as no hand-typed models, so the connection error comes through.
  down.manual_models = std::vector<std::string>{};
  EXPECT_FALSE(list_models(state(), down).ok());

  // Listed: added after the provider's list, each id once.
  t::Standin s(t::script({t::provider_models("/v1", t::model_ids({"b", "a"}))}));
  ProviderConfig up = provider("up", s.url("/v1"), "custom");
  // "a" is already listed and the second "z" is a repeat, so just "z" and "y" are added, in typed
  // order after the sorted list.
  up.manual_models = std::vector<std::string>{"z", "a", "z", "y"};
  auto listed = list_models(state(), up).value();
  EXPECT_THAT(ids(listed), ElementsAre("a", "b", "z", "y"));
  EXPECT_EQ(listed[2], ProviderModel::manual("z"));
  // From the cache as well, and the cache holds only the fetched list.
  EXPECT_THAT(ids(list_models(state(), up).value()), ElementsAre("a", "b", "z", "y"));
  // manual_models has no part in the cache key, so the changed provider still hits the same entry.
  up.manual_models.reset();
  EXPECT_THAT(ids(list_models(state(), up).value()), ElementsAre("a", "b"));
  EXPECT_EQ(s.requests().size(), 1u);
}

TEST_F(ModelListTest, ImageServersHaveNoModels) {
  // This server would answer if asked, so the empty request log shows that the preset alone
  // decides, before any fetch and in spite of the hand-typed "sdxl".
  t::Standin s(t::script({t::provider_models("", t::model_ids({"a"}))}));
  ProviderConfig p = provider("draw", s.base_url(), "sdwebui");
  p.manual_models = std::vector<std::string>{"sdxl"};
  auto listed = list_models(state(), p);
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, IsEmpty());
  EXPECT_THAT(s.requests(), IsEmpty());
}

}  // namespace
}  // namespace mv::providers
