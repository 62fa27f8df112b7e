/*
 * Opens a real application state in the test's data folder, fills the command table, and hands
 * both to an in-process driver. Setting, SQL and activity helpers reach the database through that
 * same state, so they need a SetUp that succeeded.
 */
#include "support/app_test.hpp"

#include <SQLiteCpp/Statement.h>

namespace mv::testing {

void AppTest::SetUp() {
  TempHomeTest::SetUp();
  auto s = app::AppState::open(data_dir());
  ASSERT_TRUE(s.ok()) << s.error();
  state_ = *s;
  register_commands(table_);
  driver_ = std::make_unique<CommandDriver>(table_, std::make_shared<TestApp>(runtime_options()));
  driver_->manage(state_);
}

void AppTest::TearDown() {
  // The driver goes first: its destructor stops the run time while the state and the home folder
  // still exist.
  driver_.reset();
  state_.reset();
  TempHomeTest::TearDown();
}

void AppTest::put_setting_text(const std::string& key, const std::string& json_text) {
  auto v = json::parse_sorted(json_text);
  // A fatal assertion returns from this helper alone; the calling test runs on.
  ASSERT_TRUE(v.ok()) << v.error();
  put_setting(key, *v);
}

void AppTest::put_setting(const std::string& key, const json::Value& value) {
  auto st = state_->settings_set(key, value);
  ASSERT_TRUE(st.ok()) << st.error();
}

void AppTest::exec(const std::string& sql) {
  state_->db.with([&](app::Connection& c) { c.exec(sql); });
}

std::vector<std::string> AppTest::column(const std::string& sql) {
  return state_->db.with([&](app::Connection& c) {
    SQLite::Statement q(c, sql);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  });
}

std::vector<app::ActivityEntry> AppTest::activity_entries() {
  auto rows = state_->db.with([](app::Connection& c) { return app::activity_select(c, 1000); });
  EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error());
  // A failed read is recorded above, and the caller gets an empty list.
  return rows.ok() ? *rows : std::vector<app::ActivityEntry>{};
}

}  // namespace mv::testing
