#include "app/database.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/app_state.hpp"
#include "support/gate.hpp"
#include "support/temp_home.hpp"

namespace mv::app {
namespace {

namespace fs = std::filesystem;
using mv::testing::Gate;
using mv::testing::read_file;
using mv::testing::write_file;

class DatabaseTest : public mv::testing::TempHomeTest {
 protected:
  fs::path file() const { return data_dir() / "morrowvane.sqlite"; }

  std::unique_ptr<Connection> open_ok() {
    auto db = db_open(data_dir());
    EXPECT_TRUE(db.ok()) << db.error();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // A connection of the test's own, to shape a file before db_open sees it.
  std::unique_ptr<Connection> raw() {
    fs::create_directories(data_dir());
    return std::make_unique<Connection>(file(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  }

  static std::vector<std::string> strings(Connection& db, const std::string& sql) {
    SQLite::Statement q(db, sql);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }

  // Our own tables and indexes, "table name" / "index name", sorted by name.
  static std::vector<std::string> schema_names(Connection& db) {
    return strings(db, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  }

  static std::string schema_text(Connection& db) {
    std::string all;
    for (const auto& s :
         strings(db, "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name"))
      all += s + "\n";
    return all;
  }

  // "1" to "13": every step of the schema, as schema_version records them.
  static std::vector<std::string> all_versions() {
    std::vector<std::string> out;
    for (int v = 1; v <= 13; ++v) out.push_back(std::to_string(v));
    return out;
  }

  // Makes an open file look like one of a build from before the steps were numbered: those ran
  // every statement at each open and recorded only version 1.
  static void as_before_numbered_steps(Connection& db) { db.exec("DELETE FROM schema_version WHERE version > 1"); }

  static std::vector<std::string> columns(Connection& db, const std::string& table) {
    SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?1)");
    q.bind(1, table);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
};

TEST_F(DatabaseTest, FreshFolderGetsTheWholeSchema) {
  ASSERT_FALSE(fs::exists(data_dir()));
  auto db = open_ok();
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::is_regular_file(file()));

  EXPECT_EQ(strings(*db, "SELECT version FROM schema_version ORDER BY version"), all_versions());
  const std::vector<std::string> expected = {
      "table activity",          "table agent_arenas",
      "table agent_checkpoints", "table agent_events",
      "table agent_runs",        "table chats",
      "table eval_runs",         "index idx_agent_arenas_created",
      "index idx_chats_updated", "index idx_eval_runs_created",
      "index idx_ship_commit",   "index idx_ship_run",
      "index idx_threads_path",  "index idx_usage_day",
      "index idx_usage_ref",     "index idx_usage_unpriced",
      "table projects",          "table schema_version",
      "table settings",          "table ship_records",
      "table threads",           "table usage",
  };
  EXPECT_EQ(schema_names(*db), expected);

  const std::map<std::string, std::vector<std::string>> tables = {
      {"settings", {"key", "value"}},
      {"chats", {"id", "title", "model", "messages", "created_at", "updated_at"}},
      {"projects", {"id", "name", "path", "added_at"}},
      {"activity", {"id", "at", "level", "source", "text"}},
      {"usage",
       {"id", "at", "day", "source", "provider", "model", "input", "output", "cost", "cost_source", "api_equivalent",
        "ref", "cached", "price_as_of"}},
      {"agent_runs", {"id", "config", "summary", "state", "resumed_from", "created_at", "updated_at", "last_seq"}},
      {"agent_events", {"run_id", "seq", "at", "event"}},
      {"agent_checkpoints", {"run_id", "rel", "abs", "original", "existed", "too_large", "created_dirs"}},
      {"eval_runs", {"id", "json", "created_at"}},
      {"agent_arenas", {"id", "json", "created_at"}},
      {"ship_records",
       {"id", "run_key", "root", "branch", "commit_sha", "files", "message", "pushed_sha", "pr_url", "pr_number",
        "pr_draft", "at", "via", "push_error"}},
      {"threads", {"run_id", "repo_root", "subdir", "path", "branch", "base_sha", "created_at", "removed_at"}},
  };
  for (const auto& [table, cols] : tables) EXPECT_EQ(columns(*db, table), cols) << table;

  EXPECT_EQ(strings(*db, "SELECT dflt_value FROM pragma_table_info('ship_records') WHERE name = 'via'"),
            std::vector<std::string>{"'desktop'"});
  EXPECT_EQ(strings(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(strings(*db, "SELECT sql FROM sqlite_master WHERE name = 'idx_chats_updated'"),
            std::vector<std::string>{"CREATE INDEX idx_chats_updated ON chats(updated_at DESC)"});
}

TEST_F(DatabaseTest, SecondOpenChangesNothing) {
  std::string before;
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    before = schema_text(*db);
  }
  auto again = open_ok();
  ASSERT_TRUE(again);
  EXPECT_EQ(schema_text(*again), before);
  EXPECT_EQ(strings(*again, "SELECT version FROM schema_version ORDER BY version"), all_versions());
  // A second connection while the first is open opens as well.
  auto third = open_ok();
  EXPECT_TRUE(third);
}

TEST_F(DatabaseTest, TablesOfEarlierBuildsGainTheirMissingColumns) {
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    as_before_numbered_steps(*db);
    db->exec(
        "DROP TABLE usage; CREATE TABLE usage (id TEXT PRIMARY KEY, at INTEGER NOT NULL, day TEXT NOT NULL, "
        "source TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, input INTEGER NOT NULL, "
        "output INTEGER NOT NULL, cost REAL, cost_source TEXT NOT NULL, api_equivalent INTEGER NOT NULL DEFAULT 0, "
        "ref TEXT NOT NULL DEFAULT '');"
        "INSERT INTO usage(id, at, day, source, provider, model, input, output, cost, cost_source) "
        "VALUES ('u1', 1, '2025-01-31', 'chat', 'local', 'm', 10, 20, NULL, 'local');"
        "DROP TABLE agent_runs; CREATE TABLE agent_runs (id TEXT PRIMARY KEY, config TEXT NOT NULL, "
        "summary TEXT NOT NULL, state TEXT NOT NULL, resumed_from TEXT, created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL);"
        "INSERT INTO agent_runs VALUES ('r1', '{}', '{}', 'done', NULL, 'a', 'b');"
        "DROP TABLE ship_records; CREATE TABLE ship_records (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "run_key TEXT NOT NULL, root TEXT NOT NULL, branch TEXT NOT NULL, commit_sha TEXT NOT NULL, "
        "files TEXT NOT NULL, message TEXT NOT NULL, pushed_sha TEXT, pr_url TEXT, pr_number INTEGER, "
        "pr_draft INTEGER NOT NULL DEFAULT 0, at TEXT NOT NULL);"
        "INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, at) "
        "VALUES ('k', '/r', 'b', 'c', '[]', 'm', 't');");
  }
  auto db = open_ok();
  ASSERT_TRUE(db);
  EXPECT_EQ(strings(*db, "SELECT cached || '|' || price_as_of || '|' FROM usage"), std::vector<std::string>{"0||"});
  EXPECT_EQ(strings(*db, "SELECT last_seq FROM agent_runs"), std::vector<std::string>{"-1"});
  EXPECT_EQ(strings(*db, "SELECT via FROM ship_records"), std::vector<std::string>{"desktop"});
}

TEST_F(DatabaseTest, UsageMissingOnlyCachedGainsOnlyCached) {
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    as_before_numbered_steps(*db);
    db->exec(
        "DROP TABLE usage; CREATE TABLE usage (id TEXT PRIMARY KEY, at INTEGER NOT NULL, day TEXT NOT NULL, "
        "source TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, input INTEGER NOT NULL, "
        "output INTEGER NOT NULL, cost REAL, cost_source TEXT NOT NULL, api_equivalent INTEGER NOT NULL DEFAULT 0, "
        "ref TEXT NOT NULL DEFAULT '', price_as_of TEXT NOT NULL DEFAULT '');"
        "INSERT INTO usage(id, at, day, source, provider, model, input, output, cost, cost_source, price_as_of) "
        "VALUES ('u1', 1, 'd', 's', 'p', 'm', 1, 2, 0.5, 'price', '2025-01-01');");
  }
  auto db = open_ok();
  ASSERT_TRUE(db);
  const std::vector<std::string> cols = columns(*db, "usage");
  ASSERT_EQ(cols.size(), 14u);
  EXPECT_EQ(cols[12], "price_as_of");  // kept where it was
  EXPECT_EQ(cols[13], "cached");       // added at the end
  EXPECT_EQ(strings(*db, "SELECT cached || '|' || price_as_of FROM usage"), std::vector<std::string>{"0|2025-01-01"});
}

// A first start made the new file beside its place and was killed before the rename: the next
// start makes it again, whatever was left, and leaves nothing beside it. The file is in WAL mode
// with its journal settings as every open sets them (each commit synced: FULL).
TEST_F(DatabaseTest, WhatAKilledFirstStartLeftBesideTheFileIsMadeAgain) {
  fs::create_directories(data_dir());
  for (const char* suffix : {".new", ".new-wal", ".new-journal"}) std::ofstream(file().string() + suffix) << "half";
  auto db = open_ok();
  ASSERT_TRUE(db);
  EXPECT_EQ(strings(*db, "SELECT version FROM schema_version ORDER BY version"), all_versions());
  EXPECT_EQ(strings(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(strings(*db, "PRAGMA synchronous"), std::vector<std::string>{"2"});
  for (const char* suffix : {".new", ".new-wal", ".new-shm", ".new-journal"})
    EXPECT_FALSE(fs::exists(file().string() + suffix)) << suffix;
}

TEST_F(DatabaseTest, FailedFirstVersionIsRolledBackAndNamesTheFile) {
  // Version 1 finds a table it must create already there: first (settings) or last (activity).
  for (const std::string existing : {"settings", "activity"}) {
    SCOPED_TRACE(existing);
    fs::remove_all(data_dir());
    std::string before;
    {
      auto db = raw();
      db->exec("CREATE TABLE schema_version (version INTEGER NOT NULL); CREATE TABLE " + existing + " (x TEXT);");
      before = schema_text(*db);
    }
    auto failed = db_open(data_dir());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "The database " + file().string() + " could not be opened: table " + existing + " already exists.");
    auto db = raw();
    EXPECT_EQ(schema_text(*db), before);
    EXPECT_TRUE(strings(*db, "SELECT version FROM schema_version").empty());
  }
}

TEST_F(DatabaseTest, LaterVersionSkipsTheFirstAndRunsTheRest) {
  {
    auto db = raw();
    db->exec("CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);");
  }
  auto db = open_ok();
  ASSERT_TRUE(db);
  const auto names = schema_names(*db);
  EXPECT_EQ(std::count(names.begin(), names.end(), "table settings"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "table usage"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "table threads"), 1);
  EXPECT_EQ(strings(*db, "SELECT version FROM schema_version ORDER BY version"), all_versions());
}

// A file made by the build before the steps were numbered (the committed file: that build's
// schema, version 1 recorded, a few rows) opens, keeps its rows and gains only what is new.
TEST_F(DatabaseTest, AFileOfTheEarlierBuildOpensWithItsData) {
  fs::create_directories(data_dir());
  fs::copy_file(mv::testing::source_dir() / "tests/app/data/schema_before_numbered_steps.sqlite", file());
  std::string before;
  {
    auto db = raw();
    EXPECT_EQ(strings(*db, "SELECT version FROM schema_version"), std::vector<std::string>{"1"});
    before = schema_text(*db);
  }
  auto db = open_ok();
  ASSERT_TRUE(db);
  EXPECT_EQ(strings(*db, "SELECT version FROM schema_version ORDER BY version"), all_versions());
  EXPECT_EQ(strings(*db, "SELECT value FROM settings WHERE key = 'sidebar'"),
            std::vector<std::string>{R"({"open":true})"});
  EXPECT_EQ(strings(*db, "SELECT model || '|' || cost_source FROM usage"), std::vector<std::string>{"llama3|unpriced"});
  EXPECT_EQ(strings(*db, "SELECT title FROM chats"), std::vector<std::string>{"T"});
  EXPECT_EQ(strings(*db, "SELECT via FROM ship_records"), std::vector<std::string>{"desktop"});
  const std::string after = schema_text(*db);
  EXPECT_NE(after.find("idx_usage_unpriced"), std::string::npos);
  EXPECT_EQ(columns(*db, "ship_records").back(), "push_error");
  // Nothing else changed in the schema.
  std::string without_new;
  for (std::string line : strings(*db,
                                  "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master "
                                  "WHERE name != 'idx_usage_unpriced' ORDER BY name")) {
    constexpr std::string_view kAdded = ", push_error TEXT)";  // the one column added since
    if (const auto at = line.find(kAdded); at != std::string::npos) line.replace(at, kAdded.size(), ")");
    without_new += line + "\n";
  }
  EXPECT_EQ(without_new, before);
}

// A step that fails for any reason but its work being done already (here a column added to a
// view) fails the open with the reason, and the file stays at the step before it.
TEST_F(DatabaseTest, AFailingStepFailsTheOpenAndKeepsTheStepsBefore) {
  {
    auto db = raw();
    db->exec(
        "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (9);"
        "CREATE VIEW ship_records AS SELECT 1 AS id;");
  }
  auto failed = db_open(data_dir());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("The database " + file().string() + " could not be opened: ", 0), 0u)
      << failed.error();
  EXPECT_NE(failed.error().find("view"), std::string::npos) << failed.error();
  auto db = raw();
  EXPECT_EQ(strings(*db, "SELECT MAX(version) FROM schema_version"), std::vector<std::string>{"9"});
}

// A file that records a step this build does not know is refused with both versions and left
// exactly as it was (a newer build's file, or one whose steps were counted otherwise).
TEST_F(DatabaseTest, AFileOfANewerBuildIsRefusedAndLeftUnchanged) {
  for (const std::string versions : {"(1), (2), (14)", "(1), (99)", "(0)", "(-4), (1)"}) {
    SCOPED_TRACE(versions);
    fs::remove_all(data_dir());
    {
      auto db = raw();
      db->exec("CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES " + versions +
               "; CREATE TABLE future (x TEXT);");
    }
    const std::string before = read_file(file());
    auto failed = db_open(data_dir());
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("this build knows versions 1 to "), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().rfind(
                  "The database " + file().string() + " was written by another build: it records schema version ", 0),
              0u)
        << failed.error();
    EXPECT_EQ(read_file(file()), before);
  }
  // The version named is the highest unknown one.
  fs::remove_all(data_dir());
  {
    auto db = raw();
    db->exec(
        "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1), (40), (41);");
  }
  auto failed = db_open(data_dir());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("records schema version 41, and"), std::string::npos) << failed.error();
}

TEST_F(DatabaseTest, GarbageFileIsRefusedAndLeftUntouched) {
  std::string garbage;
  for (int i = 0; i < 8192; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
  write_file(file(), garbage);

  auto db = db_open(data_dir());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().rfind("The database " + file().string() + " could not be opened: ", 0), 0u) << db.error();
  EXPECT_EQ(read_file(file()), garbage);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"morrowvane.sqlite"});
}

