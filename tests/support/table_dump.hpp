#pragma once
// A table's rows as SQL text, one INSERT per row with every value as SQLite's quote() writes it,
// in rowid order: what a golden file of stored rows holds, and what loading it runs.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "app/database.hpp"

namespace mv::testing {

inline std::vector<std::string> dump_table(SQLite::Database& db, const std::string& table,
                                           const std::vector<std::string>& columns) {
  std::string values, names;
  for (const auto& c : columns) {
    values += std::string(values.empty() ? "" : "||','||") + "quote(" + c + ")";
    names += std::string(names.empty() ? "" : ", ") + c;
  }
  SQLite::Statement q(db, "SELECT " + values + " FROM " + table + " ORDER BY rowid");
  std::vector<std::string> out;
  while (q.executeStep())
    out.push_back("INSERT INTO " + table + "(" + names + ") VALUES(" + q.getColumn(0).getString() + ");");
  return out;
}

// A fresh main database (every table made) in `folder`.
inline std::unique_ptr<app::Connection> open_main_db(const std::filesystem::path& folder) {
  auto c = app::db_open(folder);
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : nullptr;
}

inline void load_dump(SQLite::Database& db, const std::vector<std::string>& lines) {
  for (const auto& l : lines) db.exec(l);
}

}  // namespace mv::testing
