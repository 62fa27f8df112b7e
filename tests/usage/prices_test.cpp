/*
 * Runs the price commands through a command driver and checks both their answers and what they
 * leave behind in the settings and the usage rows. Tests put rows and settings in place first,
 * then issue a command, since setting a price or the lookup switch also reprices the rows already
 * stored. Several tests store damaged price entries and check that neither reading nor writing
 * loses the others. The last ones cover the external list, with and without a fresh cache file.
 */
#include <gtest/gtest.h>

#include "app/command_catalogue.hpp"
#include "app/command_table.hpp"
#include "app/settings.hpp"
#include "base/json_scan.hpp"
#include "support/command_driver.hpp"
#include "usage/commands.hpp"
#include "usage/pricing.hpp"
#include "usage_fixture.hpp"

namespace mv::usage::testing {
namespace {

class PriceCommandsTest : public UsageTest {
 protected:
  // The base set-up comes first because the providers and the managed state build on it. Commands
  // are registered before the driver is made from the table.
  void SetUp() override {
    UsageTest::SetUp();
    use_providers();
    register_usage_commands(table_);
    driver_ = std::make_unique<mv::testing::CommandDriver>(table_);
    // The deleter does nothing because the fixture keeps ownership of the state; the driver's
    // shared pointer must not free it.
    driver_->manage(std::shared_ptr<app::AppState>(&state(), [](app::AppState*) {}));
  }
  // The driver holds a pointer to the fixture's state that does not keep it alive, so it has to go
  // before the base class tears down.
  void TearDown() override {
    driver_.reset();
    UsageTest::TearDown();
  }

  mv::testing::CommandDriver& driver() { return *driver_; }

  // A missing model records a failure but does not stop the test; the caller goes on with a null
  // value.
  json::Ordered row_of(const json::Ordered& table, const std::string& model) {
    for (const auto& r : table)
      if (r["model"] == model) return r;
    ADD_FAILURE() << "no row for " << model << " in " << json::write(table);
    return nullptr;
  }

  // Parses and writes the setting again, so comparisons see its content and not the exact stored
  // bytes. Tests that care about the bytes read the setting as text instead.
  std::string stored_prices() {
    auto v = state().settings_get("usage_prices");
    return v ? json::write(*v) : "";
  }

