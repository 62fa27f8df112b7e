// Library rows written by an earlier build read and show as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/db.hpp"
#include "support/golden.hpp"
#include "support/table_dump.hpp"
#include "support/temp_home.hpp"

namespace mv::library {
namespace {

// Loads a dump of library rows into a newly opened database, lists the collections and their
// documents through the db functions, and compares the result with a golden file. Each collection
// adds its JSON, then an empty line or the listing's error, then one line per document, so the
// order of the pushes is part of what the golden file checks.
class LibraryRowFixtures : public mv::testing::TempHomeTest {};

TEST_F(LibraryRowFixtures, RowsReadAndShowAsBefore) {
  auto c = db::open(scratch() / "lib");
  ASSERT_TRUE(c) << c.error();
  app::Connection& db = **c;
  mv::testing::load_dump(db, mv::testing::golden_lines("library_rows.sql"));
  std::vector<std::string> shown;
  auto cols = db::list_collections(db);
  ASSERT_TRUE(cols) << cols.error();
  for (const auto& col : *cols) {
    shown.push_back(json::write(col.to_json()));
    auto docs = db::list_docs(db, col.id);
    shown.push_back(docs ? "" : docs.error());
    if (docs)
      for (const auto& d : *docs) shown.push_back(json::write(d.to_json()));
  }
  // Counts a document row cannot hold are a database failure.
  db.exec("UPDATE docs SET pages = -1 WHERE id = 2");
  auto bad = db::list_docs(db, "c1");
  shown.push_back(bad ? "read" : bad.error());
  // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold. Pages goes back to 0 in
  // the same statement, so only chunks is out of range.
  db.exec("UPDATE docs SET pages = 0, chunks = 4294967296 WHERE id = 2");
  bad = db::list_docs(db, "c1");
  shown.push_back(bad ? "read" : bad.error());
  db.exec("UPDATE docs SET chunks = 0, hash = X'FF' WHERE id = 2");
  bad = db::list_docs(db, "c1");
  shown.push_back(bad ? "read" : bad.error());
  mv::testing::expect_golden("library_shown.jsonl", shown);
}

}  // namespace
}  // namespace mv::library
