#include "app/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/statvfs.h>
#include <unistd.h>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/files.hpp"
#include "base/unicode.hpp"

namespace mv::app {

namespace {

using SQLite::Statement;

constexpr const char* kFileName = "morrowvane.sqlite";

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
void run_all(Connection& db, const char* const (&statements)[N]) {
  for (const char* sql : statements) db.exec(sql);
}

bool has_column(Connection& db, const char* table, const char* column) {
  Statement q(db, std::string("PRAGMA table_info(") + table + ")");
  while (q.executeStep())
    if (column_text(q, 1) == column) return true;
  return false;
}

// Adds a column unless the table has it already (files made before the steps were numbered ran
// every statement at every open, so a later step may find its work done).
void add_column(Connection& db, const char* table, const char* column, const char* definition) {
  if (!has_column(db, table, column)) db.exec(std::string("ALTER TABLE ") + table + " ADD COLUMN " + definition);
}

// The schema, one numbered step at a time: step N brings a file from version N-1 to N. A file
// records the highest step it has had in schema_version. Steps are only ever appended; a step
// that shipped is never changed. Each step runs in its own transaction with its version row, so a
// failing step leaves the file at the step before it and the open fails with the reason (a new
// file takes them all in one).
using Step = void (*)(Connection&);
constexpr Step kSteps[] = {
    /* 1 */ [](Connection& db) { run_all(db, kVersion1); },
    /* 2 */ [](Connection& db) { run_all(db, kUsage); },
    /* 3 */ [](Connection& db) { add_column(db, "usage", "cached", "cached INTEGER NOT NULL DEFAULT 0"); },
    /* 4 */ [](Connection& db) { add_column(db, "usage", "price_as_of", "price_as_of TEXT NOT NULL DEFAULT ''"); },
    /* 5 */ [](Connection& db) { run_all(db, kAgentRuns); },
    /* 6 */ [](Connection& db) { add_column(db, "agent_runs", "last_seq", "last_seq INTEGER NOT NULL DEFAULT -1"); },
    /* 7 */ [](Connection& db) { run_all(db, kEvalRuns); },
    /* 8 */ [](Connection& db) { run_all(db, kAgentArenas); },
    /* 9 */ [](Connection& db) { run_all(db, kShipRecords); },
    /* 10 */ [](Connection& db) { add_column(db, "ship_records", "via", "via TEXT NOT NULL DEFAULT 'desktop'"); },
    /* 11 */ [](Connection& db) { run_all(db, kThreads); },
    // The rows still to price, read at every start-up: an index of them alone.
    /* 12 */ [](Connection& db) { db.exec(kUsageUnpricedIndex); },
};

std::int64_t schema_version(Connection& db) {
  Statement q(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

// Steps `from` to `to` in one transaction, with their version rows.
void run_steps(Connection& db, std::int64_t from, std::int64_t to) {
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

// The reason a file cannot be opened by this build, or empty: a file that records a step this
// build does not know was written by a newer build (or one that counts its steps otherwise), and
// running this build's steps over it would break it. Reads only, so a refused file is left
// exactly as it was.
std::string refusal(Connection& db, const std::filesystem::path& file) {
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

void migrate(Connection& db) {
  const std::int64_t have = schema_version(db);
  const auto count = static_cast<std::int64_t>(std::size(kSteps));
  // A new file takes every step in one transaction: after each change of the schema the next
  // transaction reads the whole schema again, and each commit takes the file's locks, which
  // made a dozen steps most of a first start. A failure leaves it new, with no step.
  if (have == 0) return run_steps(db, 1, count);
  for (std::int64_t v = have + 1; v <= count; ++v) run_steps(db, v, v);
}

}  // namespace

Connection::Lease::~Lease() {
  if (!st_) return;
  // A reset reports the last step's failure again; the statement is reusable all the same.
  (void)st_->tryReset();
  try {
    st_->clearBindings();
  } catch (const SQLite::Exception&) {}
  if (busy_) *busy_ = false;
}

Connection::Lease Connection::statement(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto st = std::make_unique<SQLite::Statement>(*this, std::string(sql));
    it = cache_.emplace(std::string(sql), Entry{std::move(st), false}).first;
  }
  Entry& e = it->second;
  if (e.busy) {
    auto own = std::make_unique<SQLite::Statement>(*this, std::string(sql));
    SQLite::Statement* raw = own.get();
    return Lease(raw, std::move(own), nullptr);
  }
  e.busy = true;
  return Lease(e.st.get(), nullptr, &e.busy);
}

sqlite3_stmt* Connection::raw_statement(const char* sql) {
  auto it = raw_cache_.find(std::string_view(sql));
  if (it == raw_cache_.end()) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(getHandle(), sql, -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      throw std::runtime_error(sqlite3_errmsg(getHandle()));
    }
    it = raw_cache_.emplace(std::string(sql), RawStatement(st, sqlite3_finalize)).first;
  }
  sqlite3_stmt* st = it->second.get();
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return st;
}

namespace {

// The connection of a database that this thread holds, innermost hold first.
thread_local const Database* tl_held_db = nullptr;
thread_local Connection* tl_held_conn = nullptr;

// Each thread's own read connection (its index, modulo the pool's size), handed out in turn, so
// the few threads that read often each keep to one connection and its prepared statements.
std::atomic<unsigned> g_next_reader{0};
thread_local const unsigned tl_reader = g_next_reader.fetch_add(1, std::memory_order_relaxed);

// The file behind the main connection when read connections can be opened to it: a file (not
// in memory, not temporary) in WAL mode, where readers and the writer do not block each other.
std::string pool_file(Connection& db) {
  const char* name = sqlite3_db_filename(db.getHandle(), "main");
  if (!name || !*name) return {};
  try {
    SQLite::Statement q(db, "PRAGMA journal_mode");
    if (!q.executeStep() || q.getColumn(0).getString() != "wal") return {};
  } catch (const std::exception&) { return {}; }
  return name;
}

}  // namespace

Database::Database(std::unique_ptr<Connection> conn, std::size_t readers) : conn_(std::move(conn)) {
  if (!conn_) return;
  if (const char* name = sqlite3_db_filename(conn_->getHandle(), "main"); name && *name)
    folder_ = std::filesystem::path(name).parent_path();
  sqlite3_commit_hook(conn_->getHandle(), &Database::on_commit, this);
  sqlite3_rollback_hook(conn_->getHandle(), &Database::on_rollback, this);
  if (readers == 0) return;
  file_ = pool_file(*conn_);
  if (file_.empty()) return;
  readers_.reserve(readers);
  for (std::size_t i = 0; i < readers; ++i) readers_.push_back(std::make_unique<Reader>());
}

void Database::watch(std::string table, TableWatch* watch) {
  if (!conn_) return;
  watched_.push_back(Watched{std::move(table), watch});
  sqlite3_update_hook(conn_->getHandle(), &Database::on_update, this);
  sqlite3_set_authorizer(conn_->getHandle(), &Database::on_prepare, this);
}

int Database::on_prepare(void* self, int action, const char* a, const char* b, const char*, const char*) {
  // The table is the first name, but for ALTER TABLE, whose first is the database's.
  const char* table = action == SQLITE_ALTER_TABLE ? b : a;
  if (!table) return SQLITE_OK;
  auto* db = static_cast<Database*>(self);
  // DROP TABLE asks for its table's DELETE right after its own; refused, the drop would not
  // happen.
  const bool dropping = std::exchange(db->dropping_, false);
  for (const auto& w : db->watched_) {
    if (w.table != table) continue;
    // A DELETE of every row may empty the table without a word to the update hook; told to
    // ignore, SQLite deletes row by row instead, and each is seen.
    if (action == SQLITE_DELETE && !dropping) return SQLITE_IGNORE;
    // A table dropped or altered changes no row the hook sees: count it as changed at once.
    if (action == SQLITE_DROP_TABLE || action == SQLITE_ALTER_TABLE) db->begin_watch(table);
    if (action == SQLITE_DROP_TABLE) db->dropping_ = true;
  }
  return SQLITE_OK;
}

void Database::on_update(void* self, int, const char*, const char* table, long long) {
  static_cast<Database*>(self)->begin_watch(table);
}

void Database::begin_watch(const char* table) {
  for (auto& w : watched_) {
    if (w.touched || w.table != table) continue;
    w.touched = true;
    touched_ = true;
    w.watch->begin();
  }
}

void Database::end_watches() {
  touched_ = false;
  for (auto& w : watched_) {
    if (!w.touched) continue;
    w.touched = false;
    w.watch->end();
  }
}

namespace {

// Whether the disk holding `folder` has (next to) no room left for a write.
bool disk_full(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return false;
  // The superuser may write into the blocks kept back from others.
  const auto blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  return static_cast<unsigned long long>(blocks) * fs.f_frsize < 64 * 1024;
}

// The failures of SQLite that are the disk's or the file's, not the statement's.
bool storage_fault(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return true;
    default: return false;
  }
}

// "Saving failed: " and a failure's own words, as one sentence.
std::string saving_failed_text(std::string words) {
  if (words.starts_with("Database error: ")) words.erase(0, 16);
  while (!words.empty() && (words.back() == '.' || words.back() == ' ')) words.pop_back();
  return "Saving failed: " + words + ".";
}

}  // namespace

std::string Database::disk_full_text(const std::filesystem::path& folder) {
  return "Saving failed: the disk holding " + folder.string() +
         " is full. Free some space there; what could not be saved is kept until it can be.";
}

int Database::on_commit(void* self) {
  auto* db = static_cast<Database*>(self);
  if (db->log_.commit_pending) db->log_.last = 1;  // the commit before this one landed
  db->log_.commit_pending = true;
  return 0;
}

void Database::on_rollback(void* self) {
  auto* db = static_cast<Database*>(self);
  if (db->log_.commit_pending) db->log_.commit_failed = true;
  db->log_.commit_pending = false;
  db->log_.last = -1;
}

void Database::settle(Told* told) {
  sqlite3* h = conn_->getHandle();
  // Captured before the rollback below, which answers for itself.
  const int code = sqlite3_extended_errcode(h);
  std::string message;
  if ((code & 0xff) != SQLITE_OK) message = sqlite3_errmsg(h);
  bool left_open = false;
  // A transaction still open here is a write that failed on its way (a COMMIT that did not
  // land, a savepoint left behind): it is undone, so the next with() starts afresh and nothing
  // of it can be committed later as a side effect of someone else's write.
  for (int tries = 0; tries < 3 && sqlite3_get_autocommit(h) == 0; ++tries) {
    left_open = true;
    char* err = nullptr;
    if (sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "[morrowvane] Rolling back a failed write failed: %s\n", err ? err : "?");
      sqlite3_free(err);
    }
  }
  if (log_.commit_pending) log_.last = 1;
  const WriteLog seen = std::exchange(log_, WriteLog{});
  std::optional<std::string> said = conn_->take_failed_write();
  std::optional<std::string> failure;
  if (left_open || seen.commit_failed || seen.last < 0 || said) {
    if (disk_full(folder_)) failure = disk_full_text(folder_);
    else if (storage_fault(code)) failure = saving_failed_text(message);
    else if (left_open || seen.commit_failed)
      failure = saving_failed_text(said                         ? *said
                                   : (code & 0xff) != SQLITE_OK ? message
                                                                : "a write was left unfinished and undone");
    // Anything else (a constraint, a value refused) is the statement's own failure.
  }
  if (failure) {
    std::lock_guard lk(failure_m_);
    if (!failing_.load()) {
      failing_.store(true);
      failure_ = *failure;
      told->change.emplace(true, *failure);
    }
  } else if (seen.last > 0 && failing_.load()) {
    std::lock_guard lk(failure_m_);
    failing_.store(false);
    failure_.clear();
    told->change.emplace(false, std::string());
  }
}

Database::Told::~Told() {
  if (!change || !db_->saving_listener_) return;
  // Also run while an exception leaves with(): nothing may escape.
  try {
    db_->saving_listener_(change->first, change->second);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[morrowvane] Telling of a change of saving failed: %s\n", e.what());
  }
}

std::string Database::saving_failure() const {
  std::lock_guard lk(failure_m_);
  return failure_;
}

Database::~Database() {
  readers_.clear();
  conn_.reset();
}

std::size_t Database::default_readers() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8); }