  app::CommandTable table_;
  std::unique_ptr<mv::testing::CommandDriver> driver_;
};

TEST_F(PriceCommandsTest, TheRegisteredCommandsMatchTheCatalogue) {
  EXPECT_TRUE(app::catalogue_mismatches(table_).empty());
}

TEST_F(PriceCommandsTest, TheTableListsModelsInByteOrderWithTheirPrices) {
  EXPECT_EQ(json::write(driver().ok("usage_prices")), "[]");
  put(make_row("1", "oa::gpt-4o", CostSource::unpriced));
  put(make_row("2", "oa::gpt-4o", CostSource::unpriced));
  put(make_row("3", "llama3", CostSource::local));
  put(make_row("4", "anth::claude-sonnet-4-5", CostSource::listed));
  set("usage_prices", R"({"Zed::m":{"input":1,"output":2,"set_at":9}})");
  // Four rows and one user price give three entries: the two gpt-4o rows share one, the local
  // llama3 row gets none, and Zed::m is listed for its price alone. Upper-case "Z" sorts before
  // lower-case "a" in byte order.
  const auto t = driver().ok("usage_prices");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["model"], "Zed::m");
  EXPECT_EQ(t[1]["model"], "anth::claude-sonnet-4-5");
  EXPECT_EQ(t[2]["model"], "oa::gpt-4o");
  EXPECT_EQ(json::write(t[0]), R"({"model":"Zed::m","price":{"input":1.0,"output":2.0,"set_at":9},"list":null,)"
                               R"("unpriced_calls":0})");
  EXPECT_EQ(json::write(t[1]["list"]),
            R"({"input":3.0,"output":15.0,"cache_read":0.3,"source":"list","as_of":"2026-11-07"})");
  EXPECT_EQ(t[2]["unpriced_calls"], 2);
  EXPECT_EQ(t[2]["list"]["cache_read"], 1.25);
}

TEST_F(PriceCommandsTest, SettingAPriceStoresItUnderTheTrimmedIdAndReprices) {
  put(make_row("c", "rt::a/b", CostSource::unpriced, 1000, 1000));
  put(make_row("r", "rt::a/b", CostSource::reported, 1000, 1000));
  put(make_row("l", "rt::a/b", CostSource::local, 1000, 1000));
  const auto t = driver().ok("usage_set_price", R"({"model":"  rt::a/b \n","input":2,"output":null})");
  const auto row = row_of(t, "rt::a/b");
  EXPECT_EQ(row["price"]["input"], 2.0);
  // A null price beside a given one is stored as zero; only when both are missing or null is the
  // price cleared.
  EXPECT_EQ(row["price"]["output"], 0.0);
  EXPECT_GT(row["price"]["set_at"].get<std::int64_t>(), 1'700'000'000);
  for (const auto& r : rows()) {
    if (r.id == "c") {
      EXPECT_EQ(r.cost_source, CostSource::computed);
      // 1000 input tokens at 2 dollars per million cost 0.002, and the 1000 output tokens at 0 add
      // nothing.
      EXPECT_NEAR(*r.cost, 0.002, 1e-15);
    } else {
      EXPECT_EQ(r.cost, 0.5) << r.id;  // reported and local rows stay as they are
    }
  }
  EXPECT_NE(stored_prices().find("\"rt::a/b\""), std::string::npos);
}

TEST_F(PriceCommandsTest, ClearingAPriceFallsBackToTheListOrUnpriced) {
  put(make_row("a", "anth::claude-sonnet-4-5", CostSource::computed, 1000, 500, 200));
  put(make_row("b", "rt::a/b", CostSource::computed));
  set("usage_prices", R"({"anth::claude-sonnet-4-5":{"input":9,"output":9},"rt::a/b":{"input":1,"output":1}})");
  // Leaving both prices out and passing both as null, as in the next call, are two ways to ask for
  // the same removal.
  driver().ok("usage_set_price", R"({"model":"anth::claude-sonnet-4-5"})");
  driver().ok("usage_set_price", R"({"model":"rt::a/b","input":null,"output":null})");
  driver().ok("usage_set_price", R"({"model":"never-priced"})");  // no entry: no error
  EXPECT_EQ(stored_prices(), "{}");
  const auto got = rows();
  EXPECT_EQ(got[0].cost_source, CostSource::listed);
  // Of the 1000 input tokens 200 were cached: 800 * 3 + 200 * 0.3 + 500 * 15 = 9960, divided by a
  // million. The cleared user price of 9 plays no part any more.
  EXPECT_NEAR(*got[0].cost, 0.00996, 1e-15);
  EXPECT_EQ(got[0].price_as_of, "2026-11-07");
  // No list has a price for this model, so the row loses its old cost altogether instead of
  // keeping a figure with no price behind it.
  EXPECT_EQ(got[1].cost_source, CostSource::unpriced);
  EXPECT_FALSE(got[1].cost.has_value());
}

TEST_F(PriceCommandsTest, BadArgumentsChangeNothing) {
  set("usage_prices", R"({"m":{"input":1,"output":1,"set_at":3}})");
  put(make_row("x", "m", CostSource::computed));
  const std::string before = stored_prices();
  struct Case {
    const char* args;
    const char* error;
  };
  // A model id of blanks is empty once trimmed. The last case gives only an output price, which
  // shows that each price is checked even when the other is absent.
  const Case cases[] = {
      {R"({"model":"   ","input":1})", "Enter a model id."},
      {R"({"model":"m","input":-1,"output":1})", "Prices must be numbers of zero or more (US dollars per million tokens)."},
      {R"({"model":"m","output":-0.5})", "Prices must be numbers of zero or more (US dollars per million tokens)."},
  };
  for (const auto& c : cases) EXPECT_EQ(driver().err("usage_set_price", c.args), c.error) << c.args;
  // For a missing model or a price given as a string only the presence of an error is checked, not
  // its wording.
  EXPECT_NE(driver().err("usage_set_price", R"({"input":1})"), "");
  EXPECT_NE(driver().err("usage_set_price", R"({"model":"m","input":"1"})"), "");
  EXPECT_EQ(stored_prices(), before);
  EXPECT_EQ(rows().at(0).cost, 0.5);
  // Negative zero compares equal to zero, so a "less than zero" check lets it through.
  driver().ok("usage_set_price", R"({"model":"m","input":-0.0,"output":0})");  // negative zero passes
}

TEST_F(PriceCommandsTest, AnUnreadableStoredEntryDoesNotCostTheOtherPrices) {
  set("usage_prices", R"({"a":{"input":1,"output":2,"set_at":3},"broken":{"input":1},"c":{"input":5,"output":6}})");
  driver().ok("usage_set_price", R"({"model":"new","input":7,"output":8})");
  auto v = state().settings_get("usage_prices");
  ASSERT_TRUE(v.has_value());
  // The numbers still read 1 and 2, not 1.0 and 2.0, and "c" below gains no set_at: entries that
  // are not being set are carried over as they were, not rebuilt from parsed prices.
  EXPECT_EQ(json::write((*v)["a"]), R"({"input":1,"output":2,"set_at":3})");
  EXPECT_EQ(json::write((*v)["broken"]), R"({"input":1})");
  EXPECT_EQ(json::write((*v)["c"]), R"({"input":5,"output":6})");
  EXPECT_EQ((*v)["new"]["input"], 7.0);
  // The readable entries stay in force beside the unreadable one, in the table and its answer.
  for (const auto& table : {driver().ok("usage_prices"), driver().ok("usage_set_price", R"({"model":"new","input":7,"output":8})")}) {
    EXPECT_EQ(row_of(table, "a")["price"]["output"], 2.0);
    EXPECT_EQ(row_of(table, "c")["price"]["input"], 5.0);
    EXPECT_EQ(row_of(table, "new")["price"]["output"], 8.0);
  }
  // The new price applies to its rows although the other entry still cannot be read.
  put(make_row("n", "new", CostSource::unpriced, 1000, 1000));
  // The price is already stored, but the row was added afterwards as unpriced. Setting the same
  // price again is what reprices it: 1000 * 7 + 1000 * 8 = 15000, divided by a million, is 0.015.
  driver().ok("usage_set_price", R"({"model":"new","input":7,"output":8})");
  EXPECT_EQ(rows().at(0).cost_source, CostSource::computed);
  EXPECT_NEAR(*rows().at(0).cost, 0.015, 1e-15);
  EXPECT_EQ(json::write((*state().settings_get("usage_prices"))["broken"]), R"({"input":1})");
  // Setting the broken entry's own price mends it, and every price reads again.
  driver().ok("usage_set_price", R"({"model":"broken","input":1,"output":1})");
  const auto t = driver().ok("usage_prices");
  EXPECT_EQ(row_of(t, "a")["price"]["output"], 2.0);
  // The entry was stored without a set_at, which reads as 0.
  EXPECT_EQ(row_of(t, "c")["price"]["set_at"], 0);
}

// An entry no reader can take as a whole (a number out of range) or as a price (a negative one)
// hides no other price, and a later set keeps its text exactly as stored beside the others.
TEST_F(PriceCommandsTest, AnEntryOutOfRangeOrNegativeHidesNoOtherPriceAndIsKeptAsStored) {
  // 1e999 is valid JSON grammar but far beyond the largest double, about 1.8e308, so a reader that
  // converts every number fails on the whole text.
  const std::string huge = R"("huge":{"input":1e999,"output":1,"set_at":1})";
  const std::string negative = R"("neg":{"input":-1,"output":2,"set_at":1})";
  // Stored as text: no reader of whole values takes it.
  const auto store = [&](const std::string& text) {
    // The assertion returns from this lambda only; a failed store is reported, but the test itself
    // runs on.
    ASSERT_TRUE(state().db.with([&](app::Connection& db) { return app::settings_upsert_text(db, "usage_prices", text); }));
  };
  store("{" + std::string(R"("a":{"input":1,"output":2,"set_at":3},)") + huge + "," + negative +
        R"(,"z":{"input":5,"output":6,"set_at":4}})");
  const auto listed = driver().ok("usage_prices");
  EXPECT_EQ(row_of(listed, "a")["price"]["output"], 2.0);
  EXPECT_EQ(row_of(listed, "z")["price"]["input"], 5.0);
  // Either outcome is accepted for the two bad entries: no row at all, or a row whose price is
  // null.
  for (const auto& r : listed) {
    if (r["model"] == "huge" || r["model"] == "neg") {
      EXPECT_TRUE(r["price"].is_null()) << json::write(r);
    }
  }

  driver().ok("usage_set_price", R"({"model":"m","input":7,"output":8})");
  const auto stored = state().db.with([](app::Connection& db) { return app::settings_select_text(db, "usage_prices"); });
  ASSERT_TRUE(stored.has_value());
  // The members are compared as raw text because 1e999 has no double to compare with, and a parsed
  // comparison would miss a change in spelling.
  auto members = json::object_members(*stored);
  ASSERT_TRUE(members.ok()) << *stored;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : *members) got.emplace_back(m.name, std::string(m.value));
  ASSERT_EQ(got.size(), 5u) << *stored;
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"a", R"({"input":1,"output":2,"set_at":3})"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"huge", R"({"input":1e999,"output":1,"set_at":1})"}));
  // The new entry lands between "huge" and "neg", so the stored object stays in name order. Its
  // value holds the time of setting, so only the name is compared here.
  EXPECT_EQ(got[2].first, "m");
  EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"neg", R"({"input":-1,"output":2,"set_at":1})"}));
  EXPECT_EQ(got[4], (std::pair<std::string, std::string>{"z", R"({"input":5,"output":6,"set_at":4})"}));
  const auto after = driver().ok("usage_prices");
  EXPECT_EQ(row_of(after, "a")["price"]["output"], 2.0);
  EXPECT_EQ(row_of(after, "m")["price"]["output"], 8.0);
  EXPECT_EQ(row_of(after, "z")["price"]["input"], 5.0);

  // A stored text that is no object at all is never written over.
  store(R"({"a":{"input":1,"output":2},)");
  EXPECT_EQ(driver().err("usage_set_price", R"({"model":"m","input":7,"output":8})"),
            "The stored prices cannot be read (The text is not a valid JSON object.), so they were left as they are "
            "and nothing was changed.");
  EXPECT_EQ(state().db.with([](app::Connection& db) { return app::settings_select_text(db, "usage_prices"); }),
            std::optional<std::string>(R"({"a":{"input":1,"output":2},)"));
}

