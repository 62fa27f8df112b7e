#pragma once
// AppState: the one record of shared application state that nearly every command reads. It has
// no lock of its own: each changeable part carries its own lock. Later modules add their parts.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/cancel_registry.hpp"
#include "app/database.hpp"
#include "base/json.hpp"

namespace mv::app {

class AppState {
 public:
  // Opens the main database in data_dir and builds the state around it.
  static Result<std::shared_ptr<AppState>> open(const std::filesystem::path& data_dir);

  AppState(std::filesystem::path data_dir, std::unique_ptr<Connection> conn);

  const std::filesystem::path data_dir;
  Database db;
  CancelRegistry cancels;

  std::optional<json::Value> settings_get(const std::string& key);
  Status settings_set(const std::string& key, const json::Value& value);
  // Appends one activity entry; a failure is dropped without a trace.
  void activity_log(const std::string& level, const std::string& source, const std::string& text);
  // Sets the cancel flag registered under exactly this key; an unknown key does nothing.
  void cancel_by_key(const std::string& key) { cancels.cancel(key); }
};

}  // namespace mv::app
