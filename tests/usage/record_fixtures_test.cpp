// Usage rows against rows written by an earlier build: each reads and writes back unchanged.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "support/golden.hpp"
#include "support/table_dump.hpp"
#include "support/temp_home.hpp"
#include "usage/rows.hpp"

namespace mv::usage {
namespace {

class UsageRowFixtures : public mv::testing::TempHomeTest {
 protected:
  std::unique_ptr<app::Connection> open(const std::string& name) { return mv::testing::open_main_db(scratch() / name); }
  // The same column list serves the first write and the rewrite, so both dumps are compared field
  // for field.
  static std::vector<std::string> dump(app::Connection& db) {
    return mv::testing::dump_table(db, "usage",
                                   {"id", "at", "day", "source", "provider", "model", "input", "output", "cost",
                                    "cost_source", "api_equivalent", "ref", "cached", "price_as_of"});
  }
};

TEST_F(UsageRowFixtures, RowsWriteAndReadBackUnchanged) {
  {
    UsageRow a{"u1", 1767322000, "2026-01-02", "agent", "Ollama", "llama3.2:3b", 10, 20, 0.0,
               CostSource::local, false, "", 0, ""};
    // The input count is 2^64 - 1, above SQLite's largest signed 64-bit integer, and the time is
    // one second before 1970.
    UsageRow b{"u2", -1, "2026-01-03", "chat", "Anthropic", "claude-sonnet-4-5", std::numeric_limits<std::uint64_t>::max(),
               5, 0.125, CostSource::listed, true, "run-1", 3, "2026-11-07"};
    // The missing cost has to stay distinct from the 0.0 of the first row. The empty day and the
    // non-ASCII model must survive as well.
    UsageRow c{"u3", 0, "", "lab", "p", "m\u00e9", 0, 0, std::nullopt, CostSource::unpriced, false, "r", 0, ""};
    UsageRow d{"u4", 5, "d", "ship", "p", "m", 1, 1, 1e-7, CostSource::openrouter, false, "", 1, ""};
    auto db = open("now");
    for (const auto* r : {&a, &b, &c, &d}) ASSERT_TRUE(insert(*db, *r));
    mv::testing::expect_golden("usage_rows.sql", dump(*db));
  }
  // The golden rows go into a database of their own, so reading is tested on the stored text and
  // not on what this build has just written.
  auto loaded = open("loaded");
  mv::testing::load_dump(*loaded, mv::testing::golden_lines("usage_rows.sql"));
  // Rowid order follows insertion, so the rows are written again in the order in which they were
  // loaded.
  SQLite::Statement q(*loaded, std::string("SELECT ") + kColumns + " FROM usage ORDER BY rowid");
  auto rows = query(q);
  ASSERT_TRUE(rows) << rows.error();
  auto again = open("again");
  for (const auto& r : *rows) ASSERT_TRUE(insert(*again, r));
  EXPECT_EQ(dump(*again), mv::testing::golden_lines("usage_rows.sql"));
}

}  // namespace
}  // namespace mv::usage
