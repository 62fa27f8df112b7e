#include "app/database.hpp"

#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/unicode.hpp"

namespace mv::app {

namespace {

using SQLite::Statement;

constexpr const char* kFileName = "morrowvane.sqlite";

// Version 1, in this order, inside one transaction.
constexpr const char* kVersion1[] = {
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, model TEXT NOT NULL, "
    "messages TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE INDEX idx_chats_updated ON chats(updated_at DESC)",
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE, "
    "added_at TEXT NOT NULL)",
    "CREATE TABLE activity (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, "
    "level TEXT NOT NULL, source TEXT NOT NULL, text TEXT NOT NULL)",
};

constexpr const char* kUsage[] = {
    "CREATE TABLE IF NOT EXISTS usage (id TEXT PRIMARY KEY, at INTEGER NOT NULL, day TEXT NOT NULL, "
    "source TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, input INTEGER NOT NULL, "
    "output INTEGER NOT NULL, cost REAL, cost_source TEXT NOT NULL, "
    "api_equivalent INTEGER NOT NULL DEFAULT 0, ref TEXT NOT NULL DEFAULT '', "
    "cached INTEGER NOT NULL DEFAULT 0, price_as_of TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS idx_usage_day ON usage(day)",
    "CREATE INDEX IF NOT EXISTS idx_usage_ref ON usage(ref)",
};

// Columns of `usage` that files of earlier builds may lack: name, definition.
constexpr const char* kUsageAdditions[][2] = {
    {"cached", "cached INTEGER NOT NULL DEFAULT 0"},
    {"price_as_of", "price_as_of TEXT NOT NULL DEFAULT ''"},
};

constexpr const char* kAgentRuns[] = {
    "CREATE TABLE IF NOT EXISTS agent_runs (id TEXT PRIMARY KEY, config TEXT NOT NULL, "
    "summary TEXT NOT NULL, state TEXT NOT NULL, resumed_from TEXT, created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, last_seq INTEGER NOT NULL DEFAULT -1)",
    "CREATE TABLE IF NOT EXISTS agent_events (run_id TEXT NOT NULL, seq INTEGER NOT NULL, "
    "at TEXT NOT NULL, event TEXT NOT NULL, PRIMARY KEY(run_id, seq))",
    "CREATE TABLE IF NOT EXISTS agent_checkpoints (run_id TEXT NOT NULL, rel TEXT NOT NULL, "
    "abs TEXT NOT NULL, original BLOB, existed INTEGER NOT NULL, "
    "too_large INTEGER NOT NULL DEFAULT 0, created_dirs TEXT NOT NULL, PRIMARY KEY(run_id, abs))",
};
constexpr const char* kAgentRunsLastSeq =
    "ALTER TABLE agent_runs ADD COLUMN last_seq INTEGER NOT NULL DEFAULT -1";

constexpr const char* kEvalRuns[] = {
    "CREATE TABLE IF NOT EXISTS eval_runs (id TEXT PRIMARY KEY, json TEXT NOT NULL, "
    "created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_eval_runs_created ON eval_runs(created_at)",
};

constexpr const char* kAgentArenas[] = {
    "CREATE TABLE IF NOT EXISTS agent_arenas (id TEXT PRIMARY KEY, json TEXT NOT NULL, "
    "created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_agent_arenas_created ON agent_arenas(created_at)",
};

constexpr const char* kShipRecords[] = {
    "CREATE TABLE IF NOT EXISTS ship_records (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "run_key TEXT NOT NULL, root TEXT NOT NULL, branch TEXT NOT NULL, commit_sha TEXT NOT NULL, "
    "files TEXT NOT NULL, message TEXT NOT NULL, pushed_sha TEXT, pr_url TEXT, pr_number INTEGER, "
    "pr_draft INTEGER NOT NULL DEFAULT 0, at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_ship_commit ON ship_records(root, commit_sha)",
    "CREATE INDEX IF NOT EXISTS idx_ship_run ON ship_records(run_key)",
};
constexpr const char* kShipRecordsVia =
    "ALTER TABLE ship_records ADD COLUMN via TEXT NOT NULL DEFAULT 'desktop'";

constexpr const char* kThreads[] = {
    "CREATE TABLE IF NOT EXISTS threads (run_id TEXT PRIMARY KEY, repo_root TEXT NOT NULL, "
    "subdir TEXT NOT NULL DEFAULT '', path TEXT NOT NULL, branch TEXT NOT NULL, "
    "base_sha TEXT NOT NULL, created_at TEXT NOT NULL, removed_at TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_threads_path ON threads(path)",
};

template <std::size_t N>
void run_all(Connection& db, const char* const (&statements)[N]) {
  for (const char* sql : statements) db.exec(sql);
}

// Runs a statement whose failure is expected on most opens and means nothing.
void try_exec(Connection& db, const char* sql) {
  try {
    db.exec(sql);
  } catch (const SQLite::Exception&) {
  }
}

std::vector<std::string> table_column_names(Connection& db, const char* table) {
  Statement q(db, std::string("PRAGMA table_info(") + table + ")");
  std::vector<std::string> names;
  while (q.executeStep()) names.push_back(column_text(q, 1));
  return names;
}

void migrate_version_1(Connection& db) {
  db.exec("BEGIN DEFERRED");
  try {
    run_all(db, kVersion1);
    Statement ins(db, "INSERT INTO schema_version(version) VALUES (?1)");
    ins.bind(1, static_cast<std::int64_t>(1));
    ins.exec();
    db.exec("COMMIT");
  } catch (...) {
    try_exec(db, "ROLLBACK");
    throw;
  }
}

void migrate_usage_table(Connection& db) {
  run_all(db, kUsage);
  const auto names = table_column_names(db, "usage");
  for (const auto& add : kUsageAdditions) {
    bool present = false;
    for (const auto& n : names) present = present || n == add[0];
    if (!present) db.exec(std::string("ALTER TABLE usage ADD COLUMN ") + add[1] + ";");
  }
}

void migrate_agent_run_tables(Connection& db) {
  run_all(db, kAgentRuns);
  try_exec(db, kAgentRunsLastSeq);
}

void migrate_ship_records_table(Connection& db) {
  run_all(db, kShipRecords);
  try_exec(db, kShipRecordsVia);
}

}  // namespace

std::string db_error_text(const std::string& error) { return "Database error: " + error; }

std::string column_text(SQLite::Statement& st, int index) {
  const SQLite::Column col = st.getColumn(index);
  if (!col.isText()) {
    const char* kind = col.isNull() ? "NULL" : col.isInteger() ? "an integer" : col.isFloat() ? "a real number" : "a blob";
    throw SQLite::Exception(std::string("column `") + col.getName() + "` holds " + kind + ", not text");
  }
  std::string s(static_cast<const char*>(col.getBlob()), static_cast<std::size_t>(col.getBytes()));
  if (!unicode::is_valid(s))
    throw SQLite::Exception(std::string("column `") + col.getName() + "` holds text that is not valid UTF-8");
  return s;
}

Result<std::unique_ptr<Connection>> db_open(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  const std::filesystem::path file = data_dir / kFileName;
  std::unique_ptr<Connection> db;
  try {
    db = std::make_unique<Connection>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(5000);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
    std::int64_t version = 0;
    {
      Statement q(*db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
      if (q.executeStep()) version = q.getColumn(0).getInt64();
    }
    if (version < 1) migrate_version_1(*db);
    migrate_usage_table(*db);
    migrate_agent_run_tables(*db);
    run_all(*db, kEvalRuns);
    run_all(*db, kAgentArenas);
    migrate_ship_records_table(*db);
    run_all(*db, kThreads);
  } catch (const std::exception& e) {
    // The connection closes as db goes; the file is left exactly as it was found.
    return fail("The database " + file.string() + " could not be opened: " + e.what() + ".");
  }
  return db;
}

}  // namespace mv::app
