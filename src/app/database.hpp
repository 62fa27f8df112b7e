#pragma once
// The main database: `morrowvane.sqlite` in the data folder, opened and migrated by db_open.
// Every subsystem reaches the one shared connection through Database::with(), which holds the
// database lock for the statements it runs; read-only commands read through Database::read().
//
// A failed write never outlives its with(): a transaction still open when with() ends is rolled
// back there, so the connection is ready for the next write. Whether writes land is tracked
// across with()s (Database::on_saving): a write SQLite undid on a fault of the disk or the file
// marks saving as failing, the next committed write as working again.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/result.hpp"

namespace mv::app {

// A database connection that keeps its prepared statements. Statements a subsystem runs often
// (a setting read, the usage summary's scan) are prepared once per connection and reused:
//
//   auto q = db.statement("SELECT value FROM settings WHERE key = ?1");
//   q->bind(1, key);
//   while (q->executeStep()) ...
//
// The lease hands the statement out reset and without bindings and resets it when it goes, so a
// statement never holds a read transaction open between uses. While a statement is leased, a
// second lease of the same text gets a fresh statement of its own (nested use stays correct).
// Like the connection itself, used by one thread at a time (under the database lock).
class Connection : public SQLite::Database {
 public:
  using SQLite::Database::Database;

  // A statement handed out by statement(); moves only, and resets the statement when it goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : st_(std::exchange(other.st_, nullptr)), own_(std::move(other.own_)), busy_(other.busy_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // Valid while the lease lives.
    SQLite::Statement& operator*() const { return *st_; }
    SQLite::Statement* operator->() const { return st_; }

   private:
    friend class Connection;
    // Made by statement() alone.
    Lease(SQLite::Statement* st, std::unique_ptr<SQLite::Statement> own, bool* busy)
        : st_(st), own_(std::move(own)), busy_(busy) {}
    SQLite::Statement* st_;
    std::unique_ptr<SQLite::Statement> own_;  // set when the cached one was in use
    bool* busy_;                              // the cached entry's in-use flag, or null
  };

  // The prepared statement of sql (prepared on first use; throws SQLite::Exception as preparing does).
  Lease statement(std::string_view sql);
  // The same for a statement bound and stepped through SQLite's own calls (texts bound in place,
  // without a copy): prepared on first use, handed out reset and without bindings. No lease: its
  // one user at a time (under the lock) resets it before letting the lock go, and never asks for
  // the same text twice at once. Throws std::runtime_error with SQLite's text when it does not
  // prepare.
  sqlite3_stmt* raw_statement(const char* sql);

  // A writer that handles a failed write itself (and so returns no failure from with()) says
  // so here, with the failure's text: with() then weighs it as a write that did not land.
  void write_failed(std::string text) {
    if (!failed_write_) failed_write_ = std::move(text);
  }
  std::optional<std::string> take_failed_write() { return std::exchange(failed_write_, std::nullopt); }

