#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/standin.hpp"
#include "usage/pricing.hpp"
#include "usage/recording.hpp"
#include "usage/refresh.hpp"
#include "test_ca.hpp"
#include "usage_fixture.hpp"

namespace mv::usage::testing {
namespace {

using mv::testing::Standin;

TEST(RouterEntries, ParseOrModel) {
  struct Case {
    const char* element;
    std::optional<double> input;  // nullopt: skipped
    double output;
    std::optional<double> cache_read;
  };
  // Prices come per token, as text or number, and are kept per million, rounded to six decimals:
  // 0.0000000000004 becomes 0.0000004 and rounds to 0, while 0.0000000000005 becomes 0.0000005 and
  // rounds up to 0.000001. Space around the text is ignored, Unicode spaces included. A bad
  // cache-read price is merely left out, but a missing, negative, overflowing or non-numeric
  // prompt or completion price drops the whole model.
  const Case cases[] = {
      {R"({"id":"a","pricing":{"prompt":"0.000003","completion":"0.000015","input_cache_read":"0.0000003"}})", 3, 15,
       0.3},
      {R"({"id":"a","pricing":{"prompt":" 0.000002 ","completion":0.0000000375}})", 2, 0.0375, std::nullopt},
      {"{\"id\":\"a\",\"pricing\":{\"prompt\":\"\\u00a00.000002\\u2003\",\"completion\":\"0\"}}", 2, 0, std::nullopt},
      {R"({"id":"a","pricing":{"prompt":"0.0000000000004","completion":"0.0000000000005"}})", 0, 0.000001,
       std::nullopt},
      {R"({"id":"a","pricing":{"prompt":"1","completion":"1","input_cache_read":"free"}})", 1e6, 1e6, std::nullopt},
      {R"({"id":"a","pricing":{"prompt":"1","completion":"1","input_cache_read":"-1"}})", 1e6, 1e6, std::nullopt},
      {R"({"id":"a","pricing":{"prompt":"-0","completion":"0"}})", 0, 0, std::nullopt},
      {R"({"id":"a","pricing":{"prompt":"-0.000001","completion":"0"}})", std::nullopt, 0, std::nullopt},
      {R"({"id":"a","pricing":{"prompt":"abc","completion":"0"}})", std::nullopt, 0, std::nullopt},
      {R"({"id":"a","pricing":{"prompt":"1e999","completion":"0"}})", std::nullopt, 0, std::nullopt},
      {R"({"id":"a","pricing":{"prompt":"1","completion":true}})", std::nullopt, 0, std::nullopt},
      {R"({"id":"a","pricing":{"completion":"1"}})", std::nullopt, 0, std::nullopt},
      {R"({"id":"a","pricing":"free"})", std::nullopt, 0, std::nullopt},
      {R"({"id":5,"pricing":{"prompt":"1","completion":"1"}})", std::nullopt, 0, std::nullopt},
      {R"(["a"])", std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.element);
    ASSERT_TRUE(v.ok()) << c.element;
    const auto m = pricing::parse_or_model(*v);
    ASSERT_EQ(m.has_value(), c.input.has_value()) << c.element;
    // A skipped element has no prices to compare.
    if (!m) continue;
    // Exact comparison works because the parsed price has been rounded; a bare product such as
    // 0.000003 * 1e6 need not give exactly 3.
    EXPECT_EQ(m->input, *c.input) << c.element;
    EXPECT_EQ(m->output, c.output) << c.element;
    EXPECT_EQ(m->cache_read, c.cache_read) << c.element;
  }
}

// The router's list over HTTPS, from a stand-in that only this test's CA vouches for.
class RefreshTest : public UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    use_providers();
    ca_ = make_test_ca(scratch() / "ca");
    Standin::Options o;
    o.cert = ca_.cert;
    o.key = ca_.key;
    router_ = std::make_unique<Standin>(o);
    configure(router_->base_url());
    http::ClientOptions co;
    co.ca_file = ca_.ca.string();
    auto client = http::Client::create(co);
    ASSERT_TRUE(client.ok()) << client.error();
    state().web_client = *client;
  }
  void TearDown() override {
    join_tasks();
    router_.reset();
    UsageTest::TearDown();
  }

