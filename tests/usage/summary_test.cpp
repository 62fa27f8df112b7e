/*
 * Checks how usage rows are added up for display: today, this week, fourteen days, the models of
 * the last seven days, and totals by reference, along with their labels and order. SummaryTest
 * writes rows at chosen instants through at and asks for the summary at a chosen "now" through
 * run, so each result follows from the two times and the time zone. TzScope has to be in place
 * before either is called, since both turn instants into local dates. The last test goes through
 * the registered commands.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/command_driver.hpp"
#include "usage/commands.hpp"
#include "usage/summary.hpp"
#include "usage_fixture.hpp"

namespace mv::usage::testing {
namespace {

// Sets only the fields the label tests vary; the others keep their defaults.
UsageTotals totals(std::uint64_t tokens, double cost, std::uint64_t unpriced, double api, std::uint64_t estimated) {
  UsageTotals t;
  t.tokens = tokens;
  t.cost = cost;
  t.unpriced = unpriced;
  t.api_equivalent = api;
  t.estimated = estimated;
  return t;
}

TEST(UsageLabel, Forms) {
  struct Case {
    UsageTotals t;
    const char* label;
  };
  // Amounts below one cent take four decimals, so 0.005 shows as $0.0050 and 0.01 as $0.01.
  // Millions start at exactly 1,000,000, which is why 999,999 shows as 1000.0k. The ≈ appears once
  // any call is estimated, and a zero cost is left out when there is an API-equivalent amount or
  // an unpriced call to show instead.
  const Case cases[] = {
      {totals(0, 0, 0, 0, 0), "$0 · 0 tok"},
      {totals(999, 0, 2, 0, 0), "999 tok · price not set"},
      {totals(1000, 0, 0, 1.5, 0), "$1.50 API-equivalent · 1.0k tok"},
      {totals(999'999, 0.004, 0, 0, 0), "$0.0040 · 1000.0k tok"},
      {totals(1'000'000, 0.5, 0, 0, 2), "≈$0.50 · 1.0M tok"},
      {totals(12'345'678, 0.01, 1, 0.009, 1), "≈$0.01 · $0.0090 API-equivalent · 12.3M tok · price not set"},
      {totals(5, 0.005, 0, 0, 0), "$0.0050 · 5 tok"},
  };
  for (const auto& c : cases) EXPECT_EQ(totals_label(c.t), c.label);
}

class SummaryTest : public UsageTest {
 protected:
  // A row at an instant; its day is the local date there (as recording writes it).
  void at(const std::string& id, std::int64_t t, const std::string& model, CostSource src, std::optional<double> cost,
          std::uint64_t input = 100, std::uint64_t output = 10) {
    UsageRow r = make_row(id, model, src, input, output);
    r.at = t;
    r.day = *local_date(t);
    // Replaces the cost make_row chose, so a test can store a cost on an unpriced row or none on a
    // reported one.
    r.cost = cost;
    // The provider is the id's prefix and not a display name, which is what the order and grouping
    // checks expect.
    r.provider = model.substr(0, model.find("::"));
    put(r);
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failed query is
  // reported and an empty summary returned.
  UsageSummary run(std::int64_t now) {
    auto s = state().db.with([&](app::Connection& c) { return summary(c, local_at(now)); });
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : UsageSummary{};
  }
};

// 2027-01-18 is a Monday; 2027-01-24 the Sunday of the same week.
constexpr std::int64_t kMonday0300Utc = 1'800'241'200;  // 2027-01-18T03:00:00Z
constexpr std::int64_t kDay = 86'400;

TEST_F(SummaryTest, AnEmptyTable) {
  TzScope tz("UTC0");
  const auto s = run(kMonday0300Utc);
  EXPECT_EQ(s.today.calls, 0u);
  EXPECT_EQ(s.today.label, "$0 · 0 tok");
  EXPECT_EQ(s.week.label, "$0 · 0 tok");
  EXPECT_EQ(s.today.estimate_note, "");
  EXPECT_TRUE(s.models.empty());
  // The days run from the oldest to today, with today as the fourteenth, and days without calls
  // are listed too.
  ASSERT_EQ(s.days.size(), 14u);
  EXPECT_EQ(s.days.front().day, "2027-01-05");
  EXPECT_EQ(s.days.back().day, "2027-01-18");
  for (const auto& d : s.days) EXPECT_EQ(d.totals.label, "$0 · 0 tok");
  // The text is compared whole, so the order of the keys and the 0.0 form of the amounts are fixed
  // as well.
  EXPECT_EQ(json::write(s.to_json()["today"]),
            R"({"input":0,"output":0,"tokens":0,"calls":0,"cost":0.0,"unpriced":0,"api_equivalent":0.0,)"
            R"("estimated":0,"estimate_note":"","label":"$0 · 0 tok"})");
}

TEST_F(SummaryTest, TheWeekStartsOnTheLocalMonday) {
  // Rows at 12:00 UTC on Saturday 16th through Monday 25th (one a day), then asked on two days
  // in three zones. The zones move "now" across midnight: at 03:00 UTC on Monday the 18th it is
  // still Sunday the 17th in UTC-5, and already 17:00 Monday in UTC+14.
  for (int i = 0; i < 10; ++i) {
    TzScope utc("UTC0");
    // Two days before Monday 03:00 plus nine hours is Saturday 12:00, and each further row is one
    // day later. Noon keeps the UTC date clear of midnight.
    at("r" + std::to_string(i), kMonday0300Utc - 2 * kDay + 9 * 3600 + i * kDay, "oa::gpt-4o", CostSource::computed,
       0.01 * (i + 1));
  }
  struct Case {
    const char* tz;
    std::int64_t now;
    const char* today;
    std::uint64_t today_calls;
    std::uint64_t week_calls;  // rows dated after today count too
  };
  // On Monday the 18th the week holds the rows of the 18th to the 25th, eight of the ten. Seen
  // from Sunday the 17th it began on the 11th, so the 16th and 17th count too.
  const Case cases[] = {
      {"UTC0", kMonday0300Utc, "2027-01-18", 1, 8},                   // Monday: Monday onwards
      {"EST5", kMonday0300Utc, "2027-01-17", 1, 10},  // still Sunday: the week from the 11th holds all
      {"XST-14", kMonday0300Utc, "2027-01-18", 1, 8},
      {"UTC0", kMonday0300Utc + 6 * kDay, "2027-01-24", 1, 8},        // Sunday: seven days
      {"EST5", kMonday0300Utc + 7 * kDay, "2027-01-24", 1, 8},        // Sunday evening in the west
      {"XST-14", kMonday0300Utc + 6 * kDay + 12 * 3600, "2027-01-25", 1, 1},  // Monday again in the east
  };
  for (const auto& c : cases) {
    TzScope tz(c.tz);
    // The rows' days were written in UTC; the summary compares day texts only.
    const auto s = run(c.now);
    EXPECT_EQ(s.days.back().day, c.today) << c.tz << " " << c.now;
    EXPECT_EQ(s.today.calls, c.today_calls) << c.tz << " " << c.now;
    EXPECT_EQ(s.week.calls, c.week_calls) << c.tz << " " << c.now;
    // Each row has 100 input and 10 output tokens.
    EXPECT_EQ(s.week.tokens, c.week_calls * 110) << c.tz;
  }
}

TEST_F(SummaryTest, DaysModelsAndTheirWindows) {
  TzScope tz("UTC0");
  const std::int64_t now = kMonday0300Utc;
  at("edge", now - 604'800, "oa::gpt-4o", CostSource::computed, 0.25);          // exactly 7 days: in models
  at("old", now - 8 * kDay, "anth::claude-sonnet-4-5", CostSource::listed, 1.0);  // 8 days: days only
  at("ancient", now - 40 * kDay, "oa::gpt-4o", CostSource::computed, 5.0);      // outside every window
  at("a", now - 3600, "oa::gpt-4o", CostSource::computed, 0.25);
  const auto s = run(now);
  // Both gpt-4o rows inside the seven days fall into one entry, 2 * 0.25 = 0.50 and 2 * 110 = 220
  // tokens. The window goes by the instant and includes its edge.
  ASSERT_EQ(s.models.size(), 1u);
  EXPECT_EQ(s.models[0].provider, "oa");
  EXPECT_EQ(s.models[0].totals.calls, 2u);
  EXPECT_EQ(s.models[0].totals.label, "$0.50 · 220 tok");
  std::uint64_t day_calls = 0;
  for (const auto& d : s.days) day_calls += d.totals.calls;
  // "edge", "old" and "a" fall within the fourteen days; "ancient" does not.
  EXPECT_EQ(day_calls, 3u);
  // Index 13 is today, so eight days back is index 5.
  EXPECT_EQ(s.days[13 - 8].totals.calls, 1u);
  EXPECT_EQ(s.days[13 - 8].day, "2027-01-10");
}

TEST_F(SummaryTest, SummingRules) {
  TzScope tz("UTC0");
  const std::int64_t now = kMonday0300Utc;
  at("u", now - 10, "rt::x", CostSource::unpriced, 9.0);  // a stored cost of an unpriced row is ignored
  at("o1", now - 9, "moon::k", CostSource::openrouter, 0.001);
  at("o2", now - 8, "moon::k", CostSource::openrouter, 0.001);
  at("o3", now - 7, "moon::k", CostSource::openrouter, 0.001);
  at("l", now - 6, "anth::c", CostSource::listed, 0.002);
  at("e", now - 5, "anth::c", CostSource::listed, 0.5);
  at("n", now - 4, "oa::g", CostSource::reported, std::nullopt);  // no cost, not unpriced: tokens only
  // Price dates and the API-equivalent mark by hand.
  exec("UPDATE usage SET price_as_of = '2027-01-01' WHERE id LIKE 'o%'");
  exec("UPDATE usage SET price_as_of = '2026-11-07' WHERE id = 'l'");
  exec("UPDATE usage SET api_equivalent = 1 WHERE id = 'e'");
  const auto s = run(now);
  const UsageTotals& t = s.today;
  EXPECT_EQ(t.calls, 7u);
  EXPECT_EQ(t.unpriced, 1u);
  // Three OpenRouter rows and one listed row count as estimated. Row "e" is listed too, but its
  // API-equivalent mark keeps it out of this count.
  EXPECT_EQ(t.estimated, 4u);
  // 3 * 0.001 + 0.002 = 0.005. The 0.5 of row "e" is summed apart, because an API-equivalent
  // amount is not added to the cost.
  EXPECT_NEAR(t.cost, 0.005, 1e-15);
  EXPECT_EQ(t.api_equivalent, 0.5);
  EXPECT_EQ(t.tokens, 770u);
  // The note groups calls by price source and date, and its wording follows the count: "3 calls"
  // but "1 call".
  EXPECT_EQ(t.estimate_note, "3 calls at OpenRouter prices as of 2027-01-01; 1 call at list prices as of 2026-11-07");
  EXPECT_EQ(t.label, "≈$0.0050 · $0.50 API-equivalent · 770 tok · price not set");
}

TEST_F(SummaryTest, ModelOrder) {
  TzScope tz("UTC0");
  const std::int64_t now = kMonday0300Utc;
  at("1", now - 1, "b::m", CostSource::computed, 0.5, 10, 0);
  at("2", now - 2, "a::m", CostSource::computed, 0.5, 10, 0);    // ties with b::m: provider order
  at("3", now - 3, "c::m", CostSource::computed, 0.5, 999, 0);   // same money, more tokens
  at("4", now - 4, "d::m", CostSource::computed, 2.0, 1, 0);
  at("5", now - 5, "e::m", CostSource::computed, 0.0, 5, 0);
  // A sum that is not a number: +inf and -inf of one model.
  at("6", now - 6, "f::m", CostSource::computed, std::numeric_limits<double>::infinity(), 1, 0);
  at("7", now - 7, "f::m", CostSource::computed, -std::numeric_limits<double>::infinity(), 1, 0);
  const auto s = run(now);
  std::vector<std::string> order;
  for (const auto& m : s.models) order.push_back(m.model.empty() ? m.provider : m.provider + "::" + m.model);
  ASSERT_EQ(s.models.size(), 6u);
  EXPECT_TRUE(std::isnan(s.models.back().totals.cost));
  std::vector<std::string> providers;
  for (const auto& m : s.models) providers.push_back(m.provider);
  // d leads with 2.0. The three at 0.5 are ordered by tokens, so c with 999 comes first, and then
  // by provider, a before b. The 0.0 of e still ranks above f, whose sum is not a number.
  EXPECT_EQ(providers, (std::vector<std::string>{"d", "c", "a", "b", "e", "f"}));
  // JSON has no NaN, so the cost is written as null.
  EXPECT_TRUE(json::write(s.to_json()["models"][5]["totals"]).find("\"cost\":null") != std::string::npos);
}

TEST(ModelSort, NotANumberHasAFixedPlaceAmongAnyNeighbours) {
  // With NaN counted "equal" to everything, sorting these would depend on where NaN started.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {1, nan, 3, 2, nan, 0};
  // Six rotations let each value, both NaNs included, start at each position.
  for (int rotate = 0; rotate < 6; ++rotate) {
    std::vector<ModelUsage> models;
    for (int i = 0; i < 6; ++i) {
      ModelUsage m;
      const double v = values[(i + rotate) % 6];
      m.model = std::isnan(v) ? "nan" : std::to_string(static_cast<int>(v));
      m.totals.cost = v;
      models.push_back(m);
    }
    sort_models(models);
    std::vector<std::string> got;
    for (const auto& m : models) got.push_back(m.model);
    // A comparison that held NaN equal to its neighbours would break the strict weak ordering
    // std::sort requires, so NaN needs a definite place, after the numbers.
    EXPECT_EQ(got, (std::vector<std::string>{"3", "2", "1", "0", "nan", "nan"})) << rotate;
  }
}

TEST_F(SummaryTest, ByReference) {
  TzScope tz("UTC0");
  for (int i = 0; i < 600; ++i) {
    UsageRow r = make_row("r" + std::to_string(i), "oa::gpt-4o", CostSource::computed);
    r.ref = "ref" + std::to_string(i);
    put(r);
  }
  auto query_refs = [&](const std::vector<std::string>& refs) {
    auto r = state().db.with([&](app::Connection& c) { return by_ref(c, refs); });
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::map<std::string, UsageTotals>{};
  };
  EXPECT_TRUE(query_refs({}).empty());
  std::vector<std::string> all;
  for (int i = 0; i < 600; ++i) all.push_back("ref" + std::to_string(i));
  const auto first500 = query_refs(all);
  // A query takes the first 500 references and leaves out the rest without an error, so a caller
  // with more has to ask in batches.
  EXPECT_EQ(first500.size(), 500u);
  EXPECT_TRUE(first500.count("ref499"));
  EXPECT_FALSE(first500.count("ref500"));
  const auto some = query_refs({"ref1", "none", "ref1"});
  // A repeated reference is counted once, and one without rows is absent from the map instead of
  // present with zeros.
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some.at("ref1").calls, 1u);
  EXPECT_EQ(some.at("ref1").label, "$0.50 · 1.5k tok");
}

TEST_F(SummaryTest, TheCommands) {
  app::CommandTable table;
  register_usage_commands(table);
  mv::testing::CommandDriver driver(table);
  // The fixture keeps ownership of the state, hence the deleter that does nothing.
  driver.manage(std::shared_ptr<app::AppState>(&state(), [](app::AppState*) {}));
  UsageRow r = make_row("x", "oa::gpt-4o", CostSource::computed);
  r.ref = "run";
  // The command reads the real clock, so the row has to be dated now to count as today's.
  r.at = local_now().unix_seconds;
  r.day = *local_date(r.at);
  put(r);
  const auto s = driver.ok("usage_summary");
  EXPECT_EQ(s["today"]["calls"], 1);
  EXPECT_EQ(s["days"].size(), 14u);
  EXPECT_EQ(s["models"][0]["model"], "oa::gpt-4o");
  const auto refs = driver.ok("usage_by_ref", R"({"refs":["run","other"]})");
  EXPECT_EQ(json::write(refs["run"]["label"]), "\"$0.50 · 1.5k tok\"");
  EXPECT_FALSE(refs.contains("other"));
  // A single text in place of the list is refused, not taken as a list of one.
  EXPECT_NE(driver.err("usage_by_ref", R"({"refs":"run"})"), "");
  // With the table gone both commands must return the database error, not an empty result that
  // would look like no usage.
  exec("DROP TABLE usage");
  EXPECT_EQ(driver.err("usage_summary").rfind("Database error: ", 0), 0u);
  EXPECT_EQ(driver.err("usage_by_ref", R"({"refs":["run"]})").rfind("Database error: ", 0), 0u);
}

}  // namespace
}  // namespace mv::usage::testing