 private:
  // A cached statement and whether a lease holds it.
  struct Entry {
    std::unique_ptr<SQLite::Statement> st;
    bool busy = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> cache_;
  using RawStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
  std::unordered_map<std::string, RawStatement, Hash, std::equal_to<>> raw_cache_;
  std::optional<std::string> failed_write_;
};

// Opens (creating when missing) the main database in `data_dir` and brings its schema to the
// current version. The error is a sentence naming the file and SQLite's own text; the file is
// never deleted or overwritten.
Result<std::unique_ptr<Connection>> db_open(const std::filesystem::path& data_dir);

// A first start's file made ahead: when data_dir has no database file, the work that makes it
// (the schema's image written, synced and renamed into place, as db_open would) for the caller
// to run on another thread while the start sets up the rest; empty when the file is there. A
// db_open of the same folder begun meanwhile waits for that work, or for the task to be dropped
// unrun; should it fail, db_open makes the file itself and reports what fails. Called, like
// db_open, only by the holder of the folder's instance lock.
std::function<void()> make_file_ahead(const std::filesystem::path& data_dir);

// "Database error: {error}".
std::string db_error_text(const std::string& error);

// The failure of a statement: db_error_text(error), of kind ErrorCode::io.
inline Error db_failure(const std::string& error) { return fail(ErrorCode::io, db_error_text(error)); }

// Reads column `index` of the current row as text. NULL, a number, a blob or text that is not
// valid UTF-8 is a database failure: it throws SQLite::Exception.
std::string column_text(SQLite::Statement& st, int index);

// Runs one statement with its parameters bound in order (?1, ?2, ...). A failure is
// "Database error: {error}".
template <class... Args>
Status db_run(Connection& db, const char* sql, const Args&... args) {
  try {
    SQLite::Statement st(db, sql);
    int i = 0;
    (st.bind(++i, args), ...);
    st.exec();
  } catch (const std::exception& e) { return db_failure(e.what()); }
  return {};
}

// Told of the writes to one table made through Database::with(): begin() when a statement
// changes one of its rows (the lock is held and the change not yet committed), end() when that
// with() is over and the change committed or rolled back. A reader that keeps what it read uses
// it to know when what it keeps may be stale; both run on the writing thread.
class TableWatch {
 public:
  virtual ~TableWatch() = default;
  virtual void begin() = 0;
  virtual void end() = 0;
};

// The connection behind the database lock, and a few read-only connections beside it.
//
// Writes, and reads that belong to a write, go through with(): one connection, one lock.
// Commands that only read (the read-only sync commands: a setting, the chat list, ...) go
// through read(), which runs them on one of the read connections, so readers on many threads
// do not queue for the one lock. The file is in WAL mode: a read sees everything committed
// before it began, so a read that follows a write's answer sees the write. A read() made by a
// thread inside with() (inside a transaction it may need to see) runs on the main connection;
// one inside read() runs on the read connection it is on.
class Database {
 public:
  // The read connections are opened on first use, at most `readers` of them; none for a
  // database that is not a WAL file (in memory, or in another journal mode): read() then
  // runs on the main connection.
  explicit Database(std::unique_ptr<Connection> conn, std::size_t readers = default_readers());
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the read connections first, then the main one, which (as the file's last
  // connection) checkpoints the WAL into the file and removes it.
  ~Database();

  // Runs f(Connection&) with the lock held and returns what it returns. A transaction f leaves
  // open is rolled back before the lock is let go. When f returns a Status or a Result, a
  // failure of kind io counts as a write that did not land (see on_saving).
  template <class F>
  decltype(auto) with(F&& f) {
    Told told(this);  // after the lock is let go: a change of saving is told
    lock();
    std::lock_guard lk(m_, std::adopt_lock);
    check_file();
    const Hold hold(this, conn_.get());
    const WriteOver over(this, &told);
    using R = decltype(std::forward<F>(f)(*conn_));
    if constexpr (is_outcome<std::remove_cvref_t<R>>::value && !std::is_reference_v<R>) {
      R r = std::forward<F>(f)(*conn_);
      if (!r.ok() && r.code() == ErrorCode::io) conn_->write_failed(r.error());
      return r;
    } else {
      return std::forward<F>(f)(*conn_);
    }
  }

  // Runs f(Connection&) on a read connection and returns what it returns. f must only read.
  template <class F>
  decltype(auto) read(F&& f) {
    if (Connection* here = held_here()) return std::forward<F>(f)(*here);
    Reader* r = take_reader();
    if (!r) return with(std::forward<F>(f));
    std::lock_guard lk(r->m, std::adopt_lock);
    const Hold hold(this, r->conn.get());
    return std::forward<F>(f)(*r->conn);
  }

  // One per core, at most 8: as many as the threads that answer browser requests.
  static std::size_t default_readers();

  // Tells `watch` of the writes to `table` from now on. Called before the database is shared
  // between threads; the watch outlives the database.
  void watch(std::string table, TableWatch* watch);

  // Told, on the writing thread after the database lock is let go, each time saving changes:
  // (true, the sentence) when a write did not land for a fault of the disk or the file ("Saving
  // failed: the disk holding {folder} is full. ..." or SQLite's own words), (false, "") when a
  // write commits again. Set before the database is shared between threads.
  using SavingListener = std::function<void(bool failing, const std::string& text)>;
  void on_saving(SavingListener listener) { saving_listener_ = std::move(listener); }
  // Whether the last write that counted failed, and its sentence. Thread-safe.
  bool saving_failed() const { return failing_.load(); }
  std::string saving_failure() const;

  // The sentence of a write that failed for want of room on the disk holding `folder`.
  static std::string disk_full_text(const std::filesystem::path& folder);
  // The sentence of a write refused because the database file was deleted or replaced under
  // the program (what it writes would go to a file nobody opens again).
  static std::string file_gone_text(const std::string& file);

 private:
  // Whether a with() body returned a Result or Status, to weigh its failure.
  template <class T>
  struct is_outcome : std::false_type {};
  template <class T>
  struct is_outcome<Result<T>> : std::true_type {};

  // A change of saving found by one with(), told once its lock is let go.
  class Told {
   public:
    explicit Told(Database* db) : db_(db) {}
    ~Told();
    Told(const Told&) = delete;
    Told& operator=(const Told&) = delete;
    std::optional<std::pair<bool, std::string>> change;

   private:
    // Borrowed: the database outlives every with().
    Database* db_;
  };

  // What the hooks saw of the commits and rollbacks during the with() under way.
  struct WriteLog {
    bool commit_pending = false;  // a commit began and no rollback followed it (yet)
    int last = 0;                 // 1: the last write committed; -1: the last one was undone
    bool commit_failed = false;   // a commit that began was undone
  };
  static int on_commit(void* self);
  static void on_rollback(void* self);
  // Ends the with() under way: rolls back a transaction left open, weighs what the hooks and
  // the writer said, and hands a change of saving to `told`.
  void settle(Told* told);
  struct Watched {
    std::string table;
    TableWatch* watch;
    bool touched = false;  // changed in the with() under way
  };
  // Ends the watches a with() touched, as it leaves (after its statements, before its lock).
  class WriteOver {
   public:
    WriteOver(Database* db, Told* told) : db_(db), told_(told) {}
    ~WriteOver() {
      db_->settle(told_);
      if (db_->touched_) db_->end_watches();
    }
    WriteOver(const WriteOver&) = delete;
    WriteOver& operator=(const WriteOver&) = delete;

   private:
    // Borrowed for the with() under way.
    Database* db_;
    Told* told_;
  };
  // The SQLite hooks, called on the thread that runs the statement, under the lock.
  static void on_update(void* self, int op, const char* db, const char* table, long long rowid);
  static int on_prepare(void* self, int action, const char* a, const char* b, const char* db, const char* trigger);
  void begin_watch(const char* table);
  void end_watches();

  // A read connection: `m` guards `conn` and `failed`.
  struct Reader {
    std::mutex m;
    std::unique_ptr<Connection> conn;
    bool failed = false;  // its open failed once: reads go to the main connection
  };

  // Marks the connection this thread holds of this database until it goes.
  class Hold {
   public:
    Hold(const Database* db, Connection* conn);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    // What this thread held before, restored when the hold goes.
    const Database* saved_db_;
    Connection* saved_conn_;
  };

  // The connection of this database that this thread holds (main or read), or null.
  Connection* held_here() const;

  // Looks at the file the main connection opened (under m_, before each with()): once the path
  // no longer leads to the same file (deleted, or another put in its place) the connection is
  // made read-only, so every write fails and saving is seen to fail instead of writes being
  // answered and lost; should the same file come back, writes are let through again. A stat
  // that fails for another reason (a shortage) changes nothing.
  void check_file();

  // Takes m_: a short spin first, then a wait. Most holds are one query of a few microseconds,
  // so under contention the spin finds the lock free far more often than a sleep and its
  // wake-up, two context switches, would cost.
  void lock();

  // A read connection, its lock taken (the thread's own one first, else any free one, else a
  // wait for the thread's own); null when read connections cannot be had.
  Reader* take_reader();

  // m_ guards conn_ and everything down to log_; readers_ and file_ are set at open and each
  // reader has its own lock; failing_ is read without a lock, failure_m_ guards failure_.
  std::mutex m_;
  std::unique_ptr<Connection> conn_;
  std::string file_;  // the file the read connections open; empty: none
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<Watched> watched_;
  bool touched_ = false;          // some watch was begun in the with() under way
  bool dropping_ = false;         // the last question of the authorizer was a watched table's DROP
  std::filesystem::path folder_;  // the folder holding the file, for the sentences
  std::string path_;              // the main connection's file; empty: in memory or temporary
  std::uint64_t dev_ = 0;         // path_'s device and inode when it was opened
  std::uint64_t ino_ = 0;
  bool gone_ = false;  // path_ leads to another file or none: writes are refused
  WriteLog log_;       // of the with() under way (under the lock)
  SavingListener saving_listener_;
  std::atomic<bool> failing_{false};
  mutable std::mutex failure_m_;
  std::string failure_;  // the sentence while failing
};

}  // namespace mv::app
