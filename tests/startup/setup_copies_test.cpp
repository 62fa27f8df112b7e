// The setup hook marks branch copies whose folder was deleted by hand.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/states.hpp"
#include "startup/setup.hpp"
#include "support/temp_home.hpp"

namespace mv::startup {
namespace {

namespace fs = std::filesystem;

class SetupCopiesTest : public mv::testing::TempHomeTest {};

TEST_F(SetupCopiesTest, CopiesWhoseFolderIsGoneAreMarkedRemoved) {
  const fs::path kept = data_dir() / "threads" / "kept";
  // Only this folder is made. The path stored for "gone" never exists on disk, which is the one
  // difference setup has to notice.
  fs::create_directories(kept);
  {
    // The block ends before setup runs, so this handle on the state is dropped before setup opens
    // the same data folder again.
    auto st = app::AppState::open(data_dir());
    ASSERT_TRUE(st.ok()) << st.error();
    (*st)->db.with([&](app::Connection& db) {
      // Both rows are inserted without removed_at, so a value found there later came from setup.
      for (const auto& [run, path] : {std::pair<std::string, fs::path>{"kept", kept}, {"gone", data_dir() / "threads" / "gone"}})
        ASSERT_TRUE(app::db_run(db,
                                "INSERT INTO threads(run_id, repo_root, subdir, path, branch, base_sha, created_at) "
                                "VALUES (?1, '/r', '', ?2, 'mv/x', 'abc', 'then')",
                                run, path.string())
                        .ok());
    });
  }
  app::StateRegistry states;
  auto st = setup(SetupInput{{"morrowvane", "--hidden"}, data_dir(), scratch() / "tmp", nullptr, &states, nullptr});
  ASSERT_TRUE(st.ok()) << st.error();
  auto removed = (*st)->db.with([](app::Connection& db) {
    std::vector<std::string> out;
    SQLite::Statement q(db, "SELECT run_id FROM threads WHERE removed_at IS NOT NULL");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  });
  // Comparing the whole list checks both directions: "gone" must be marked, and "kept", whose
  // folder exists, must not be.
  EXPECT_EQ(removed, std::vector<std::string>{"gone"});
}

}  // namespace
}  // namespace mv::startup