TEST_F(PriceCommandsTest, TheSwitchIsStoredAndOffUsesTheBuiltInListOnly) {
  // Stamping the file with the fixture's clock makes the list fresh, so switching the lookup on
  // can use it without starting a refresh.
  mv::testing::write_file(data_dir() / pricing::kCacheFileName,
                          pricing::write_cache(pricing::OrCache{clock_.load(), {{"moonshotai/kimi-k3", 1, 2, {}}}}));
  put(make_row("k", "moon::kimi-k3", CostSource::unpriced));
  auto t = driver().ok("usage_set_lookup", R"({"enabled":false})");
  EXPECT_EQ(state().settings_get("usage_openrouter_lookup"), json::Value(false));
  // The built-in list has no moonshot models, so without the external list nothing prices this
  // row.
  EXPECT_TRUE(row_of(t, "moon::kimi-k3")["list"].is_null());
  EXPECT_EQ(rows().at(0).cost_source, CostSource::unpriced);

  t = driver().ok("usage_set_lookup", R"({"enabled":true})");
  // The provider "moon" belongs to the moonshot family, whose external ids start with
  // "moonshotai/", so "kimi-k3" finds the cached entry. The same command reprices the waiting row,
  // which brings its unpriced count to 0.
  EXPECT_EQ(row_of(t, "moon::kimi-k3")["list"]["source"], "openrouter");
  EXPECT_EQ(row_of(t, "moon::kimi-k3")["unpriced_calls"], 0);
  EXPECT_EQ(rows().at(0).cost_source, CostSource::openrouter);

  // Off again: rows priced from the external list keep their price.
  driver().ok("usage_set_lookup", R"({"enabled":false})");
  EXPECT_EQ(rows().at(0).cost_source, CostSource::openrouter);
  EXPECT_EQ(spawned(), 0);  // the list was fresh
  EXPECT_NE(driver().err("usage_set_lookup", "{}"), "");
}

// No cache file is written here, and a missing list calls for a refresh just as an old one does.
TEST_F(PriceCommandsTest, SwitchingOnWithAStaleListAnswersAtOnceAndAsksForARefresh) {
  put(make_row("k", "moon::kimi-k3", CostSource::unpriced));
  driver().ok("usage_set_lookup", R"({"enabled":true})");
  EXPECT_EQ(spawned(), 1);  // started, not waited for
  EXPECT_TRUE(pricing::refresh_running(state()));
}

}  // namespace
}  // namespace mv::usage::testing
