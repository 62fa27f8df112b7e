/*
 * Stores and lists the activity log in the database. Both insert functions end in
 * activity_insert_at, which shortens a long text, adds the row and prunes old rows by id.
 * activity_select reads the newest rows and returns them oldest first. list_activity and
 * log_activity reach these through the state's database, while the others work on a connection the
 * caller passes in.
 */
#include "app/activity.hpp"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"

namespace mv::app {

namespace {

constexpr std::int64_t kKept = 5000;
constexpr std::uint32_t kMaxListed = 1000;

// Columns are read by position, so the SELECT must keep the order id, at, level, source, text. The
// throw on a non-integer id is caught in activity_select and fails the whole listing.
ActivityEntry activity_row(SQLite::Statement& q) {
  ActivityEntry e;
  const SQLite::Column id = q.getColumn(0);
  if (!id.isInteger()) throw SQLite::Exception("column `id` does not hold an integer");
  e.id = id.getInt64();
  e.at = column_text(q, 1);
  e.level = column_text(q, 2);
  e.source = column_text(q, 3);
  e.text = column_text(q, 4);
  return e;
}

}  // namespace

json::Ordered ActivityEntry::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["at"] = at;
  o["level"] = level;
  o["source"] = source;
  o["text"] = text;
  return o;
}

Status activity_insert(Connection& db, const std::string& level, const std::string& source, const std::string& text) {
  return activity_insert_at(db, time::now_rfc3339_millis(), level, source, text);
}

Status activity_insert_at(Connection& db, const std::string& at, const std::string& level, const std::string& source,
                          const std::string& text) {
  try {
    SQLite::Statement ins(db, "INSERT INTO activity(at, level, source, text) VALUES (?1,?2,?3,?4)");
    ins.bind(1, at);
    ins.bind(2, level);
    ins.bind(3, source);
    // A line of history, not a store: a pasted page or a long failure keeps its start, so a full
    // listing stays a few megabytes at most.
    if (text.size() > kActivityTextChars && unicode::count(text) > kActivityTextChars) {
      ins.bind(4, unicode::truncate(text, kActivityTextChars) + "…");
    } else {
      ins.bind(4, text);
    }
    ins.exec();
    const std::int64_t id = db.getLastInsertRowid();
    // Pruning goes by id, not by time: after id 5003, rows up to 3 are deleted and 4 to 5003 stay.
    if (id > kKept) {
      SQLite::Statement del(db, "DELETE FROM activity WHERE id <= ?1");
      del.bind(1, id - kKept);
      del.exec();
    }
  } catch (const std::exception& e) { return db_failure(e.what()); }
  return {};
}

Result<std::vector<ActivityEntry>> activity_select(Connection& db, std::uint32_t limit) {
  // A limit of 0 becomes 1, and 5000 becomes 1000.
  const std::uint32_t n = std::clamp<std::uint32_t>(limit, 1, kMaxListed);
  std::vector<ActivityEntry> out;
  try {
    auto q = db.statement("SELECT id, at, level, source, text FROM activity ORDER BY id DESC LIMIT ?1");
    q->bind(1, static_cast<std::int64_t>(n));
    while (q->executeStep()) out.push_back(activity_row(*q));
  } catch (const std::exception& e) { return db_failure(e.what()); }
  // The query must sort descending for LIMIT to pick the newest rows; reversing restores the order
  // of storing.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<ActivityEntry>> list_activity(AppState& state, std::uint32_t limit) {
  return state.db.read([&](Connection& db) { return activity_select(db, limit); });
}

Status log_activity(AppState& state, const std::string& level, const std::string& source, const std::string& text) {
  return state.db.with([&](Connection& db) { return activity_insert(db, level, source, text); });
}

}  // namespace mv::app
