#pragma once
// A test's own application state over a real database file in the test's data folder.

#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "support/temp_home.hpp"

namespace mv::app::testing {

namespace fs = std::filesystem;

class AppTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    auto s = AppState::open(data_dir());
    ASSERT_TRUE(s.ok()) << s.error();
    state_ = *s;
  }
  void TearDown() override {
    state_.reset();
    TempHomeTest::TearDown();
  }

  AppState& state() { return *state_; }

  // Runs SQL on the state's own connection (for rows written "by hand").
  void exec(const std::string& sql) {
    state().db.with([&](Connection& c) { c.exec(sql); });
  }

  // The first column of every row of a query, as text.
  std::vector<std::string> column(const std::string& sql) {
    return state().db.with([&](Connection& c) {
      SQLite::Statement q(c, sql);
      std::vector<std::string> out;
      while (q.executeStep()) out.push_back(q.getColumn(0).getString());
      return out;
    });
  }

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace mv::app::testing
