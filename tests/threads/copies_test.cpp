// Branch copies: making, recording, removing and sweeping them, over real git and a real database.
#include "threads/copies.hpp"

#include <gtest/gtest.h>

#include "support/app_test.hpp"
#include "support/git_repo.hpp"

namespace mv::threads {
namespace {

namespace fs = std::filesystem;
using mv::testing::write_file;

class CopiesTest : public mv::testing::AppTest {};

TEST_F(CopiesTest, OnlyDirectChildrenOfTheCopiesFolderMayBeRemoved) {
  fs::create_directories(data_dir() / "threads" / "run-1");
  auto ok = checked_copy_path(data_dir(), (data_dir() / "threads" / "run-1").string());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, fs::canonical(data_dir() / "threads" / "run-1"));
  fs::create_directories(scratch() / "elsewhere");
  fs::create_symlink(scratch() / "elsewhere", data_dir() / "threads" / "link");
  for (const std::string bad : {(scratch() / "elsewhere").string(), (data_dir() / "threads").string(),
                                (data_dir() / "threads" / "run-1" / "sub").string(),
                                (data_dir() / "threads" / ".." / "threads" / "run-1").string(),
                                (data_dir() / "threads" / "link").string(), std::string("threads/run-1")}) {
    auto r = checked_copy_path(data_dir(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Refusing to remove " + bad + ": it is not a copy made by Morrowvane.");
  }
}

}  // namespace
}  // namespace mv::threads
