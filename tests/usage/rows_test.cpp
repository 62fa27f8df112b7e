/*
 * Checks how usage rows are stored and read: replacement by id, tolerance for odd stored values,
 * the texts of the cost sources, and selection by reference. Rows go in through put, or through
 * raw SQL where the writer would not produce such values, and come back through rows, rows_for_ref
 * or query.
 */
#include <gtest/gtest.h>

#include "usage/rows.hpp"
#include "usage_fixture.hpp"

namespace mv::usage::testing {
namespace {

using RowsTest = UsageTest;

TEST_F(RowsTest, RowRoundTripsAndReplacesByIdWhole) {
  UsageRow r = make_row("a", "anth::claude-sonnet-4-5", CostSource::listed, 10, 20, 5);
  r.ref = "run-1";
  r.api_equivalent = true;
  r.price_as_of = "2026-11-07";
  put(r);
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].model, r.model);
  EXPECT_EQ(got[0].cost_source, CostSource::listed);
  EXPECT_EQ(got[0].cost, 0.5);
  EXPECT_TRUE(got[0].api_equivalent);
  EXPECT_EQ(got[0].cached, 5u);
  EXPECT_EQ(got[0].price_as_of, "2026-11-07");

  // The second row shares the id but leaves the optional fields unset. They must read back empty,
  // so nothing of the first row is merged in.
  UsageRow other = make_row("a", "x", CostSource::unpriced, 1, 2);
  put(other);
  got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].model, "x");
  EXPECT_FALSE(got[0].cost.has_value());
  EXPECT_FALSE(got[0].api_equivalent);
  EXPECT_EQ(got[0].ref, "");
  EXPECT_EQ(got[0].price_as_of, "");
}

TEST_F(RowsTest, ReadingIsLenientAboutCountsCostsAndSources) {
  // Negative counts read as 0, any non-zero mark such as 7 reads as true, and source texts are
  // case-sensitive, so 'Listed' is unknown and becomes unpriced. The cost of that row is still
  // read.
  exec("INSERT INTO usage(id, at, day, source, provider, model, input, output, cost, cost_source, api_equivalent,"
       " ref, cached, price_as_of) VALUES"
       " ('n', 1, '2027-01-01', 's', 'p', 'm', -5, 3, 2, 'Listed', 7, 'r', -1, ''),"
       " ('o', 2, '2027-01-01', 's', 'p', 'm', 1, 1, NULL, 'openrouter', 0, 'r', 0, 'x')");
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].input, 0u);
  EXPECT_EQ(got[0].cached, 0u);
  EXPECT_EQ(got[0].cost, 2.0);  // an integer cost reads as a number
  EXPECT_EQ(got[0].cost_source, CostSource::unpriced);
  EXPECT_TRUE(got[0].api_equivalent);
  EXPECT_EQ(got[1].cost_source, CostSource::openrouter);
  EXPECT_FALSE(got[1].cost.has_value());
}

TEST_F(RowsTest, CostSourceTextsRoundTripAndUnknownIsUnpriced) {
  for (auto s : {CostSource::local, CostSource::reported, CostSource::computed, CostSource::listed,
                 CostSource::openrouter, CostSource::unpriced})
    EXPECT_EQ(parse_cost_source(cost_source_text(s)), s);
  // An unknown text gives no error, so a row with a source this build does not know stays
  // readable.
  EXPECT_EQ(parse_cost_source("LOCAL"), CostSource::unpriced);
  EXPECT_EQ(parse_cost_source(""), CostSource::unpriced);
}

TEST_F(RowsTest, RowsForRef) {
  put(make_row("a", "m", CostSource::local));
  UsageRow b = make_row("b", "m", CostSource::local);
  b.ref = "run-2";
  put(b);
  // A reference without rows is an empty success, not an error.
  auto none = state().db.with([](app::Connection& c) { return rows_for_ref(c, "nope"); });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto two = state().db.with([](app::Connection& c) { return rows_for_ref(c, "run-2"); });
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0].id, "b");
}

TEST_F(RowsTest, ANullTextColumnFailsTheWholeQuery) {
  // The table refuses NULL in its text columns; a file from elsewhere may not.
  exec("CREATE TABLE loose AS SELECT * FROM usage WHERE 0");
  // CREATE TABLE AS copies the columns but not their NOT NULL rules, so this table accepts the
  // NULL model.
  exec("INSERT INTO loose(id, at, day, source, provider, model, input, output, cost, cost_source, api_equivalent,"
       " ref, cached, price_as_of) VALUES ('n', 1, '2027-01-01', 's', 'p', NULL, 1, 1, NULL, 'unpriced', 0, '', 0, '')");
  auto r = state().db.with([](app::Connection& c) {
    SQLite::Statement st(c, std::string("SELECT ") + kColumns + " FROM loose");
    return query(st);
  });
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the text after it is left open.
  EXPECT_EQ(r.error().rfind("Database error: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace mv::usage::testing
