/*
 * Checks how a model id becomes a price and a price becomes a cost. An id such as "anth::gpt" is
 * split into a provider and a model; the provider's host gives a family, which selects the
 * built-in models and then, if a list is passed, the prefix for external ids. Other tests cover
 * the parsing of the built-in document, which is all or nothing, and of user prices, which is
 * entry by entry. The cost tests need no database.
 */
#include <gtest/gtest.h>

#include "usage/pricing.hpp"
#include "usage_fixture.hpp"

namespace mv::usage::testing {
namespace {

using pricing::ListSource;

class PricingTest : public UsageTest {
 protected:
  // Looks the id up on the fixture's database connection, which the look-up needs to read the
  // configured providers. A null list limits the search to the built-in prices.
  std::optional<pricing::ListPrice> look(const std::string& id, const pricing::OrCache* external = nullptr) {
    return state().db.with([&](app::Connection& c) { return pricing::list_price(c, id, external); });
  }
};

TEST(BuiltinPrices, TheDocumentReadsWhole) {
  const auto& list = pricing::builtin_prices();
  EXPECT_EQ(list.as_of, "2026-11-07");
  std::size_t models = 0;
  for (const char* f : {"anthropic", "openai", "gemini", "deepseek", "moonshot", "mistral", "xai", "groq"}) {
    // The assertion stops the test before at() could throw for a missing family.
    ASSERT_TRUE(list.providers.count(f)) << f;
    models += list.providers.at(f).models.size();
  }
  EXPECT_EQ(models, 71u);
  // The family is present without models on purpose of look-up: its ids are still recognised and
  // can be priced from the external list.
  EXPECT_TRUE(list.providers.at("moonshot").models.empty());
}

TEST(BuiltinPrices, AFaultyDocumentGivesTheEmptyList) {
  // Any fault, even one model without an output price, empties the whole list, so a half-read
  // document cannot leave some models silently unpriced.
  const char* cases[] = {
      R"({"providers":{}})",                                             // no as_of
      R"({"as_of":"d"})",                                                // no providers
      R"({"as_of":"d","providers":{"x":{"models":[]}}})",                // family without source
      R"({"as_of":"d","providers":{"x":{"source":"s","models":[{"id":"m","input":1}]}}})",  // no output
      R"({"as_of":"d","providers":{}} trailing)",
      "not json",
  };
  for (const char* doc : cases) {
    const auto list = pricing::BuiltinPriceList::parse(doc);
    EXPECT_EQ(list.as_of, "") << doc;
    EXPECT_TRUE(list.providers.empty()) << doc;
  }
  const auto ok = pricing::BuiltinPriceList::parse(
      R"({"as_of":"d","x":1,"providers":{"f":{"source":"s","models":[{"id":"m","input":1,"output":2,"note":"n"}]}}})");
  ASSERT_EQ(ok.providers.at("f").models.size(), 1u);
  EXPECT_TRUE(ok.providers.at("f").models[0].aliases.empty());
  EXPECT_FALSE(ok.providers.at("f").models[0].cache_read.has_value());
}

TEST_F(PricingTest, BuiltinLookUpByIdAliasAndDateSuffix) {
  use_providers();
  struct Case {
    const char* id;
    std::optional<double> input;  // nullopt: no price
  };
  // The id must match exactly, or match once a trailing date of eight digits, plain or dashed, is
  // cut off. A date is cut only when something stands before it, and aliases accept a date as
  // well. The family comes from the provider, so "gpt-4o" finds nothing without one.
  const Case cases[] = {
      {"anth::claude-sonnet-4-5", 3},             // alias
      {"anth::claude-sonnet-4-5-20250929", 3},    // id
      {"anth::claude-sonnet-4-6-20260101", 3},    // id + eight-digit date
      {"anth::claude-sonnet-4-6-2026-01-01", 3},  // id + dashed date
      {"anth::claude-opus-4-5-20991231", 5},      // alias + date
      {"anth::claude-sonnet-4-6-2026010", std::nullopt},  // seven digits
      {"anth::-20260101", std::nullopt},                  // nothing before the date
      {"anth::Claude-Sonnet-4-6", std::nullopt},          // case-sensitive
      {"oa::gpt-4o", 2.5},
      {"gq::openai/gpt-oss-20b", 0.075},
      {"rt::anthropic/claude-sonnet-4-5", std::nullopt},  // a router host has no family
      {"nobody::gpt-4o", std::nullopt},                   // no such provider
      {"gpt-4o", std::nullopt},                           // a bare id
  };
  for (const auto& c : cases) {
    const auto p = look(c.id);
    // Presence is asserted before the value is read; cases that expect no price end at the next
    // line.
    ASSERT_EQ(p.has_value(), c.input.has_value()) << c.id;
    if (!p) continue;
    EXPECT_EQ(p->input, *c.input) << c.id;
    EXPECT_EQ(p->source, ListSource::builtin);
    EXPECT_EQ(p->as_of, "2026-11-07");
  }
  const auto s = look("anth::claude-sonnet-4-5");
  EXPECT_EQ(s->output, 15);
  EXPECT_EQ(s->cache_read, 0.3);
  EXPECT_FALSE(look("gq::openai/gpt-oss-20b")->cache_read.has_value());
}

TEST_F(PricingTest, ExternalLookUpFollowsFamiliesAndMatchKeys) {
  use_providers();
  pricing::OrCache ext;
  ext.fetched_at = 1'800'000'000;  // 2027-01-15 08:00 UTC
  // The first and last entries have the same match key, "claude-x-1-5", since "." is read as "-".
  // Their prices, 7 and 99, show which one was chosen.
  ext.models = {{"anthropic/claude-x-1.5", 7, 8, 0.7},
                {"moonshotai/kimi-k3", 1, 2, std::nullopt},
                {"groq/llama", 1, 1, std::nullopt},
                {"anthropic/claude-x-1-5", 99, 99, std::nullopt}};
  TzScope tz("UTC0");
  struct Case {
    const char* id;
    std::optional<double> input;
  };
  // "groq/llama" is in the list, yet "gq::llama" finds nothing: a family without a prefix is not
  // looked up there under its own name.
  const Case cases[] = {
      {"anth::claude-x-1.5", 7},   // the first match in stored order
      {"anth::CLAUDE-X-1-5", 7},   // lower-cased, "." read as "-"
      {"moon::kimi-k3", 1},        // a family without built-in models
      {"gq::llama", std::nullopt}, // groq has no prefix
      {"anth::claude-y", std::nullopt},
      {"anth::claude-sonnet-4-5", 3},  // the built-in list comes first
  };
  for (const auto& c : cases) {
    const auto p = look(c.id, &ext);
    ASSERT_EQ(p.has_value(), c.input.has_value()) << c.id;
    if (p) {
      EXPECT_EQ(p->input, *c.input) << c.id;
    }
  }
  const auto e = look("anth::claude-x-1.5", &ext);
  EXPECT_EQ(e->source, ListSource::external);
  EXPECT_EQ(e->as_of, "2027-01-15");
  EXPECT_EQ(e->cache_read, 0.7);
  EXPECT_FALSE(look("anth::claude-x-1.5").has_value());  // without the list
  {
    // POSIX zone strings count hours west of Greenwich, so "XST-14" is UTC+14 and "YST11" is
    // UTC-11. The fetch time of 08:00 UTC becomes 22:00 on the 15th in the first and 21:00 on the
    // 14th in the second, so as_of is the local date.
    TzScope east("XST-14");
    EXPECT_EQ(look("anth::claude-x-1.5", &ext)->as_of, "2027-01-15");
    TzScope west("YST11");
    EXPECT_EQ(look("anth::claude-x-1.5", &ext)->as_of, "2027-01-14");
  }
}

TEST_F(PricingTest, UnreadableProvidersGiveNoFamily) {
  set("providers", R"([{"id":"anth","name":"A"}])");
  // The stored provider lacks most of its fields; in the next case the fields are there but the
  // URL does not parse. Both times the result is no price, not an error.
  EXPECT_FALSE(look("anth::claude-sonnet-4-5").has_value());
  set("providers", R"([{"id":"anth","name":"A","preset":"x","base_url":"not a url","enabled":true}])");
  EXPECT_FALSE(look("anth::claude-sonnet-4-5").has_value());
}

// Family names and external prefixes are separate vocabularies, as "gemini" and "google/" show.
// Family names are case-sensitive, while match keys are lower-cased.
TEST(PricingKeys, MatchKeyAndPrefixes) {
  EXPECT_EQ(pricing::match_key("GPT-4.1.Mini"), "gpt-4-1-mini");
  EXPECT_EQ(pricing::external_prefix("gemini"), "google/");
  EXPECT_EQ(pricing::external_prefix("xai"), "x-ai/");
  EXPECT_FALSE(pricing::external_prefix("groq").has_value());
  EXPECT_FALSE(pricing::external_prefix("Anthropic").has_value());
  EXPECT_EQ(pricing::family_of_host("api.kimi.com"), "moonshot");
  EXPECT_EQ(pricing::family_of_host("api.moonshot.cn"), "moonshot");
  EXPECT_FALSE(pricing::family_of_host("openrouter.ai").has_value());
}

TEST_F(PricingTest, UserPricesAreReadEntryByEntry) {
  auto read = [&] { return state().db.with([](app::Connection& c) { return user_prices(c); }); };
  EXPECT_TRUE(read().empty());
  set("usage_prices", R"({"b":{"input":1,"output":2.5},"a":{"input":0,"output":0,"set_at":5,"x":true}})");
  auto p = read();
  // The size is asserted before the entries are used because p["a"] would add a zero entry for a
  // missing key instead of failing.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.begin()->first, "a");
  EXPECT_EQ(p["a"].set_at, 5);
  EXPECT_EQ(p["b"].set_at, 0);
  EXPECT_EQ(p["b"].output, 2.5);
  // An unreadable entry is skipped alone; the readable ones stay in force.
  for (const char* bad : {R"({"a":{"input":1,"output":2},"b":{"input":1}})",
                          R"({"a":{"input":1,"output":2},"b":{"input":1,"output":2,"set_at":1.5}})",
                          R"({"b":{"input":"1","output":2},"a":{"input":1,"output":2}})", R"({"b":7,"a":{"input":1,"output":2}})"}) {
    set("usage_prices", bad);
    // The faults are a missing output, a fractional set_at, a price given as a string and an entry
    // that is no object. In the last two texts the bad entry stands first, so reading must go on
    // past it.
    p = read();
    ASSERT_EQ(p.size(), 1u) << bad;
    EXPECT_EQ(p["a"].output, 2.0) << bad;
  }
  // When the setting as a whole is no object there are no entries to save, and the result is
  // empty.
  for (const char* bad : {R"([1])", R"("x")"}) {
    set("usage_prices", bad);
    EXPECT_TRUE(read().empty()) << bad;
  }
}

TEST(PricingCosts, ListCostUsesCacheReadOnlyWhenThereIsOne) {
  pricing::ListPrice with{3, 15, 0.3, ListSource::builtin, "d"};
  // 800 uncached tokens at 3, 200 cached at 0.3 and 500 output tokens at 15 make 9960 millionths
  // of a dollar.
  EXPECT_NEAR(pricing::list_price_cost(with, 1000, 500, 200), 0.00996, 1e-15);
  // With 500 cached tokens reported for 100 of input, all 100 are charged at the cached rate.
  // Without the cap the uncached part would be -400 tokens and lower the cost.
  EXPECT_NEAR(pricing::list_price_cost(with, 100, 0, 500), 100 * 0.3 / 1e6, 1e-15);  // cached capped at input
  pricing::ListPrice without{3, 15, std::nullopt, ListSource::external, "d"};
  // Without a cached rate the 200 cached tokens pay the full input price: 1000 * 3 + 500 * 15 =
  // 10500 millionths. A user price has no cached rate either, so it gives the same sum.
  EXPECT_NEAR(pricing::list_price_cost(without, 1000, 500, 200), 0.0105, 1e-15);
  EXPECT_NEAR(pricing::user_price_cost(ModelPrice{3, 15, 0}, 1000, 500), 0.0105, 1e-15);
}

}  // namespace
}  // namespace mv::usage::testing