  // The reply is pasted into the script as it stands, so it must be a valid JSON object. The route
  // repeats, so one script answers any number of downloads.
  void serve(const std::string& reply_json) {
    router_->set_script(R"({"routes":[{"method":"GET","path":"/api/v1/models","repeat":true,"reply":)" + reply_json +
                        "}]}");
  }
  std::size_t downloads() const { return router_->requests().size(); }

  // Waits (generously) for the running refresh to end.
  void settle() {
    join_tasks();
    EXPECT_FALSE(pricing::refresh_running(state()));
  }

  // Stores a usable list of one model, so that its age alone decides whether it is refreshed.
  void write_cache(std::int64_t fetched_at) {
    mv::testing::write_file(data_dir() / pricing::kCacheFileName,
                            pricing::write_cache(pricing::OrCache{fetched_at, {{"moonshotai/kimi-k3", 1, 2, {}}}}));
  }

  // The second element has no prices and is skipped, so a stored copy of this list holds one
  // model.
  static constexpr const char* kList =
      R"({"body_json":{"data":[{"id":"moonshotai/kimi-k3","pricing":{"prompt":"0.000001","completion":"0.000004",)"
      R"("input_cache_read":"0.0000001"}},{"id":"x","pricing":{}}]}})";

  TestCa ca_;
  std::unique_ptr<Standin> router_;
};

TEST_F(RefreshTest, AnUnpricedCallOfACoveredFamilyStartsOneRefreshAndGetsPriced) {
  serve(kList);
  // The price date on the rows is a local date, so the zone is fixed before the refresh can write
  // it.
  TzScope tz("UTC0");
  record(state(), UsageCall{std::nullopt, "chat", "Moonshot", "moon::kimi-k3", "", 1000, 100, 400, false, false});
  EXPECT_TRUE(pricing::refresh_running(state()));
  // More unpriced calls while it runs start nothing.
  record(state(), UsageCall{std::nullopt, "chat", "Moonshot", "moon::kimi-k3", "", 10, 0, 0, false, false});
  // The count is still one after the second call, so a running refresh is not doubled.
  EXPECT_EQ(spawned(), 1);
  settle();
  EXPECT_EQ(downloads(), 1u);
  const auto req = router_->requests().at(0);
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["path"], "/api/v1/models");
  // Each header is a pair of name and value. The download must carry no credentials, although
  // providers are set up.
  for (const auto& h : req["headers"]) EXPECT_NE(h[0].get<std::string>(), "Authorization");

  const auto file = pricing::parse_cache(mv::testing::read_file(data_dir() / pricing::kCacheFileName));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->fetched_at, clock_.load());
  ASSERT_EQ(file->models.size(), 1u);
  EXPECT_EQ(file->models[0].input, 1);
  EXPECT_EQ(file->models[0].cache_read, 0.1);
  // The list in memory has to agree with the file just read.
  EXPECT_EQ(pricing::load_cache(state())->fetched_at, clock_.load());

  // Both rows get the new price, also the one recorded after the refresh had started.
  for (const auto& r : rows()) {
    EXPECT_EQ(r.cost_source, CostSource::openrouter);
    EXPECT_EQ(r.price_as_of, "2027-01-15");
  }
  const auto big = rows().at(0).input == 1000 ? rows().at(0) : rows().at(1);
  // Of the 1000 input tokens, 400 are cached: 600 at 1, 400 at 0.1 and 100 output at 4 make 1040 /
  // 1e6 = 0.00104.
  EXPECT_NEAR(*big.cost, (600 * 1 + 400 * 0.1 + 100 * 4) / 1e6, 1e-15);

  // Fresh now: the next unpriced call of a covered family starts nothing.
  record(state(), UsageCall{std::nullopt, "chat", "Anthropic", "anth::unknown", "", 10, 0, 0, false, false});
  EXPECT_EQ(spawned(), 1);
}

