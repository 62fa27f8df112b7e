#pragma once
// The main database: `morrowvane.sqlite` in the data folder, opened and migrated by db_open.
// Every subsystem reaches the one shared connection through Database::with(), which holds the
// database lock for the statements it runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

  class Lease {
   public:
    Lease(Lease&& other) noexcept : st_(std::exchange(other.st_, nullptr)), own_(std::move(other.own_)), busy_(other.busy_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    SQLite::Statement& operator*() const { return *st_; }
    SQLite::Statement* operator->() const { return st_; }

   private:
    friend class Connection;
    Lease(SQLite::Statement* st, std::unique_ptr<SQLite::Statement> own, bool* busy)
        : st_(st), own_(std::move(own)), busy_(busy) {}
    SQLite::Statement* st_;
    std::unique_ptr<SQLite::Statement> own_;  // set when the cached one was in use
    bool* busy_;                              // the cached entry's in-use flag, or null
  };

  // The prepared statement of sql (prepared on first use; throws SQLite::Exception as preparing does).
  Lease statement(std::string_view sql);

 private:
  struct Entry {
    std::unique_ptr<SQLite::Statement> st;
    bool busy = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> cache_;
};

// Opens (creating when missing) the main database in `data_dir` and brings its schema to the
// current version. The error is a sentence naming the file and SQLite's own text; the file is
// never deleted or overwritten.
Result<std::unique_ptr<Connection>> db_open(const std::filesystem::path& data_dir);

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
  } catch (const std::exception& e) {
    return db_failure(e.what());
  }
  return {};
}

// The connection behind the database lock.
class Database {
 public:
  explicit Database(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  // Runs f(Connection&) with the lock held and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    lock();
    std::lock_guard lk(m_, std::adopt_lock);
    return std::forward<F>(f)(*conn_);
  }

 private:
  // Takes m_: a short spin first, then a wait. Most holds are one query of a few microseconds,
  // so under contention (request threads reading settings at once) the spin finds the lock free
  // far more often than a sleep and its wake-up, two context switches, would cost.
  void lock();

  std::mutex m_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace mv::app
