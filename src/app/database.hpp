#pragma once
// The main database: `morrowvane.sqlite` in the data folder, opened and migrated by db_open.
// Every subsystem reaches the one shared connection through Database::with(), which holds the
// database lock for the statements it runs.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Statement.h>

#include "base/result.hpp"

namespace mv::app {

using Connection = SQLite::Database;

// Opens (creating when missing) the main database in `data_dir` and brings its schema to the
// current version. The error is a sentence naming the file and SQLite's own text; the file is
// never deleted or overwritten.
Result<std::unique_ptr<Connection>> db_open(const std::filesystem::path& data_dir);

// "Database error: {error}".
std::string db_error_text(const std::string& error);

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
    return fail(db_error_text(e.what()));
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
    std::lock_guard lk(m_);
    return std::forward<F>(f)(*conn_);
  }

 private:
  std::mutex m_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace mv::app
