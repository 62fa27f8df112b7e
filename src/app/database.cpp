#include "app/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <sys/statvfs.h>
#include <unistd.h>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "app/internal/schema.hpp"
#include "app/opening.hpp"
#include "base/cancel.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"

namespace mv::app {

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
  if (const char* name = sqlite3_db_filename(conn_->getHandle(), "main"); name && *name) {
    folder_ = std::filesystem::path(name).parent_path();
    struct stat st {};
    if (::stat(name, &st) == 0) {
      path_ = name;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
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

// The same told by a writer's own text ("Database error: disk I/O error"), SQLite's words for
// one of those codes: for a writer that ran another statement after the one that failed (the
// run store puts its sync setting back), which leaves the connection's code at OK.
bool storage_fault_text(std::string_view text) {
  for (int code : {SQLITE_FULL, SQLITE_IOERR, SQLITE_READONLY, SQLITE_CANTOPEN, SQLITE_CORRUPT, SQLITE_NOTADB,
                   SQLITE_NOMEM, SQLITE_PROTOCOL, SQLITE_BUSY, SQLITE_LOCKED})
    if (text.find(sqlite3_errstr(code)) != std::string_view::npos) return true;
  return false;
}

// A disk with space but no inode left refuses a new file (the log beside the database, the
// journal) as a full one does; the user is told which it is.
std::string out_of_inodes_text(const std::filesystem::path& folder) {
  return "Saving failed: the disk holding " + folder.string() +
         " can hold no more files (it has no free inodes left, though it may have free space). Remove some "
         "files there; what could not be saved is kept until it can be.";
}

// The words of a fault of the disk or the file. SQLite's own ("disk I/O error", or "database
// disk image is malformed" for pages a failing disk handed back short) hide what the system
// said; a system call that failed on the way (sqlite3_system_errno) names the real cause.
std::string storage_words(int code, const std::string& message, int os_errno) {
  switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
      if (os_errno != 0) return "the disk could not be read or written: " + os_error_text(os_errno);
      return message;
    default: return message;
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

std::string Database::file_gone_text(const std::string& file) {
  return "Saving failed: the database file " + file +
         " was deleted or replaced while Morrowvane was running. Nothing more can be saved until Morrowvane is "
         "restarted.";
}

void Database::check_file() {
  if (path_.empty()) return;
  struct stat st {};
  bool gone = false;
  if (::stat(path_.c_str(), &st) == 0) gone = st.st_dev != dev_ || st.st_ino != ino_;
  else if (errno == ENOENT || errno == ENOTDIR) gone = true;
  else return;  // a passing shortage (memory, descriptors) says nothing of the file
  if (gone == gone_) return;
  // A write to the file that is gone would be answered and lost with it: the connection takes
  // no more writes while it is.
  if (sqlite3_exec(conn_->getHandle(), gone ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF", nullptr, nullptr,
                   nullptr) == SQLITE_OK)
    gone_ = gone;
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
  if ((code & 0xff) != SQLITE_OK) message = storage_words(code, sqlite3_errmsg(h), sqlite3_system_errno(h));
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
    if (gone_) failure = file_gone_text(path_);
    else if (disk_full(folder_)) failure = disk_full_text(folder_);
    else if (files::out_of_inodes(folder_)) failure = out_of_inodes_text(folder_);
    else if (storage_fault(code)) failure = saving_failed_text(message);
    else if (said && storage_fault_text(*said)) failure = saving_failed_text(*said);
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

// Syncs a folder's entries to the disk: false when it could not be opened or synced.
bool sync_folder(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A new file is the schema's image (schema::image(), what the steps made when the program was
// built) written beside its place in one write, synced once and renamed into place: running the
// steps parsed and wrote every table and index, and SQLite synced five times while it made a file.
// A kill or a power cut midway leaves no file at `file`, and the next start makes it again.
void make_new_file(const std::filesystem::path& file) {
  const std::string temp = file.string() + ".new";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((temp + suffix).c_str());
  // The user's alone from the start.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(std::string("could not make the new file: ") + std::strerror(errno));
  const std::span<const unsigned char> image = schema::image();
  int err = files::write_all_fd(fd, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error(std::string("could not write the new file: ") + std::strerror(err));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0)
    throw std::runtime_error(std::string("could not put the new file in place: ") + std::strerror(errno));
  // The folder's sync only makes the rename itself survive a power cut, and a lost rename
  // leaves no file, as a kill before it does: it runs beside the rest of the start instead of
  // before it (about 4 ms of a first start on a busy disk). A power cut in those moments loses
  // what was written since, as the log's normal sync level allows for any recent commit.
  std::thread([folder = file.parent_path()] { (void)sync_folder(folder); }).detach();
}

// The data folders whose file a make_file_ahead task is making, each with the moment it is done.
std::mutex g_ahead_m;
std::map<std::string, std::shared_future<void>, std::less<>> g_ahead;

// The file make_file_ahead is making in data_dir, waited for; nothing when there is none.
void wait_for_file_ahead(const std::filesystem::path& data_dir) {
  std::shared_future<void> done;
  {
    std::lock_guard lk(g_ahead_m);
    const auto it = g_ahead.find(data_dir.string());
    if (it == g_ahead.end()) return;
    done = it->second;
    g_ahead.erase(it);
  }
  done.wait();
}

}  // namespace

std::function<void()> make_file_ahead(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / schema::kFileName;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return {};
  auto made = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lk(g_ahead_m);
    if (!g_ahead.emplace(data_dir.string(), made->get_future().share()).second) return {};
  }
  // A task dropped unrun breaks the promise, which ends the wait as well.
  return [file, made] {
    try {
      struct stat now {};
      if (::lstat(file.c_str(), &now) != 0 && errno == ENOENT) make_new_file(file);
    } catch (const std::exception&) {
      // db_open finds no file, tries again and says why it failed.
    }
    made->set_value();
  };
}

namespace {

CancelToken& opening_stop() {
  static CancelToken token;
  return token;
}

// The schema steps of an older file under way: each is said on standard error as it begins and
// every few seconds while it runs; a quit (stop_opening) interrupts the statement running or
// the wait for a lock, and the step's transaction is undone.
struct StepWatch {
  using Clock = std::chrono::steady_clock;
  std::string file;
  std::int64_t step = 0, last = 0;
  Clock::time_point began{}, said{};

  static void before_step(void* self, std::int64_t step, std::int64_t last) {
    auto* w = static_cast<StepWatch*>(self);
    w->step = step;
    w->last = last;
    w->began = w->said = Clock::now();
    std::fprintf(stderr, "[morrowvane] Updating the database %s: step %lld of %lld.\n", w->file.c_str(),
                 static_cast<long long>(step), static_cast<long long>(last));
  }
  static int on_progress(void* self) {
    if (opening_stop().cancelled()) return 1;
    auto* w = static_cast<StepWatch*>(self);
    const auto now = Clock::now();
    if (w->step == 0 || now - w->said < std::chrono::seconds(5)) return 0;
    w->said = now;
    std::fprintf(stderr, "[morrowvane] Updating the database %s: step %lld of %lld, %lld s so far.\n", w->file.c_str(),
                 static_cast<long long>(w->step), static_cast<long long>(w->last),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - w->began).count()));
    return 0;
  }
  // The busy time-out's 5 s, in waits that a quit ends.
  static int on_busy(void*, int tries) {
    if (tries >= 500) return 0;
    return opening_stop().wait_for(std::chrono::milliseconds(10)) ? 0 : 1;
  }
};

}  // namespace

void stop_opening() { opening_stop().cancel(); }

Result<std::unique_ptr<Connection>> db_open(const std::filesystem::path& data_dir) {
  // SQLite's count of its memory use takes one process-wide lock around every allocation,
  // which readers on many threads would queue for; nothing here reads that count. It can only
  // be turned off before SQLite's first use (afterwards the call is refused and changes nothing).
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // A data folder renamed or removed under the running program comes back the user's alone.
  (void)files::make_dirs(data_dir);
  const std::filesystem::path file = data_dir / schema::kFileName;
  std::unique_ptr<Connection> db;
  try {
    wait_for_file_ahead(data_dir);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) make_new_file(file);
    // The user's alone, with its -wal and -shm files (SQLite gives them the database's mode); a
    // failure here is SQLite's to report.
    (void)files::prepare_private_database(file);
    db = std::make_unique<Connection>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(5000);
    if (const std::string why = schema::refusal(*db, file); !why.empty()) return fail(ErrorCode::io, why);
    // NORMAL before the switch to WAL: a new file's switch is written in the rollback journal's
    // mode, where the default (FULL) syncs the journal and the folder twice over.
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
    StepWatch watch{file.string()};
    sqlite3* h = db->getHandle();
    sqlite3_progress_handler(h, 1000, &StepWatch::on_progress, &watch);
    sqlite3_busy_handler(h, &StepWatch::on_busy, nullptr);
    schema::migrate(*db, &StepWatch::before_step, &watch);
    sqlite3_progress_handler(h, 0, nullptr, nullptr);
    db->setBusyTimeout(5000);
    // A write is answered once committed, so a commit is synced before it returns: with NORMAL
    // a power cut could take back a chat or a setting the user was told was saved. Each
    // commit costs one sync of the WAL; a run's events share their commits (see the run store).
    db->exec("PRAGMA synchronous=FULL");
  } catch (const SQLite::Exception& e) {
    if (opening_stop().cancelled())
      return fail(ErrorCode::cancelled,
                  "The quit stopped the update of the database " + file.string() + "; it goes on at the next start.");
    const int os_errno = db ? sqlite3_system_errno(db->getHandle()) : 0;
    return fail(ErrorCode::io, "The database " + file.string() + " could not be opened: " +
                                   storage_words(e.getExtendedErrorCode(), e.what(), os_errno) + ".");
  } catch (const std::exception& e) {
    // The connection closes as db goes; the file keeps every step that completed, no more.
    if (opening_stop().cancelled())
      return fail(ErrorCode::cancelled,
                  "The quit stopped the update of the database " + file.string() + "; it goes on at the next start.");
    return fail(ErrorCode::io, "The database " + file.string() + " could not be opened: " + e.what() + ".");
  }
  return db;
}

}  // namespace mv::app
