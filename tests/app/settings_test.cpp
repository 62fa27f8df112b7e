/*
 * Checks settings as JSON values kept in one table row per key, written by set_setting and read by
 * get_setting. A write refuses values that could not be written or read back, leaving the old row
 * in place. A read gives nothing for a missing, null or unreadable value, and the typed readers
 * then return the caller's default. Reads are cached, so the last tests change the table by
 * several routes and from several threads to show that no stale value survives.
 */
#include "app/settings.hpp"

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace mv::app {
namespace {

using testing::AppTest;

class SettingsTest : public AppTest {
 protected:
  // Reads the raw text past get_setting and its cache. The key is pasted into the SQL, so it must
  // hold no single quote.
  std::vector<std::string> stored(const std::string& key) {
    return column("SELECT value FROM settings WHERE key = '" + key + "'");
  }
};

TEST_F(SettingsTest, ValuesComeBackAsSentAndAreStoredCompactAndSorted) {
  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({ "z" : { "y" : [ 3, 1 ], "x" : null } })", R"({"z":{"x":null,"y":[3,1]}})"},
      {"0.7", "0.7"},
      {"40.0", "40.0"},
      {"[3,1,2]", "[3,1,2]"},
      {R"("text with \"quotes\" and é")", R"("text with \"quotes\" and é")"},
      {"true", "true"},
      {"-12", "-12"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_sorted(c.sent);
    ASSERT_TRUE(v.ok()) << c.sent;
    ASSERT_TRUE(set_setting(state(), "k", *v).ok());
    EXPECT_EQ(stored("k"), std::vector<std::string>{c.stored}) << c.sent;
    auto back = get_setting(state(), "k");
    ASSERT_TRUE(back.has_value()) << c.sent;
    EXPECT_EQ(json::write(*back), c.stored);
  }
  // Written many times, still one row.
  EXPECT_EQ(column("SELECT count(*) FROM settings"), std::vector<std::string>{"1"});
}

// A null does take a row, yet reads the same as a key that was never written.
TEST_F(SettingsTest, NullIsStoredAndReadsAsMissing) {
  ASSERT_TRUE(set_setting(state(), "sidebar", nullptr).ok());
  EXPECT_EQ(stored("sidebar"), std::vector<std::string>{"null"});
  EXPECT_FALSE(get_setting(state(), "sidebar").has_value());
  EXPECT_FALSE(get_setting(state(), "never_written").has_value());

  // The empty string is a key like any other.
  ASSERT_TRUE(set_setting(state(), "", "empty key").ok());
  EXPECT_EQ(setting_text(get_setting(state(), ""), "-"), "empty key");
}

TEST_F(SettingsTest, ReadersFallBackOnMissingUnreadableOrOtherKinds) {
  // Inserted by SQL because set_setting could not store text that is not JSON. The second value
  // starts as a valid object, but the trailing x makes the whole text unreadable.
  exec("INSERT INTO settings(key, value) VALUES ('remote_enabled', 'not json'), "
       "('background_keep_running', '{\"a\":1} x'), ('endpoint', '5'), ('remote_port', '5000.5'), "
       "('flag', '\"true\"'), ('num_ctx', '8192'), ('temperature', '1')");
  EXPECT_FALSE(get_setting(state(), "remote_enabled").has_value());
  EXPECT_FALSE(get_setting(state(), "background_keep_running").has_value());
  EXPECT_FALSE(setting_bool(get_setting(state(), "remote_enabled"), false));
  EXPECT_TRUE(setting_bool(get_setting(state(), "background_keep_running"), true));
  EXPECT_TRUE(setting_bool(get_setting(state(), "flag"), true));  // the text "true" is no boolean
  EXPECT_FALSE(setting_bool(get_setting(state(), "flag"), false));
  EXPECT_EQ(setting_text(get_setting(state(), "endpoint"), "http://127.0.0.1:11434"), "http://127.0.0.1:11434");
  // 5000.5 is not cut to 5000; a number with a fraction is no integer, so the default is returned.
  EXPECT_EQ(setting_int(get_setting(state(), "remote_port"), 47821), 47821);
  EXPECT_EQ(setting_int(get_setting(state(), "num_ctx"), 4096), 8192);
  EXPECT_EQ(setting_int(get_setting(state(), "missing"), 7), 7);
  // The other direction is allowed: the stored integer 1 reads as 1.0.
  EXPECT_EQ(setting_number(get_setting(state(), "temperature"), 0.7), 1.0);
  EXPECT_EQ(setting_number(get_setting(state(), "flag"), 0.7), 0.7);
}

TEST_F(SettingsTest, NonFiniteNumberIsRefusedAndTheStoredValueKept) {
  ASSERT_TRUE(set_setting(state(), "temperature", 0.7).ok());
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    json::Value v = json::Value::object();
    // The bad number sits inside an array inside an object, so checking the top value alone would
    // miss it.
    v["inner"] = json::Value::array({1, bad});
    auto r = set_setting(state(), "temperature", v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Database error: a number that is not finite (NaN or infinity) cannot be written as JSON");
    EXPECT_EQ(stored("temperature"), std::vector<std::string>{"0.7"});
  }
}

TEST_F(SettingsTest, TooDeepValueIsRefusedWithoutRecursionAndTheStoredValueKept) {
  // Past the readers' limit the stored text could never be read back; far past it, a check
  // that recursed per level would end the program.
  ASSERT_TRUE(set_setting(state(), "k", 1).ok());
  for (std::size_t depth : {json::kMaxDepth + 1, std::size_t{50'000}}) {
    json::Value v = 1;
    for (std::size_t i = 0; i < depth; ++i) {
      // Each round wraps the value in one more array, and moving it avoids copying all the levels
      // built so far.
      json::Value a = json::Value::array();
      a.push_back(std::move(v));
      v = std::move(a);
    }
    auto r = set_setting(state(), "k", v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Database error: the value is nested more than 128 levels deep");
    EXPECT_EQ(r.code(), ErrorCode::invalid);
    EXPECT_EQ(stored("k"), std::vector<std::string>{"1"});
  }
  // Exactly 128 levels must still be accepted and come back equal, which fixes the limit as
  // inclusive.
  json::Value at_limit = 1;
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) at_limit = json::Value::array({std::move(at_limit)});
  ASSERT_TRUE(set_setting(state(), "k", at_limit).ok());
  EXPECT_EQ(get_setting(state(), "k"), at_limit);
}

TEST_F(SettingsTest, DatabaseFailureIsReportedOnWriteAndReadsAsMissing) {
  ASSERT_TRUE(set_setting(state(), "k", 1).ok());
  exec("DROP TABLE settings");
  auto r = set_setting(state(), "k", 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Database error: no such table: settings");
  EXPECT_FALSE(get_setting(state(), "k").has_value());
}

TEST_F(SettingsTest, AReadAfterAnyWriteToTheTableSeesIt) {
  // Each read fills what the reader keeps; each way of changing the table must empty it.
  struct Case {
    const char* name;
    std::string sql;  // run after k = 1 was read
    std::optional<json::Value> after;
  };
  // A DELETE without WHERE matters on its own, since SQLite can clear the table without visiting
  // its rows. The rolled back case must give 1, not the 4 that stood there for a moment.
  const std::vector<Case> cases = {
      {"update", "UPDATE settings SET value = '2' WHERE key = 'k'", json::Value(2)},
      {"replace", "INSERT OR REPLACE INTO settings(key, value) VALUES ('k', '3')", json::Value(3)},
      {"delete the row", "DELETE FROM settings WHERE key = 'k'", std::nullopt},
      {"delete every row", "DELETE FROM settings", std::nullopt},
      {"rolled back", "BEGIN; UPDATE settings SET value = '4' WHERE key = 'k'; ROLLBACK", json::Value(1)},
      {"renamed away", "ALTER TABLE settings RENAME TO old_settings", std::nullopt},
  };
  // A key read while missing is found once it is set.
  EXPECT_FALSE(get_setting(state(), "fresh").has_value());
  ASSERT_TRUE(set_setting(state(), "fresh", "yes").ok());
  EXPECT_EQ(get_setting(state(), "fresh"), json::Value("yes"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that leaves no settings table, as the rename does, would otherwise break one placed
    // after it.
    exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    ASSERT_TRUE(set_setting(state(), "k", 1).ok());
    ASSERT_EQ(get_setting(state(), "k"), json::Value(1));
    // The second read can be answered from what the first one kept, so the cache is in use when
    // the SQL runs.
    ASSERT_EQ(get_setting(state(), "k"), json::Value(1));
    exec(c.sql);
    EXPECT_EQ(get_setting(state(), "k"), c.after);
  }
}

TEST_F(SettingsTest, ReadersOnOtherThreadsNeverKeepAValueFromBeforeAWrite) {
  // Readers fill the cache while the writer changes the value; a read made after a write has
  // returned must see that write, whatever a reader kept around it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) (void)get_setting(state(), "n");
    });
  for (int n = 0; n < 300; ++n) {
    ASSERT_TRUE(set_setting(state(), "n", n).ok());
    // The read starts on a new thread only after the write has returned. Seeing n - 1 here would
    // mean that a reader had put back a value fetched before that write.
    const auto seen = std::async(std::launch::async, [&] { return get_setting(state(), "n"); }).get();
    ASSERT_EQ(seen, json::Value(n));
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace mv::app