TEST_F(DatabaseTest, CachedStatementsAreReusedResetAndSafeToNest) {
  auto db = open_ok();
  ASSERT_TRUE(db);
  db->exec("INSERT INTO settings VALUES ('a', '1'), ('b', '2')");
  const char* sql = "SELECT value FROM settings WHERE key >= ?1 ORDER BY key";
  SQLite::Statement* first = nullptr;
  {
    auto outer = db->statement(sql);
    first = &*outer;
    outer->bind(1, "a");
    ASSERT_TRUE(outer->executeStep());  // left in the middle of its rows
    // The same text while it is leased: a statement of its own, not the one half-way.
    auto inner = db->statement(sql);
    EXPECT_NE(&*inner, first);
    inner->bind(1, "b");
    ASSERT_TRUE(inner->executeStep());
    EXPECT_EQ(inner->getColumn(0).getString(), "2");
    EXPECT_EQ(outer->getColumn(0).getString(), "1");
  }
  // Handed back, it holds no read transaction: another connection's write can be checkpointed
  // whole (a reader left open would make the checkpoint busy).
  {
    auto other = raw();
    other->exec("INSERT INTO settings VALUES ('c', '3')");
    EXPECT_EQ(strings(*other, "PRAGMA wal_checkpoint(TRUNCATE)"), std::vector<std::string>{"0"});  // busy: 0
  }
  // Handed back reset and unbound: the same statement, from its first row, ?1 NULL.
  auto again = db->statement(sql);
  EXPECT_EQ(&*again, first);
  EXPECT_FALSE(again->executeStep());  // key >= NULL matches nothing
  again->reset();
  again->bind(1, "a");
  ASSERT_TRUE(again->executeStep());
  EXPECT_EQ(again->getColumn(0).getString(), "1");
}

