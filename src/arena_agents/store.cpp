/*
 * Stores arena records as JSON text in a SQLite table and deletes paths below the arena work
 * folder. Each save upserts one row and then trims old finished rows on the same connection.
 * Exceptions thrown by the database end here: saving and listing turn them into failures, loading
 * into an empty result.
 */
#include "arena_agents/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/files.hpp"

namespace mv::arena_agents {

namespace fs = std::filesystem;

namespace {

// Example: with 53 rows the excess is 3, so the three oldest finished rows go. If only two are
// finished, the table stays at 51. Exceptions pass to save_arena, which reports them.
Status prune(app::Connection& db, const std::string& saved_id) {
  std::int64_t count = 0;
  {
    auto q = db.statement("SELECT COUNT(*) FROM agent_arenas");
    if (q->executeStep()) count = q->getColumn(0).getInt64();
  }
  if (count <= static_cast<std::int64_t>(kKeptRows)) return {};
  std::int64_t excess = count - static_cast<std::int64_t>(kKeptRows);
  // The rows are copied out first so that the SELECT is closed before the same table is deleted
  // from.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto q = db.statement("SELECT id, json FROM agent_arenas ORDER BY created_at ASC, rowid ASC");
    while (q->executeStep()) {
      try {
        rows.emplace_back(app::column_text(*q, 0), app::column_text(*q, 1));
      } catch (const SQLite::Exception&) {
        // a row whose columns are not text is left alone
      }
    }
  }
  for (const auto& [id, text] : rows) {
    if (excess <= 0) break;
    // The record just saved survives even when it is finished and the oldest.
    if (id == saved_id) continue;
    auto v = json::parse(text);
    // A row whose state cannot be read is kept, though it still counts towards the excess.
    if (!v || !v->is_object()) continue;
    auto st = v->find("state");
    if (st == v->end() || !st->is_string()) continue;
    const auto& s = st->get_ref<const std::string&>();
    if (s != "accepted" && s != "discarded") continue;
    auto del = db.statement("DELETE FROM agent_arenas WHERE id = ?1");
    del->bind(1, id);
    del->exec();
    --excess;
  }
  return {};
}

}  // namespace

Status save_arena(app::Connection& db, const Arena& arena) {
  std::string text;
  try {
    text = write_arena(arena);
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
  try {
    auto up = db.statement(
        "INSERT INTO agent_arenas(id, json, created_at) VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET json = "
        "excluded.json");
    up->bind(1, arena.id);
    up->bind(2, text);
    up->bind(3, arena.created_at);
    up->exec();
    return prune(db, arena.id);
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
}

Result<ArenaList> list_arenas(app::Connection& db) {
  ArenaList out;
  try {
    auto q = db.statement("SELECT json FROM agent_arenas ORDER BY created_at DESC, rowid DESC");
    while (q->executeStep()) {
      std::string text;
      try {
        text = app::column_text(*q, 0);
      } catch (const SQLite::Exception&) {
        continue;  // not text: passed over, not counted
      }
      if (auto a = read_arena(text)) out.arenas.push_back(std::move(*a));
      else ++out.unreadable;
    }
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
  return out;
}

std::optional<Arena> load_arena(app::Connection& db, const std::string& id) {
  try {
    auto q = db.statement("SELECT json FROM agent_arenas WHERE id = ?1");
    q->bind(1, id);
    if (!q->executeStep()) return std::nullopt;
    return read_arena(app::column_text(*q, 0));
  } catch (const std::exception&) { return std::nullopt; }
}

fs::path arena_work_folder(const fs::path& data_dir) { return data_dir / "arena-work"; }

Status remove_inside_arena_folder(const fs::path& path, const fs::path& work) {
  auto refuse = [&] {
    return fail(ErrorCode::outside, "Refusing to delete " + path.string() + ": it is not inside the arena folder.");
  };
  // Checked on the raw path, because the normalisation below would fold ".." away unseen.
  for (const auto& c : path)
    if (c == "..") return refuse();
  // The second test catches the work folder itself, which counts as within itself.
  if (!files::is_within(work, path) || files::is_within(path, work)) return refuse();
  // For work "/d/arena-work" and path "/d/arena-work/a1/x" this gives "a1/x".
  const fs::path rest = path.lexically_normal().lexically_relative(work.lexically_normal());
  if (Status s = files::remove_tree_beneath(work, rest); !s)
    return fail(ErrorCode::io, "Could not delete " + path.string() + ": " + s.error());
  return {};
}

}  // namespace mv::arena_agents
