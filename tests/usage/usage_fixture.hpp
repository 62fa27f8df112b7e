#pragma once
// A test's own application state over a real database in its data folder, with the price
// subsystem's process-wide state reset, a test clock for the refresh, refresh tasks on threads
// the fixture joins, and a few configured providers of known price families.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "base/json.hpp"
#include "support/temp_home.hpp"
#include "usage/external_prices.hpp"
#include "usage/refresh.hpp"
#include "usage/rows.hpp"

namespace mv::usage::testing {

namespace fs = std::filesystem;

// Providers of known families: anthropic, openai, moonshot, groq, and a router (no family).
inline constexpr const char* kProviders = R"([
  {"id":"anth","name":"Anthropic","preset":"anthropic","base_url":" https://API.anthropic.com/v1 ","enabled":true},
  {"id":"oa","name":"OpenAI","preset":"openai","base_url":"https://api.openai.com/v1","enabled":true},
  {"id":"moon","name":"Moonshot","preset":"moonshot","base_url":"https://api.moonshot.ai/v1","enabled":true},
  {"id":"gq","name":"Groq","preset":"groq","base_url":"https://api.groq.com/openai/v1","enabled":true},
  {"id":"rt","name":"Router","preset":"openrouter","base_url":"https://openrouter.ai/api/v1","enabled":true}
])";

// Sets TZ for one scope (POSIX rules, so no zone files are needed) and restores it after.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TzScope(const TzScope&) = delete;
  TzScope& operator=(const TzScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

class UsageTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    auto s = app::AppState::open(data_dir());
    ASSERT_TRUE(s.ok()) << s.error();
    state_ = *s;
    // Nothing listens there: a refresh that a test starts by the way never leaves the machine.
    configure("https://127.0.0.1:1");
  }

  // A new application state over the same data folder, with the same refresh options: no shared
  // list read yet, no refresh running or failed.
  void renew_state() {
    join_tasks();
    state_.reset();
    auto s = app::AppState::open(data_dir());
    ASSERT_TRUE(s.ok()) << s.error();
    state_ = *s;
    configure(base_url_);
  }

  void TearDown() override {
    join_tasks();
    state_.reset();
    TempHomeTest::TearDown();
  }

  // Refresh options: this base address, the test clock, tasks on threads of the fixture.
  void configure(std::string base_url) {
    base_url_ = base_url;
    pricing::RefreshOptions o;
    o.base_url = std::move(base_url);
    o.clock = [this] { return clock_.load(); };
    o.spawn = [this](std::function<void()> task) {
      std::lock_guard lk(tasks_m_);
      ++spawned_;
      pending_.push_back(std::move(task));
    };
    pricing::configure_refresh(*state_, std::move(o));
  }

  // Runs the refresh tasks started so far, each on a thread of its own, and waits for them.
  // (Held back until then, so a test can look at the state while a refresh is "running".)
  void join_tasks() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lk(tasks_m_);
      pending.swap(pending_);
    }
    std::vector<std::thread> threads;
    for (auto& t : pending) threads.emplace_back(std::move(t));
    for (auto& t : threads) t.join();
  }

  int spawned() {
    std::lock_guard lk(tasks_m_);
    return spawned_;
  }

  app::AppState& state() { return *state_; }

  void set(const std::string& key, const std::string& json_text) {
    auto v = json::parse_sorted(json_text);
    ASSERT_TRUE(v.ok()) << v.error();
    auto st = state().settings_set(key, *v);
    ASSERT_TRUE(st.ok()) << st.error();
  }

  void use_providers() { set("providers", kProviders); }

  void exec(const std::string& sql) {
    state().db.with([&](app::Connection& c) { c.exec(sql); });
  }

  void put(const UsageRow& row) {
    auto st = state().db.with([&](app::Connection& c) { return insert(c, row); });
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // Every row, by time then id.
  std::vector<UsageRow> rows() {
    return state().db.with([&](app::Connection& c) {
      SQLite::Statement st(c, std::string("SELECT ") + kColumns + " FROM usage ORDER BY at, id");
      auto r = query(st);
      EXPECT_TRUE(r.ok()) << r.error();
      return r.ok() ? *r : std::vector<UsageRow>{};
    });
  }

  std::atomic<std::int64_t> clock_{1'800'000'000};

 private:
  std::shared_ptr<app::AppState> state_;
  std::string base_url_;
  std::mutex tasks_m_;
  std::vector<std::function<void()>> pending_;
  int spawned_ = 0;
};

// A row with the given model and source; the rest filled with plain values.
inline UsageRow make_row(std::string id, std::string model, CostSource source, std::uint64_t input = 1000,
                         std::uint64_t output = 500, std::uint64_t cached = 0) {
  UsageRow r;
  r.id = std::move(id);
  r.at = 1'800'000'000;
  r.day = "2027-01-15";
  r.source = "chat";
  r.provider = "P";
  r.model = std::move(model);
  r.input = input;
  r.output = output;
  r.cached = cached;
  r.cost_source = source;
  if (source != CostSource::unpriced) r.cost = 0.5;
  return r;
}

}  // namespace mv::usage::testing
