#pragma once
// The activity log: the program's short history of notable events; the latest 5000 are kept,
// each text cut to its first 2000 characters (and "…"), and a listing gives at most 1000.

#include <cstdint>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "base/json.hpp"

namespace mv::app {

class AppState;

// One entry of the activity log, as the page reads it.
struct ActivityEntry {
  std::int64_t id = 0;
  std::string at;  // now_rfc3339_millis
  std::string level;
  std::string source;
  std::string text;

  json::Ordered to_json() const;  // id, at, level, source, text
};

// An entry's text is cut to this many characters before it is stored.
inline constexpr std::size_t kActivityTextChars = 2000;

// The caller holds the database lock.
Status activity_insert(Connection& db, const std::string& level, const std::string& source, const std::string& text);
// The same with the entry's own time (an entry held while saving failed).
Status activity_insert_at(Connection& db, const std::string& at, const std::string& level, const std::string& source,
                          const std::string& text);
Result<std::vector<ActivityEntry>> activity_select(Connection& db, std::uint32_t limit);

// Command bodies.
Result<std::vector<ActivityEntry>> list_activity(AppState& state, std::uint32_t limit);
Status log_activity(AppState& state, const std::string& level, const std::string& source, const std::string& text);

}  // namespace mv::app