// ---- a write that fails ---------------------------------------------------------------------------

// Whatever shape a failed write leaves the connection in, the with() that made it rolls it back:
// the next write lands on its own, and another connection can take the write lock at once.
TEST_F(DatabaseTest, ATransactionLeftOpenIsRolledBackAndTheNextWriteLands) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> leave;
  };
  const Case cases[] = {
      {"a BEGIN never ended",
       [](Connection& c) {
         c.exec("BEGIN IMMEDIATE");
         c.exec("INSERT INTO settings VALUES ('lost', '1')");
       }},
      {"a savepoint never released",
       [](Connection& c) {
         c.exec("SAVEPOINT s");
         c.exec("INSERT INTO settings VALUES ('lost', '1')");
       }},
      {"a throw out of a transaction",
       [](Connection& c) {
         c.exec("BEGIN");
         c.exec("INSERT INTO settings VALUES ('lost', '1')");
         c.exec("INSERT INTO no_such_table VALUES (1)");
       }},
  };
  auto conn = open_ok();
  ASSERT_TRUE(conn);
  Database db(std::move(conn));
  std::vector<std::pair<bool, std::string>> told;
  db.on_saving([&](bool failing, const std::string& text) { told.emplace_back(failing, text); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      db.with([&](Connection& conn) { c.leave(conn); });
    } catch (const SQLite::Exception&) {}
    db.with([&](Connection& conn) {
      EXPECT_EQ(sqlite3_get_autocommit(conn.getHandle()), 1);
      conn.exec("INSERT INTO settings VALUES ('kept', '2')");
    });
    Connection other(file(), SQLite::OPEN_READWRITE);
    other.setBusyTimeout(0);
    EXPECT_NO_THROW(other.exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(strings(other, "SELECT key FROM settings ORDER BY key"), std::vector<std::string>{"kept"});
    other.exec("ROLLBACK");
    db.with([](Connection& conn) { conn.exec("DELETE FROM settings"); });
  }
  // Undone writes are counted as failed; the next commit as saving again. A file on a disk
  // with room names SQLite's words, not the disk.
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(told.front().first);
  EXPECT_TRUE(told.front().second.starts_with("Saving failed: ")) << told.front().second;
  EXPECT_EQ(told.front().second.find("is full"), std::string::npos) << told.front().second;
  EXPECT_FALSE(told.back().first);
  EXPECT_FALSE(db.saving_failed());
}

