// Branch-copy records against texts and rows written by an earlier build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/database.hpp"
#include "support/golden.hpp"
#include "support/table_dump.hpp"
#include "support/temp_home.hpp"
#include "threads/copies.hpp"

namespace mv::threads {
namespace {

class CopyFixtures : public testing::TempHomeTest {
 protected:
  std::unique_ptr<app::Connection> open(const std::string& name) { return mv::testing::open_main_db(scratch() / name); }
  static std::vector<std::string> dump(app::Connection& db) {
    return testing::dump_table(db, "threads",
                               {"run_id", "repo_root", "subdir", "path", "branch", "base_sha", "created_at", "removed_at"});
  }
};

TEST_F(CopyFixtures, RowsAndAnswersAreAsBefore) {
  // One live record at the repository's root and one removed record in a sub-folder, so `subdir`
  // and `removed_at` each appear both empty and filled.
  ThreadRecord live{"r1", "/repo", "", "/data/threads/r1", "mv/x-abc123", "sha1", "2026-01-02T03:04:05Z", std::nullopt};
  ThreadRecord gone{"r2", "/repo", "sub/dir", "/data/threads/r2", "mv/y-def456", "sha2", "t", "2026-01-03T00:00:00Z"};
  {
    auto db = open("now");
    ASSERT_TRUE(record_copy(*db, live));
    ASSERT_TRUE(record_copy(*db, gone));
    testing::expect_golden("threads_rows.sql", dump(*db));
  }
  // Takes the stored rows the other way round: they are loaded into a fresh database, read back as
  // records and written to a third one. Its dump must equal the stored lines again, so neither
  // reading nor writing may lose or change a column.
  auto loaded = open("loaded");
  testing::load_dump(*loaded, testing::golden_lines("threads_rows.sql"));
  auto again = open("again");
  std::vector<std::string> shown;
  for (const char* id : {"r1", "r2"}) {
    auto rec = ship::find_thread(*loaded, id);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(record_copy(*again, *rec));
    // For r1 the empty sub-folder gives "/data/threads/r1/", with a slash at the end. The golden
    // text holds it in that form.
    shown.push_back(json::write(ThreadInfo{*rec, rec->path + "/" + rec->subdir}.to_json()));
  }
  EXPECT_EQ(dump(*again), testing::golden_lines("threads_rows.sql"));
  shown.push_back(json::write(CopyRemoval{true, false, "Removed."}.to_json()));
  // The default answer and the empty reason are pinned too, so the JSON form of unset values
  // cannot drift.
  shown.push_back(json::write(CopyRemoval{}.to_json()));
  shown.push_back(json::write(ThreadProbe{true, true, std::nullopt}.to_json()));
  shown.push_back(json::write(ThreadProbe{false, false, "no repo"}.to_json()));
  testing::expect_golden("threads_shown.jsonl", shown);
}

}  // namespace
}  // namespace mv::threads
