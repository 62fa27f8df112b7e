#include "app/app_state.hpp"

#include "app/activity.hpp"
#include "app/settings.hpp"

namespace mv::app {

Result<std::shared_ptr<AppState>> AppState::open(const std::filesystem::path& data_dir) {
  auto conn = db_open(data_dir);
  if (!conn) return std::move(conn).take_error();
  auto client = http::Client::create(http::ClientOptions{});
  if (!client) return std::move(client).take_error();
  auto state = std::make_shared<AppState>(data_dir, std::move(*conn));
  state->web_client = std::move(*client);
  return state;
}

AppState::AppState(std::filesystem::path dir, std::unique_ptr<Connection> conn)
    : data_dir(std::move(dir)), db(std::move(conn)) {
  db.watch("settings", &settings_cache);
}

std::optional<json::Value> AppState::settings_get(const std::string& key) {
  if (auto kept = settings_cache.find(key)) return settings_parse(*kept);
  const auto generation = settings_cache.generation();
  // Only the query holds a connection; the value is read from its text after.
  bool failed = false;
  auto text = db.read([&](Connection& c) { return settings_select_text(c, key, &failed); });
  if (generation && !failed) settings_cache.keep(key, text, *generation);
  return settings_parse(text);
}

Status AppState::settings_set(const std::string& key, const json::Value& value) {
  return db.with([&](Connection& c) { return settings_upsert(c, key, value); });
}

void AppState::activity_log(const std::string& level, const std::string& source, const std::string& text) {
  db.with([&](Connection& c) { (void)activity_insert(c, level, source, text); });
}

}  // namespace mv::app