// A statement's own failure (a constraint, a missing table) is no failure of saving.
TEST_F(DatabaseTest, AStatementThatFailsForItselfLeavesSavingAlone) {
  auto conn = open_ok();
  ASSERT_TRUE(conn);
  Database db(std::move(conn));
  int told = 0;
  db.on_saving([&](bool, const std::string&) { ++told; });
  db.with([](Connection& c) { c.exec("INSERT INTO settings VALUES ('a', '1')"); });
  const Status dup = db.with([](Connection& c) { return db_run(c, "INSERT INTO settings VALUES ('a', '2')"); });
  EXPECT_FALSE(dup.ok());
  EXPECT_FALSE(db.saving_failed());
  EXPECT_EQ(told, 0);
}

// The file deleted or replaced under the program: a write fails with the sentence instead of
// landing in a file nobody opens again; the same file put back takes writes again.
TEST_F(DatabaseTest, AFileDeletedOrReplacedUnderTheProgramRefusesWritesWithASentence) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& aside)> take;
  };
  const Case cases[] = {
      {"deleted (moved out of reach)", [](const fs::path& file, const fs::path& aside) { fs::rename(file, aside); }},
      {"replaced by another file",
       [](const fs::path& file, const fs::path& aside) {
         fs::rename(file, aside);
         write_file(file, "");
       }},
  };
  auto conn = open_ok();
  ASSERT_TRUE(conn);
  Database db(std::move(conn));
  std::vector<std::pair<bool, std::string>> told;
  db.on_saving([&](bool failing, const std::string& text) { told.emplace_back(failing, text); });
  auto put = [&](const std::string& key) {
    return db.with([&](Connection& c) { return db_run(c, "INSERT OR REPLACE INTO settings VALUES (?1, '1')", key); });
  };
  const fs::path aside = data_dir() / "aside.sqlite";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    ASSERT_TRUE(put("before").ok());
    c.take(file(), aside);
    const Status refused = put("during");
    EXPECT_FALSE(refused.ok());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].first);
    EXPECT_EQ(told[0].second, Database::file_gone_text(file().string()));
    EXPECT_TRUE(db.saving_failed());
    // Reads go on from the file that is open.
    EXPECT_EQ(db.with([&](Connection& conn) { return strings(conn, "SELECT key FROM settings"); }),
              std::vector<std::string>{"before"});
    // The same file back in its place: writes land again.
    fs::remove(file());
    fs::rename(aside, file());
    EXPECT_TRUE(put("after").ok());
    EXPECT_FALSE(db.saving_failed());
    ASSERT_EQ(told.size(), 2u);
    EXPECT_FALSE(told[1].first);
    db.with([](Connection& conn) { conn.exec("DELETE FROM settings"); });
  }
}