TEST_F(RefreshTest, CallsThatCannotUseTheListStartNothing) {
  serve(kList);
  // Neither this call nor the next has a price, but the external list does not cover their
  // families, so a download could not help them.
  record(state(), UsageCall{std::nullopt, "chat", "Groq", "gq::unknown", "", 10, 0, 0, false, false});
  record(state(), UsageCall{std::nullopt, "chat", "Router", "rt::a/b", "", 10, 0, 0, false, false});
  record(state(), UsageCall{std::nullopt, "chat", "OpenAI", "oa::gpt-4o", "", 10, 0, 0, false, false});  // priced
  set("usage_openrouter_lookup", "false");
  record(state(), UsageCall{std::nullopt, "chat", "Moonshot", "moon::kimi-k3", "", 10, 0, 0, false, false});
  EXPECT_EQ(spawned(), 0);
  set("usage_openrouter_lookup", "\"no\"");  // only false switches it off
  record(state(), UsageCall{std::nullopt, "chat", "Moonshot", "moon::kimi-k3", "", 10, 0, 0, false, false});
  EXPECT_EQ(spawned(), 1);
}

TEST_F(RefreshTest, StalenessOfTheStoredList) {
  serve(kList);
  const std::int64_t now = clock_.load();
  struct Case {
    std::optional<std::int64_t> fetched_at;  // nullopt: an unusable file
    bool refreshes;
  };
  // A list is stale from exactly 86,400 seconds, one day, and still fresh one second earlier. A
  // fetch time in the future counts as fresh; zero, a negative time or a broken file leads to a
  // download.
  const Case cases[] = {
      {now - 86'400, true}, {now - 86'399, false}, {0, true}, {-5, true}, {now + 3'600, false}, {std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A new state forgets the list held in memory, so the file written for this case is the one
    // that gets judged.
    renew_state();
    if (c.fetched_at) {
      write_cache(*c.fetched_at);
    } else {
      mv::testing::write_file(data_dir() / pricing::kCacheFileName, "{broken");
    }
    // The count may carry over from earlier cases, so only the difference is checked.
    const int before = spawned();
    pricing::refresh_if_stale(state());
    settle();
    EXPECT_EQ(spawned() - before, c.refreshes ? 1 : 0) << (c.fetched_at ? std::to_string(*c.fetched_at) : "unusable");
  }
}

TEST_F(RefreshTest, AFailedAttemptWaitsAnHour) {
  // A reply counts as a failure not only on an error status or bad JSON, but also when the data is
  // no list, is empty, or holds no model with usable prices.
  const std::string failures[] = {
      R"({"status":500,"body":"down"})",
      R"({"body":"not json"})",
      R"({"body_json":{"data":{}}})",
      R"({"body_json":{"data":[]}})",
      R"({"body_json":{"data":[{"id":"a","pricing":{"completion":"1"}}]}})",
  };
  write_cache(1);  // an old list that a failure must leave alone
  const std::string old_file = mv::testing::read_file(data_dir() / pricing::kCacheFileName);
  for (const auto& f : failures) {
    // The previous case ended with a failed attempt at the present clock time. Without a new state
    // its one-hour wait would block the first refresh here.
    renew_state();
    serve(f);
    const std::int64_t t = clock_.load();
    pricing::refresh_if_stale(state());
    settle();
    EXPECT_EQ(pricing::last_failed_refresh_at(state()), t) << f;
    EXPECT_EQ(mv::testing::read_file(data_dir() / pricing::kCacheFileName), old_file) << f;
    EXPECT_EQ(pricing::load_cache(state())->fetched_at, 1) << f;

    const int before = spawned();
    // The wait ends at exactly 3,600 seconds: one second earlier nothing starts, then a new
    // attempt does. The old list has been stale throughout, so only the wait can hold the refresh
    // back.
    clock_ = t + 3'599;
    pricing::refresh_if_stale(state());
    EXPECT_EQ(spawned(), before) << f;
    clock_ = t + 3'600;
    pricing::refresh_if_stale(state());
    EXPECT_EQ(spawned(), before + 1) << f;
    // The second attempt has to finish before the next case changes the script and the state.
    settle();
  }
}

TEST_F(RefreshTest, ANetworkFailureCountsAsAFailedAttempt) {
  configure("https://127.0.0.1:9");  // nothing listens there
  pricing::refresh_if_stale(state());
  settle();
  EXPECT_EQ(pricing::last_failed_refresh_at(state()), clock_.load());
}

TEST_F(RefreshTest, TheClientRefusesAServerItsCaDoesNotVouchFor) {
  serve(kList);
  auto plain = http::Client::create({});
  ASSERT_TRUE(plain.ok());
  state().web_client = *plain;  // trusts only the system's authorities
  pricing::refresh_if_stale(state());
  settle();
  // A refused certificate is handled like any other failed download: the time is noted and no
  // cache file appears.
  EXPECT_EQ(pricing::last_failed_refresh_at(state()), clock_.load());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / pricing::kCacheFileName));
}

