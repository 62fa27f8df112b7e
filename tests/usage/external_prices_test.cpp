/*
 * Checks the external price list as it is kept on disk and in memory. The text tests use no state:
 * one writes a list and parses it back, the other feeds literal texts to the parser. The
 * shared-cache test then goes through the data directory, where the first usable file becomes the
 * list that later loads return, until a replacement is put in by hand.
 */
#include <gtest/gtest.h>

#include "usage/external_prices.hpp"
#include "usage_fixture.hpp"

namespace mv::usage::testing {
namespace {

using pricing::OrCache;

// Prices are written as floating-point numbers even when whole, so 3 becomes 3.0, and an absent
// cache_read is left out instead of being written as null.
TEST(CacheFile, ReadsWhatItWritesInTheFileForm) {
  OrCache c;
  c.fetched_at = 1'800'000'000;
  c.models = {{"a/b", 3, 15, 0.3}, {"c/d", 0.0375, 40, std::nullopt}};
  const std::string text = pricing::write_cache(c);
  EXPECT_EQ(text,
            R"({"fetched_at":1800000000,"models":[{"id":"a/b","input":3.0,"output":15.0,"cache_read":0.3},)"
            R"({"id":"c/d","input":0.0375,"output":40.0}]})");
  const auto back = pricing::parse_cache(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->fetched_at, c.fetched_at);
  ASSERT_EQ(back->models.size(), 2u);
  EXPECT_EQ(back->models[0].cache_read, 0.3);
  EXPECT_FALSE(back->models[1].cache_read.has_value());
}

TEST(CacheFile, UsableAndUnusableTexts) {
  struct Case {
    const char* text;
    bool usable;
  };
  // Member order and unknown members do not matter, and a null cache_read counts as absent. The
  // time must be written as an integer: 1e3 fails although its value is whole, and
  // 9223372036854775808 is one above the int64 maximum. One bad model rejects the whole text.
  const Case cases[] = {
      {R"({"models":[],"extra":{"x":1},"fetched_at":5})", true},
      {R"( {"fetched_at":-3,"models":[{"id":"a","input":1,"output":2,"cache_read":null,"name":"n"}]} )", true},
      {R"({"fetched_at":1.5,"models":[]})", false},
      {R"({"fetched_at":1e3,"models":[]})", false},
      {R"({"fetched_at":9223372036854775808,"models":[]})", false},
      {R"({"models":[]})", false},
      {R"({"fetched_at":1})", false},
      {R"({"fetched_at":1,"fetched_at":2,"models":[]})", false},
      {R"({"fetched_at":1,"models":{}})", false},
      {R"({"fetched_at":1,"models":[{"id":"a","input":1}]})", false},
      {R"({"fetched_at":1,"models":[{"id":"a","input":"1","output":2}]})", false},
      {R"({"fetched_at":1,"models":[{"id":7,"input":1,"output":2}]})", false},
      {R"({"fetched_at":1,"models":[{"id":"a","input":1,"output":2,"cache_read":"x"}]})", false},
      {R"({"fetched_at":1,"models":[]} x)", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pricing::parse_cache(c.text).has_value(), c.usable) << c.text;
}

using SharedCacheTest = UsageTest;

TEST_F(SharedCacheTest, TheFileIsReadUntilUsableThenNeverAgain) {
  const fs::path file = data_dir() / pricing::kCacheFileName;
  EXPECT_EQ(pricing::load_cache(state()), nullptr);
  mv::testing::write_file(file, R"({"fetched_at":1.5,"models":[]})");
  EXPECT_EQ(pricing::load_cache(state()), nullptr);
  mv::testing::write_file(file, R"({"fetched_at":7,"models":[{"id":"a","input":1,"output":2}]})");
  const auto first = pricing::load_cache(state());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->fetched_at, 7);

  mv::testing::write_file(file, R"({"fetched_at":8,"models":[]})");
  // Comparing pointers, not contents, shows that the same object is handed out and the file
  // holding 8 was not read.
  EXPECT_EQ(pricing::load_cache(state()), first);
  fs::remove(file);
  EXPECT_EQ(pricing::load_cache(state()), first);

  // A newer list replaces it; a holder of the old one keeps it.
  auto newer = std::make_shared<const OrCache>(OrCache{9, {}});
  pricing::price_list_copy(state())->replace(newer);
  EXPECT_EQ(pricing::load_cache(state())->fetched_at, 9);
  EXPECT_EQ(first->models.size(), 1u);
}

}  // namespace
}  // namespace mv::usage::testing