// While saving fails, the held writes are tried again on the timer, each try later than the one
// before up to the bound; the try that lands ends the failure and calls the waiters back.
TEST_F(DatabaseTest, SavingIsTriedAgainOnATimerWithBackOff) {
  auto opened = AppState::open(data_dir());
  ASSERT_TRUE(opened.ok()) << opened.error();
  AppState& st = **opened;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> due;
  st.retry_saving_with([&](std::chrono::milliseconds delay, std::function<void()> task) {
    delays.push_back(delay);
    due.push_back(std::move(task));
  });
  // The first try, run by the test as the timer would.
  auto fire = [&] {
    ASSERT_EQ(due.size(), 1u);
    auto task = std::move(due.front());
    due.clear();
    task();
  };
  const fs::path aside = data_dir() / "aside.sqlite";
  fs::rename(file(), aside);
  EXPECT_FALSE(st.settings_set("k", 1).ok());
  ASSERT_TRUE(st.db.saving_failed());
  bool called_back = false;
  st.when_saving_works([&] { called_back = true; });
  for (int i = 0; i < 7; ++i) fire();
  using std::chrono::milliseconds;
  EXPECT_EQ(delays, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                               milliseconds(8000), milliseconds(16000), milliseconds(30000),
                                               milliseconds(30000), milliseconds(30000)}));
  EXPECT_FALSE(called_back);
  EXPECT_GE(st.held_activity(), 1u);

  // The file back: the next try lands without any other write, and no try follows.
  fs::rename(aside, file());
  fire();
  EXPECT_FALSE(st.db.saving_failed());
  EXPECT_TRUE(called_back);
  EXPECT_EQ(st.held_activity(), 0u);
  EXPECT_TRUE(due.empty());

  // A later failure starts again from the first delay.
  fs::rename(file(), aside);
  EXPECT_FALSE(st.settings_set("k", 2).ok());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(delays.back(), milliseconds(1000));
  fs::rename(aside, file());
}

