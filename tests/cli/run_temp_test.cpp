// A run's private temporary folder and the sweep of what a crash left.
#include "cli/run_temp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace mv::cli {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class RunTempTest : public mv::testing::TempHomeTest {
 protected:
  fs::path tmp() const { return scratch() / "tmp"; }
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(tmp());
  }
};

TEST_F(RunTempTest, PrivateFolderAndFilesGoneAtTheEnd) {
  fs::path folder;
  fs::path file;
  {
    auto made = RunTempFolder::create(tmp());
    ASSERT_TRUE(made.ok()) << made.error();
    folder = made->path();
    EXPECT_EQ(folder.parent_path(), tmp());
    EXPECT_TRUE(folder.filename().string().starts_with("morrowvane-run-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(mode_of(folder), 0700u);
    auto written = made->write_file("mcp.json", R"({"mcpServers":{}})");
    ASSERT_TRUE(written.ok()) << written.error();
    file = *written;
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mv::testing::read_file(file), R"({"mcpServers":{}})");
    // Made new, never over an existing file or through a link.
    EXPECT_FALSE(made->write_file("mcp.json", "again").ok());
    fs::create_symlink(scratch() / "elsewhere", folder / "link.json");
    EXPECT_FALSE(made->write_file("link.json", "x").ok());
    EXPECT_FALSE(fs::exists(scratch() / "elsewhere"));
    EXPECT_FALSE(made->write_file("../up.json", "x").ok());
    // A moved folder is removed once, by its new owner.
    RunTempFolder moved = std::move(*made);
    EXPECT_TRUE(fs::exists(folder));
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RunTempTest, SweepRemovesWhatEndedProgramsLeft) {
  // A folder of a program that has ended: a child that made one and exited.
  const pid_t child = ::fork();
  if (child == 0) {
    auto made = RunTempFolder::create(tmp());
    // _exit skips the destructor: the folder is left behind, as a crash would leave it.
    ::_exit(made.ok() && made->write_file("secret.json", "x").ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  fs::path left;
  for (const auto& e : fs::directory_iterator(tmp())) left = e.path();
  ASSERT_FALSE(left.empty());
  EXPECT_TRUE(left.filename().string().starts_with("morrowvane-run-" + std::to_string(child) + "-"));

  auto mine = RunTempFolder::create(tmp());
  ASSERT_TRUE(mine.ok());
  fs::create_directories(tmp() / "morrowvane-run-1-init");  // pid 1 is running
  fs::create_directories(tmp() / "unrelated");
  fs::create_symlink(scratch(), tmp() / "morrowvane-run-999999999-link");
  sweep_run_folders(tmp());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(mine->path()));
  EXPECT_TRUE(fs::exists(tmp() / "morrowvane-run-1-init"));
  EXPECT_TRUE(fs::exists(tmp() / "unrelated"));
  EXPECT_TRUE(fs::is_symlink(tmp() / "morrowvane-run-999999999-link"));
  EXPECT_TRUE(fs::exists(scratch() / "tmp"));
}

}  // namespace
}  // namespace mv::cli
