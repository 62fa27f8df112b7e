// Which folder a ship request works on.
#include "ship/source.hpp"

#include <gtest/gtest.h>

#include "support/app_test.hpp"

namespace mv::ship {
namespace {

namespace fs = std::filesystem;

class SourceTest : public mv::testing::AppTest {
 protected:
  // Inserts only the database row and creates no folder, so a caller can describe a copy that is
  // not on disk. The values are joined straight into the SQL text, so none of them may contain a
  // single quote. A removed copy has text in removed_at and a live one has NULL.
  void add_copy(const std::string& run, const fs::path& path, const std::string& subdir, bool removed) {
    exec("INSERT INTO threads(run_id, repo_root, subdir, path, branch, base_sha, created_at, removed_at) VALUES ('" +
         run + "', '/r', '" + subdir + "', '" + path.string() + "', 'mv/fix-login-3', 'abc', 'now', " +
         (removed ? "'then'" : "NULL") + ")");
  }
};

TEST_F(SourceTest, ResolvesTheRunsFolder) {
  const fs::path copy = data_dir() / "threads" / "run-1";
  fs::create_directories(copy / "web");
  add_copy("run-1", copy, "web", false);
  add_copy("run-2", data_dir() / "threads" / "run-2", "", true);
  add_copy("run-3", data_dir() / "threads" / "vanished", "", false);

  // The arena id has no threads row, yet the given folder is used after trimming its outer spaces
  // and making it canonical.
  EXPECT_EQ(*resolve_ship_source(state(), std::string("arena:7f3a"), " " + copy.string() + " "),
            fs::canonical(copy).string());
  EXPECT_NE(resolve_ship_source(state(), std::string("arena:7f3a"), "/w/proj").error().find("is not usable"),
            std::string::npos);
  // With no id, an empty id or an id without a row, the project path comes back exactly as passed,
  // spaces included and with no check that it exists.
  EXPECT_EQ(*resolve_ship_source(state(), std::nullopt, " /w/proj "), " /w/proj ");
  EXPECT_EQ(*resolve_ship_source(state(), std::string(""), "/w/proj"), "/w/proj");
  EXPECT_EQ(*resolve_ship_source(state(), std::string("no-copy"), " /w/proj "), " /w/proj ");
  auto live = resolve_ship_source(state(), std::string("run-1"), "/w/proj");
  ASSERT_TRUE(live.ok()) << live.error();
  // The row's subdir is joined to its path, so the result is the web folder inside the copy.
  EXPECT_EQ(*live, fs::canonical(copy / "web").string());
  EXPECT_EQ(resolve_ship_source(state(), std::string("run-2"), "/w/proj").error(),
            "This run's copy was removed. Its branch mv/fix-login-3 is still in your repository.");
  // The run-3 row is still live but its folder was never created, which must be an error and not a
  // fallback to the project path.
  auto gone = resolve_ship_source(state(), std::string("run-3"), "/w/proj");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("is not usable"), std::string::npos) << gone.error();

  // Without a copy, run_copy_folder gives the canonical project folder.
  fs::create_directories(scratch() / "proj");
  // Unlike resolve_ship_source above, this call trims the leading space even when the run has no
  // copy.
  auto plain = state().db.with(
      [&](app::Connection& db) { return run_copy_folder(db, "no-copy", " " + (scratch() / "proj").string()); });
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, fs::canonical(scratch() / "proj").string());
}

TEST(SourceRecord, ReadsItsFiveKeys) {
  auto v = json::parse(R"({"project_path":"/p","run_id":null,"task":"t","other":1})");
  ASSERT_TRUE(v.ok());
  // An unknown key is ignored, a null run_id reads as no value and a missing hint_paths reads as
  // an empty list. Only project_path is shown to be required, by the last check.
  auto s = json::try_decode<Source>(*v);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->project_path, "/p");
  EXPECT_FALSE(s->run_id.has_value());
  EXPECT_TRUE(s->hint_paths.empty());
  EXPECT_EQ(s->task, "t");
  EXPECT_EQ(json::try_decode<Source>(*json::parse(R"({"run_id":"x"})")).error(), "missing field `project_path`");
}

}  // namespace
}  // namespace mv::ship