// ---- the read connections ---------------------------------------------------------------------

class ReadPoolTest : public DatabaseTest {
 protected:
  static void put(Database& db, const std::string& key, const std::string& value) {
    db.with([&](Connection& c) {
      c.exec("INSERT INTO settings(key, value) VALUES ('" + key + "', '" + value +
             "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    });
  }
  // The value of key as read() sees it, and whether it was read on a read-only connection.
  static std::pair<std::string, bool> read_value(Database& db, const std::string& key) {
    return db.read([&](Connection& c) {
      auto q = c.statement("SELECT value FROM settings WHERE key = ?1");
      q->bind(1, key);
      std::string v = q->executeStep() ? q->getColumn(0).getString() : "";
      return std::make_pair(v, sqlite3_db_readonly(c.getHandle(), "main") == 1);
    });
  }
};

TEST_F(ReadPoolTest, AReadRightAfterAWriteSeesIt) {
  Database db(open_ok());
  // On this thread and on another one, each read follows a committed write at once.
  for (int i = 0; i < 200; ++i) {
    put(db, "k", std::to_string(i));
    const auto [here, here_readonly] = read_value(db, "k");
    ASSERT_EQ(here, std::to_string(i));
    ASSERT_TRUE(here_readonly);  // it went through a read connection, not the main one
    std::pair<std::string, bool> there;
    std::thread([&] { there = read_value(db, "k"); }).join();
    ASSERT_EQ(there.first, std::to_string(i));
  }
}

TEST_F(ReadPoolTest, AReadInsideAWriteSeesTheWriteItIsPartOf) {
  Database db(open_ok());
  put(db, "k", "before");
  db.with([&](Connection& c) {
    c.exec("BEGIN");
    c.exec("UPDATE settings SET value = 'inside' WHERE key = 'k'");
    const auto [v, readonly] = read_value(db, "k");
    EXPECT_EQ(v, "inside");  // a read connection would still see "before"
    EXPECT_FALSE(readonly);
    c.exec("ROLLBACK");
  });
  EXPECT_EQ(read_value(db, "k").first, "before");
  // A read inside a read stays on its connection (and does not wait for itself).
  db.read([&](Connection& outer) { db.read([&](Connection& inner) { EXPECT_EQ(&inner, &outer); }); });
}

TEST_F(ReadPoolTest, ReadersOnManyThreadsDoNotWaitForEachOtherAndReadRightWhileAWriterWrites) {
  Database db(open_ok(), 4);
  for (int k = 0; k < 50; ++k) put(db, "fixed" + std::to_string(k), std::to_string(k * 7));
  put(db, "counter", "0");

  // One reader stays inside its read until another thread's read has finished: with one
  // connection behind one lock, the second would wait for ever (and the gate give up).
  {
    Gate inside, second_done;
    std::thread first([&] {
      db.read([&](Connection&) {
        inside.open();
        EXPECT_TRUE(second_done.wait());
      });
    });
    ASSERT_TRUE(inside.wait());
    std::thread second([&] {
      EXPECT_EQ(read_value(db, "fixed3").first, "21");
      second_done.open();
    });
    second.join();
    first.join();
  }

  // Sixteen threads read, more than there are connections, while a writer counts up: each
  // fixed row reads right and no thread ever sees the counter go back.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) put(db, "counter", std::to_string(i));
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&, t] {
      long last = 0;
      for (int i = 0; i < 300; ++i) {
        const int k = (t * 31 + i) % 50;
        if (read_value(db, "fixed" + std::to_string(k)).first != std::to_string(k * 7)) ++wrong;
        const long seen = std::stol(read_value(db, "counter").first);
        if (seen < last) ++wrong;
        last = seen;
      }
    });
  }
  for (auto& r : readers) r.join();
  stop.store(true);
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ReadPoolTest, ClosingWithReadConnectionsOpenLeavesTheFileWholeAndNoLog) {
  {
    Database db(open_ok(), 4);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&db, t] {
        for (int i = 0; i < 50; ++i) {
          put(db, "t" + std::to_string(t), std::to_string(i));
          EXPECT_EQ(read_value(db, "t" + std::to_string(t)).first, std::to_string(i));
        }
      });
    for (auto& r : readers) r.join();
    ASSERT_TRUE(fs::exists(file().string() + "-wal"));
  }
  // The main connection closed last: it checkpointed the log into the file and removed it.
  EXPECT_FALSE(fs::exists(file().string() + "-wal"));
  EXPECT_FALSE(fs::exists(file().string() + "-shm"));
  auto again = open_ok();
  ASSERT_TRUE(again);
  EXPECT_EQ(strings(*again, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(strings(*again, "SELECT value FROM settings WHERE key LIKE 't%' ORDER BY key"),
            (std::vector<std::string>{"49", "49", "49", "49"}));
}

TEST_F(ReadPoolTest, WithoutAWalFileReadsUseTheMainConnection) {
  // In memory, read connections would each open an empty database of their own; in another
  // journal mode readers and the writer would block each other.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Connection>()> open;
  } cases[] = {
      {"in memory", [] { return std::make_unique<Connection>(":memory:", SQLite::OPEN_READWRITE); }},
      {"rollback journal",
       [this] {
         auto c = raw();
         c->exec("PRAGMA journal_mode=DELETE");
         return c;
       }},
  };
  for (const auto& c : cases) {
    auto conn = c.open();
    conn->exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    Database db(std::move(conn));
    put(db, "k", "v");
    const auto [v, readonly] = read_value(db, "k");
    EXPECT_EQ(v, "v") << c.name;
    EXPECT_FALSE(readonly) << c.name;
  }
}

TEST(DatabaseText, ErrorWording) { EXPECT_EQ(db_error_text("disk I/O error"), "Database error: disk I/O error"); }

}  // namespace
}  // namespace mv::app
