#pragma once
// The usual fixture of a module's tests: the test's own HOME and XDG folders, an application
// state over a real database file in its data folder, and a command table with an in-process
// driver. A test registers its module's commands by overriding register_commands().

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "support/command_driver.hpp"
#include "support/temp_home.hpp"

namespace mv::testing {

class AppTest : public TempHomeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Called once in SetUp, before the driver is built.
  virtual void register_commands(app::CommandTable& /*table*/) {}
  // The driver's run time (the test run time's small default unless a test needs more threads).
  virtual app::RuntimeOptions runtime_options() { return {2, 2}; }

  app::AppState& state() { return *state_; }
  const std::shared_ptr<app::AppState>& state_ptr() { return state_; }
  app::CommandTable& table() { return table_; }
  CommandDriver& driver() { return *driver_; }

  // Stores a setting given as JSON text (fails the test when it is not JSON or not stored).
  void put_setting_text(const std::string& key, const std::string& json_text);
  void put_setting(const std::string& key, const json::Value& value);

  // Runs SQL on the state's own connection (rows written "by hand").
  void exec(const std::string& sql);
  // The first column of every row of a query, as text.
  std::vector<std::string> column(const std::string& sql);
  // The newest activity entries (up to 1000), oldest first.
  std::vector<app::ActivityEntry> activity_entries();

 private:
  std::shared_ptr<app::AppState> state_;
  app::CommandTable table_;
  std::unique_ptr<CommandDriver> driver_;
};

}  // namespace mv::testing
