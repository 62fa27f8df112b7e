/*
 * Checks how a finished model call becomes a usage row: which cost rule wins, which fields are
 * clamped or derived, and which calls leave no row. A test passes a UsageCall to record, or lets
 * record_model_call build on a bare model id, and then reads the table back. Settings and table
 * live in the state shared by a whole test, so the loops over cases empty the table before each
 * call. The last two tests cover a recorder whose app has no state yet and a table that cannot be
 * written.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/command_driver.hpp"
#include "usage/local_time.hpp"
#include "usage/recording.hpp"
#include "usage_fixture.hpp"

namespace mv::usage::testing {
namespace {

class RecordingTest : public UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    use_providers();
    set("usage_openrouter_lookup", "false");  // no refresh unless a test asks for one
  }
};

TEST_F(RecordingTest, CostFollowsTheFirstRuleThatApplies) {
  set("usage_prices", R"({"oa::gpt-4o":{"input":1,"output":2,"set_at":1}})");
  // Neither value can stand as a reported cost, so such a call falls through to the price rules,
  // just like the negative one.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    UsageCall call;
    std::optional<double> cost;
    CostSource source;
    const char* as_of;
  };
  // Prices are per million tokens. With the user price of 1 and 2, 1000 input and 500 output
  // tokens cost (1000 + 1000) / 1e6 = 0.002, and the 200 cached tokens get no discount. The worked
  // example splits its input: 800 tokens at 3, 200 cached at 0.3 and 500 output at 15 give 9960 /
  // 1e6 = 0.00996.
  const Case cases[] = {
      {"local wins over a reported cost", {0.7, "chat", "Ollama", "llama3", "", 10, 5, 0, true, true}, 0.0,
       CostSource::local, ""},
      {"reported", {0.25, "chat", "OpenAI", "oa::gpt-4o", "", 10, 5, 0, false, false}, 0.25, CostSource::reported, ""},
      {"negative zero is zero", {-0.0, "chat", "OpenAI", "oa::gpt-4o", "", 10, 5, 0, false, false}, 0.0,
       CostSource::reported, ""},
      {"negative reported: user price, no cache discount",
       {-1.0, "chat", "OpenAI", "oa::gpt-4o", "", 1000, 500, 200, false, false}, 0.002, CostSource::computed, ""},
      {"NaN reported", {nan, "chat", "OpenAI", "oa::gpt-4o", "", 1000, 500, 0, false, false}, 0.002,
       CostSource::computed, ""},
      {"the worked example", {inf, "chat", "Anthropic", "anth::claude-sonnet-4-5", "", 1000, 500, 200, false, false},
       0.00996, CostSource::listed, "2026-11-07"},
      {"no cache-read price: all input at the input price",
       {std::nullopt, "chat", "Groq", "gq::openai/gpt-oss-20b", "", 1000, 1000, 900, false, false},
       (1000 * 0.075 + 1000 * 0.3) / 1e6, CostSource::listed, "2026-11-07"},
      {"unpriced", {std::nullopt, "chat", "Router", "rt::some/model", "", 10, 5, 0, false, false}, std::nullopt,
       CostSource::unpriced, ""},
  };
  for (const auto& c : cases) {
    // Without this, got[0] could be the row of an earlier case.
    exec("DELETE FROM usage");
    record(state(), c.call);
    const auto got = rows();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].cost_source, c.source) << c.what;
    ASSERT_EQ(got[0].cost.has_value(), c.cost.has_value()) << c.what;
    if (c.cost) {
      EXPECT_NEAR(*got[0].cost, *c.cost, 1e-15) << c.what;
      // Negative zero compares equal to zero, so the check above cannot tell them apart; only the
      // sign bit can.
      EXPECT_FALSE(std::signbit(*got[0].cost)) << c.what;
    }
    EXPECT_EQ(got[0].price_as_of, c.as_of) << c.what;
    // A local call loses the API-equivalent mark even when the caller sets it, as the first case
    // does.
    EXPECT_EQ(got[0].api_equivalent, c.call.api_equivalent && !c.call.local) << c.what;
  }
}

TEST_F(RecordingTest, RowFieldsAndTheEmptyCall) {
  record(state(), UsageCall{std::nullopt, "agent", "OpenAI", "oa::gpt-4o", "run-1", 0, 0, 0, false, false});
  EXPECT_TRUE(rows().empty());
  // A reported cost, even 0.0, is enough to keep a call without tokens; the call above has neither
  // and leaves no row.
  record(state(), UsageCall{0.0, "agent", "OpenAI", "oa::gpt-4o", "run-1", 0, 0, 0, false, false});
  const auto before = local_now().unix_seconds;
  record(state(), UsageCall{std::nullopt, "agent", "OpenAI", "oa::gpt-4o", "run-1", 100, 7, 250, false, true});
  const auto after = local_now().unix_seconds;
  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  // The order of the two rows is not assumed, so each is found by a value only it has: the
  // reported source here, the input of 100 below.
  EXPECT_EQ(got[0].cost_source == CostSource::reported ? got[0].cost : got[1].cost, 0.0);
  const UsageRow& r = got[0].input == 100 ? got[0] : got[1];
  EXPECT_EQ(r.cached, 100u);  // never more than input
  EXPECT_EQ(r.source, "agent");
  EXPECT_EQ(r.ref, "run-1");
  EXPECT_EQ(r.provider, "OpenAI");
  EXPECT_TRUE(r.api_equivalent);
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_NE(got[0].id, got[1].id);
  // The row takes its own time, so it can only be held between two readings of the clock.
  EXPECT_GE(r.at, before);
  EXPECT_LE(r.at, after);
  EXPECT_EQ(r.day, local_date(r.at));
}

TEST_F(RecordingTest, TheDayIsTheLocalDate) {
  // POSIX zone texts count hours west of Greenwich, so XST-14 is UTC+14 and YST11 is UTC-11. They
  // lie 25 hours apart, so their dates differ at any moment and a day taken in UTC could not pass
  // in both.
  for (const char* tz : {"XST-14", "YST11", "UTC0"}) {
    TzScope scope(tz);
    exec("DELETE FROM usage");
    record(state(), UsageCall{std::nullopt, "chat", "Ollama", "llama3", "", 1, 1, 0, true, false});
    const auto r = rows().at(0);
    EXPECT_EQ(r.day, day_text(local_day_number(local_at(r.at)))) << tz;
    EXPECT_EQ(r.day, local_date(r.at)) << tz;
  }
}

TEST_F(RecordingTest, RecordByModelIdDerivesLocalAndTheLabel) {
  struct Case {
    const char* model;
    const char* provider;
    CostSource source;
  };
  // An id is remote only with text on both sides of its first "::". A single colon or an empty
  // side makes it local, an unknown prefix becomes the label itself, and a second "::" stays in
  // the model part.
  const Case cases[] = {
      {"llama3.1:8b", "Ollama", CostSource::local},
      {"::x", "Ollama", CostSource::local},
      {"x::", "Ollama", CostSource::local},
      {"oa::gpt-4o", "OpenAI", CostSource::reported},
      {"gone::m", "gone", CostSource::reported},
      {"rt::org::m", "Router", CostSource::reported},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM usage");
    record_model_call(state(), "ship", c.model, TokenCounts{0.5, 10, 3}, 2, "ref");
    const auto r = rows().at(0);
    EXPECT_EQ(r.provider, c.provider) << c.model;
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.cost_source, c.source) << c.model;
    // The 0.5 passed in is kept for remote ids and dropped for local ones, which cost 0.0.
    EXPECT_EQ(r.cost, c.source == CostSource::local ? 0.0 : 0.5) << c.model;
    EXPECT_FALSE(r.api_equivalent);
    EXPECT_EQ(r.source, "ship");
    EXPECT_EQ(r.cached, 2u);
  }
  set("providers", "{\"not\":\"a list\"}");
  exec("DELETE FROM usage");
  // With an unusable provider list the call is still recorded, labelled with the prefix "oa"
  // because the name "OpenAI" cannot be looked up.
  record_model_call(state(), "ship", "oa::gpt-4o", TokenCounts{std::nullopt, 10, 3}, 0, "");
  EXPECT_EQ(rows().at(0).provider, "oa");
}

TEST_F(RecordingTest, TheRecorderReachesTheStateThroughTheHandle) {
  auto app = std::make_shared<mv::testing::TestApp>();
  Recorder rec = recorder(app);
  rec(UsageCall{std::nullopt, "agent", "Ollama", "llama3", "run", 1, 1, 0, true, false});  // no state yet
  EXPECT_TRUE(rows().empty());
  // The fixture owns the state, so the deleter does nothing; a default one would destroy the state
  // a second time.
  std::shared_ptr<app::AppState> shared(&state(), [](app::AppState*) {});
  app->states().manage(shared);
  // The same recorder now writes, so it looks for the state at each call and not when it is made.
  rec(UsageCall{std::nullopt, "agent", "Ollama", "llama3", "run", 1, 1, 0, true, false});
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(RecordingTest, AFailedWriteIsDroppedQuietly) {
  exec("DROP TABLE usage");
  record(state(), UsageCall{std::nullopt, "chat", "Ollama", "llama3", "", 1, 1, 0, true, false});
  exec("CREATE TABLE usage (id TEXT)");
  // The call made while the table was gone neither threw nor left a row to be written later.
  EXPECT_TRUE(state().db.with([](app::Connection& c) { return c.execAndGet("SELECT COUNT(*) FROM usage").getInt(); }) == 0);
}

}  // namespace
}  // namespace mv::usage::testing