Database::Hold::Hold(const Database* db, Connection* conn) : saved_db_(tl_held_db), saved_conn_(tl_held_conn) {
  tl_held_db = db;
  tl_held_conn = conn;
}

Database::Hold::~Hold() {
  tl_held_db = saved_db_;
  tl_held_conn = saved_conn_;
}

Connection* Database::held_here() const { return tl_held_db == this ? tl_held_conn : nullptr; }

void Database::lock() {
  for (int i = 0; i < 100; ++i) {
    if (m_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m_.lock();
}

Database::Reader* Database::take_reader() {
  const std::size_t n = readers_.size();
  if (n == 0) return nullptr;
  const std::size_t own = tl_reader % n;
  // Opens the reader's connection on its first use; false (the lock let go) when that fails.
  auto ready = [&](Reader& r) {
    if (r.conn) return true;
    if (r.failed) {
      r.m.unlock();
      return false;
    }
    try {
      // No mutex of SQLite's own: a read connection is only used under its slot's lock.
      auto c = std::make_unique<Connection>(file_, SQLite::OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
      c->setBusyTimeout(5000);
      r.conn = std::move(c);
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[morrowvane] A read connection to the database could not be opened: %s\n", e.what());
      r.failed = true;
      r.m.unlock();
      return false;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    Reader& r = *readers_[(own + i) % n];
    if (r.m.try_lock()) return ready(r) ? &r : nullptr;
  }
  Reader& r = *readers_[own];
  r.m.lock();
  return ready(r) ? &r : nullptr;
}

std::string db_error_text(const std::string& error) { return "Database error: " + error; }

std::string column_text(SQLite::Statement& st, int index) {
  const SQLite::Column col = st.getColumn(index);
  if (!col.isText()) {
    const char* kind = col.isNull()      ? "NULL"
                       : col.isInteger() ? "an integer"
                       : col.isFloat()   ? "a real number"
                                         : "a blob";
    throw SQLite::Exception(std::string("column `") + col.getName() + "` holds " + kind + ", not text");
  }
  std::string s(static_cast<const char*>(col.getBlob()), static_cast<std::size_t>(col.getBytes()));
  if (!unicode::is_valid(s))
    throw SQLite::Exception(std::string("column `") + col.getName() + "` holds text that is not valid UTF-8");
  return s;
}

namespace {

// Syncs a file or a folder to the disk: false when it could not be opened or synced.
bool sync_path(const std::filesystem::path& p, bool folder) {
  const int fd = ::open(p.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = (folder ? ::fsync(fd) : ::fdatasync(fd)) == 0;
  ::close(fd);
  return ok;
}

// A new file is made whole beside its place, with nothing synced until it is done, then synced
// once and renamed into place: SQLite would sync its rollback journal, the folder, the file, the
// new log and the folder again (five waits on a busy disk, most of a first start). A kill or a
// power cut midway leaves no file at `file`, and the next start makes it again.
void make_new_file(const std::filesystem::path& file) {
  const std::string temp = file.string() + ".new";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((temp + suffix).c_str());
  // Made 0600 before SQLite opens it, so the file and its log are the user's alone.
  (void)files::prepare_private_database(temp);
  {
    Connection db(temp, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA synchronous=OFF");
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
    migrate(db);
  }  // closing the only connection moves the log into the file and removes it
  if (!sync_path(temp, false))
    throw std::runtime_error(std::string("could not sync the new file: ") + std::strerror(errno));
  if (::rename(temp.c_str(), file.c_str()) != 0)
    throw std::runtime_error(std::string("could not put the new file in place: ") + std::strerror(errno));
  // The folder's sync only makes the rename itself survive a power cut, and a lost rename
  // leaves no file, as a kill before it does: it runs beside the rest of the start instead of
  // before it (about 4 ms of a first start on a busy disk). A power cut in those moments loses
  // what was written since, as the log's normal sync level allows for any recent commit.
  std::thread([folder = file.parent_path()] { (void)sync_path(folder, true); }).detach();
}

}  // namespace

Result<std::unique_ptr<Connection>> db_open(const std::filesystem::path& data_dir) {
  // SQLite's count of its memory use takes one process-wide lock around every allocation,
  // which readers on many threads would queue for; nothing here reads that count. It can only
  // be turned off before SQLite's first use (afterwards the call is refused and changes nothing).
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  const std::filesystem::path file = data_dir / kFileName;
  std::unique_ptr<Connection> db;
  try {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) make_new_file(file);
    // The user's alone, with its -wal and -shm files (SQLite gives them the database's mode); a
    // failure here is SQLite's to report.
    (void)files::prepare_private_database(file);
    db = std::make_unique<Connection>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(5000);
    if (const std::string why = refusal(*db, file); !why.empty()) return fail(ErrorCode::io, why);
    // NORMAL before the switch to WAL: a new file's switch is written in the rollback journal's
    // mode, where the default (FULL) syncs the journal and the folder twice over.
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
    migrate(*db);
  } catch (const std::exception& e) {
    // The connection closes as db goes; the file keeps every step that completed, no more.
    return fail(ErrorCode::io, "The database " + file.string() + " could not be opened: " + e.what() + ".");
  }
  return db;
}

}  // namespace mv::app
