#include "app/internal/schema.hpp"

#include <iterator>
#include <string>

#include <SQLiteCpp/Statement.h>

namespace mv::app::schema {

namespace {

using SQLite::Statement;

// Step 1, in this order.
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

constexpr const char* kUsageUnpricedIndex =
    "CREATE INDEX IF NOT EXISTS idx_usage_unpriced ON usage(model) WHERE cost_source = 'unpriced'";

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

constexpr const char* kThreads[] = {
    "CREATE TABLE IF NOT EXISTS threads (run_id TEXT PRIMARY KEY, repo_root TEXT NOT NULL, "
    "subdir TEXT NOT NULL DEFAULT '', path TEXT NOT NULL, branch TEXT NOT NULL, "
    "base_sha TEXT NOT NULL, created_at TEXT NOT NULL, removed_at TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_threads_path ON threads(path)",
};

template <std::size_t N>
void run_all(SQLite::Database& db, const char* const (&statements)[N]) {
  for (const char* sql : statements) db.exec(sql);
}

bool has_column(SQLite::Database& db, const char* table, const char* column) {
  Statement q(db, std::string("PRAGMA table_info(") + table + ")");
  while (q.executeStep())
    if (q.getColumn(1).getString() == column) return true;
  return false;
}

// Adds a column unless the table has it already (files made before the steps were numbered ran
// every statement at every open, so a later step may find its work done).
void add_column(SQLite::Database& db, const char* table, const char* column, const char* definition) {
  if (!has_column(db, table, column)) db.exec(std::string("ALTER TABLE ") + table + " ADD COLUMN " + definition);
}

// The schema, one numbered step at a time: step N brings a file from version N-1 to N. A file
// records the highest step it has had in schema_version. Steps are only ever appended; a step
// that shipped is never changed. Each step runs in its own transaction with its version row, so a
// failing step leaves the file at the step before it and the open fails with the reason (a new
// file takes them all in one).
using Step = void (*)(SQLite::Database&);
constexpr Step kSteps[] = {
    /* 1 */ [](SQLite::Database& db) { run_all(db, kVersion1); },
    /* 2 */ [](SQLite::Database& db) { run_all(db, kUsage); },
    /* 3 */ [](SQLite::Database& db) { add_column(db, "usage", "cached", "cached INTEGER NOT NULL DEFAULT 0"); },
    /* 4 */
    [](SQLite::Database& db) { add_column(db, "usage", "price_as_of", "price_as_of TEXT NOT NULL DEFAULT ''"); },
    /* 5 */ [](SQLite::Database& db) { run_all(db, kAgentRuns); },
    /* 6 */
    [](SQLite::Database& db) { add_column(db, "agent_runs", "last_seq", "last_seq INTEGER NOT NULL DEFAULT -1"); },
    /* 7 */ [](SQLite::Database& db) { run_all(db, kEvalRuns); },
    /* 8 */ [](SQLite::Database& db) { run_all(db, kAgentArenas); },
    /* 9 */ [](SQLite::Database& db) { run_all(db, kShipRecords); },
    /* 10 */ [](SQLite::Database& db) { add_column(db, "ship_records", "via", "via TEXT NOT NULL DEFAULT 'desktop'"); },
    /* 11 */ [](SQLite::Database& db) { run_all(db, kThreads); },
    // The rows still to price, read at every start-up: an index of them alone.
    /* 12 */ [](SQLite::Database& db) { db.exec(kUsageUnpricedIndex); },
    // Why a shipped commit's push was refused, kept until a push goes through.
    /* 13 */ [](SQLite::Database& db) { add_column(db, "ship_records", "push_error", "push_error TEXT"); },
};

std::int64_t schema_version(SQLite::Database& db) {
  Statement q(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

// Steps `from` to `to` in one transaction, with their version rows.
void run_steps(SQLite::Database& db, std::int64_t from, std::int64_t to) {
  db.exec("BEGIN IMMEDIATE");
  try {
    for (std::int64_t v = from; v <= to; ++v) {
      kSteps[v - 1](db);
      Statement ins(db, "INSERT INTO schema_version(version) VALUES (?1)");
      ins.bind(1, v);
      ins.exec();
    }
    db.exec("COMMIT");
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
      // The failed statement may have ended the transaction already.
    }
    throw;
  }
}

}  // namespace

std::int64_t step_count() { return static_cast<std::int64_t>(std::size(kSteps)); }

// A file that records a step this build does not know was written by a newer build (or one that
// counts its steps otherwise), and running this build's steps over it would break it.
std::string refusal(SQLite::Database& db, const std::filesystem::path& file) {
  {
    Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
    if (!q.executeStep()) return {};
  }
  const auto count = static_cast<std::int64_t>(std::size(kSteps));
  Statement q(db, "SELECT version FROM schema_version WHERE version < 1 OR version > ?1 ORDER BY version DESC LIMIT 1");
  q.bind(1, count);
  if (!q.executeStep()) return {};
  return "The database " + file.string() + " was written by another build: it records schema version " +
         q.getColumn(0).getString() + ", and this build knows versions 1 to " + std::to_string(count) +
         ". It was left unchanged; open it with the build that wrote it.";
}

void migrate(SQLite::Database& db, StepNote note, void* context) {
  const std::int64_t have = schema_version(db);
  const auto count = static_cast<std::int64_t>(std::size(kSteps));
  // A new file takes every step in one transaction: after each change of the schema the next
  // transaction reads the whole schema again, and each commit takes the file's locks, which
  // made a dozen steps most of a first start. A failure leaves it new, with no step.
  if (have == 0) return run_steps(db, 1, count);
  for (std::int64_t v = have + 1; v <= count; ++v) {
    if (note) note(context, v, count);
    run_steps(db, v, v);
  }
}

void build(const std::filesystem::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Nothing is synced while it is made: the caller syncs the finished file once.
  db.exec("PRAGMA synchronous=OFF");
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
  migrate(db);
}  // closing the only connection moves the log into the file and removes it

}  // namespace mv::app::schema