TEST_F(RefreshTest, SwitchedOffDuringTheRefreshTheListIsStoredButNoRowChanges) {
  serve(kList);
  // The row is put straight into the table, because going through record with the lookup on could
  // start a refresh too early.
  put(make_row("u", "moon::kimi-k3", CostSource::unpriced));
  set("usage_openrouter_lookup", "false");
  // refresh_if_stale runs even with the setting off, since the switch is checked by its callers
  // and again before rows are repriced. Turning it off first therefore gives the same result as
  // turning it off halfway, without a race.
  pricing::refresh_if_stale(state());
  settle();
  EXPECT_TRUE(std::filesystem::exists(data_dir() / pricing::kCacheFileName));
  EXPECT_NE(pricing::load_cache(state()), nullptr);
  EXPECT_EQ(rows().at(0).cost_source, CostSource::unpriced);
}

TEST_F(RefreshTest, AnUnwritableCacheFileKeepsTheListInMemory) {
  serve(kList);
  // A folder in the cache file's place: the new file cannot be renamed over it.
  std::filesystem::create_directories(data_dir() / pricing::kCacheFileName);
  pricing::refresh_if_stale(state());
  settle();
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / pricing::kCacheFileName));
  ASSERT_NE(pricing::load_cache(state()), nullptr);
  EXPECT_EQ(pricing::load_cache(state())->models.size(), 1u);
  // Only the download decides whether an attempt failed; a list that arrived but could not be
  // saved starts no one-hour wait.
  EXPECT_EQ(pricing::last_failed_refresh_at(state()), 0);
  // The temporary file must be removed when the rename fails, or each refresh could leave another
  // one behind.
  for (const auto& e : std::filesystem::directory_iterator(data_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(RefreshTest, RepricingUnpricedRows) {
  set("usage_prices", R"({"rt::a/b":{"input":2,"output":4}})");
  put(make_row("1", "rt::a/b", CostSource::unpriced, 1000, 1000, 500));
  put(make_row("2", "anth::claude-sonnet-4-5", CostSource::unpriced, 1000, 500, 200));
  put(make_row("3", "moon::kimi-k3", CostSource::unpriced));
  put(make_row("4", "rt::c/d", CostSource::unpriced));
  put(make_row("5", "oa::gpt-4o", CostSource::reported));
  // With no external list passed, only the user's prices and the built-in list can price a row.
  auto n = state().db.with([](app::Connection& c) { return reprice_unpriced(c, nullptr); });
  ASSERT_TRUE(n.ok()) << n.error();
  // Row 1 has a user price and row 2 a built-in one. Rows 3 and 4 have neither, and row 5 is not
  // unpriced, so it is not touched.
  EXPECT_EQ(*n, 2u);
  const auto got = rows();
  EXPECT_EQ(got[0].cost_source, CostSource::computed);
  // (1000 * 2 + 1000 * 4) / 1e6 = 0.006; the 500 cached tokens are charged in full, as user prices
  // give no cache discount.
  EXPECT_NEAR(*got[0].cost, 0.006, 1e-15);
  EXPECT_EQ(got[1].cost_source, CostSource::listed);
  EXPECT_NEAR(*got[1].cost, 0.00996, 1e-15);
  EXPECT_EQ(got[1].price_as_of, "2026-11-07");
  EXPECT_EQ(got[2].cost_source, CostSource::unpriced);
  EXPECT_EQ(got[3].cost_source, CostSource::unpriced);
  EXPECT_EQ(got[4].cost, 0.5);

  // Only moon::kimi-k3 is of a family the external list covers.
  EXPECT_TRUE(state().db.with([](app::Connection& c) { return has_unpriced(c); }));
  exec("DELETE FROM usage WHERE id = '3'");
  // Row 4 is still unpriced, but has_unpriced counts only rows the external list might price, so
  // it answers no.
  EXPECT_FALSE(state().db.with([](app::Connection& c) { return has_unpriced(c); }));
}

}  // namespace
}  // namespace mv::usage::testing
