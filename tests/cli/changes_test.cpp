// The change check over real git repositories.
#include "cli/changes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "stream_support.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"

namespace mv::cli {
namespace {

namespace fs = std::filesystem;
using mv::testing::commit_file;
using mv::testing::make_repo;
using mv::testing::write_file;

class ChangesTest : public mv::testing::TempHomeTest {
 protected:
  fs::path repo() const { return scratch() / "repo"; }
  void SetUp() override {
    TempHomeTest::SetUp();
    make_repo(repo(), {{"a.txt", "aaaa"}, {"b.txt", "bbbb"}, {"c.txt", "cccc"}});
  }
};

TEST_F(ChangesTest, OutsideAWorkTreeGivesNothing) {
  fs::create_directories(scratch() / "plain");
  EXPECT_FALSE(git_toplevel((scratch() / "plain").string()));
  EXPECT_FALSE(git_changes((scratch() / "plain").string()));
  EXPECT_FALSE(git_changes((scratch() / "absent").string()));
}

TEST_F(ChangesTest, SnapshotsShowWhatChangedBetweenThem) {
  fs::create_directories(repo() / "sub");
  EXPECT_EQ(git_toplevel((repo() / "sub").string()), fs::canonical(repo()).string());
  auto clean = git_changes(repo().string());
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->empty());
  EXPECT_TRUE(changed_paths(*clean, *clean).empty());

  write_file(repo() / "b.txt", "before");  // modified before the first snapshot, untouched later
  auto before = git_changes((repo() / "sub").string());
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(repo() / "a.txt", "AAAA");  // same size, new time
  fs::remove(repo() / "c.txt");
  for (const char* f : {"n/1.txt", "n/2.txt", "n/3.txt"}) {
    fs::create_directories(repo() / "n");
    write_file(repo() / f, "x");
  }
  auto after = git_changes(repo().string());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("c.txt"), "gone");
  EXPECT_EQ(changed_paths(*before, *after), (std::vector<std::string>{"a.txt", "c.txt", "n/1.txt", "n/2.txt", "n/3.txt"}));
}

// What git saw change in the run's folder: only paths inside it, relative to it, with their kind.
TEST_F(ChangesTest, FolderChangesNameTheFilesOfTheRunsFolder) {
  fs::create_directories(repo() / "app");
  write_file(repo() / "app/old.txt", "untracked before");
  std::set<std::string> untracked;
  auto before = git_changes(repo().string(), &untracked);
  ASSERT_TRUE(before);
  EXPECT_EQ(untracked, std::set<std::string>{"app/old.txt"});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(repo() / "app/new.txt", "x");
  write_file(repo() / "app/old.txt", "changed");
  write_file(repo() / "a.txt", "outside the folder");
  untracked.clear();
  auto after = git_changes(repo().string(), &untracked);
  ASSERT_TRUE(after);
  const std::string top = fs::canonical(repo()).string();
  EXPECT_EQ(folder_changes(*before, *after, untracked, top, (repo() / "app").string()),
            (std::vector<GitFileChange>{{"new.txt", "created"}, {"old.txt", "modified"}}));
  fs::remove(repo() / "c.txt");
  untracked.clear();
  auto gone = git_changes(repo().string(), &untracked);
  ASSERT_TRUE(gone);
  EXPECT_EQ(folder_changes(*before, *gone, untracked, top, repo().string()),
            (std::vector<GitFileChange>{{"a.txt", "modified"}, {"app/new.txt", "created"}, {"app/old.txt", "modified"},
                                        {"c.txt", "deleted"}}));
}

// The check sees the work tree as git does by itself: a GIT_DIR or GIT_INDEX_FILE left in the
// program's environment, or the repository's fsmonitor program, change nothing.
TEST_F(ChangesTest, InheritedGitVariablesAndFsmonitorAreIgnored) {
  make_repo(scratch() / "other");
  const fs::path marker = scratch() / "fsmonitor-ran";
  write_file(scratch() / "monitor.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(scratch() / "monitor.sh", fs::perms::owner_all);
  mv::testing::git(repo(), {"config", "core.fsmonitor", (scratch() / "monitor.sh").string()});
  write_file(repo() / "a.txt", "changed");
  ::setenv("GIT_DIR", (scratch() / "other" / ".git").c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (scratch() / "nowhere").c_str(), 1);
  ::setenv("GIT_CEILING_DIRECTORIES", scratch().c_str(), 1);
  auto got = git_changes(repo().string());
  const auto head = git_head(repo().string());
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_INDEX_FILE");
  ::unsetenv("GIT_CEILING_DIRECTORIES");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->contains("a.txt"));
  EXPECT_EQ(head, mv::testing::git(repo(), {"rev-parse", "HEAD"}));
  EXPECT_FALSE(fs::exists(marker));
}

// Claude's write can land before its tool call is read: the file is on disk by then, and only
// git's view from before the run tells a created file from a modified one.
TEST_F(ChangesTest, WhatWasThereBeforeTellsCreatedFromModified) {
  write_file(repo() / ".gitignore", "*.log\n");
  write_file(repo() / "old.log", "ignored, there before");
  write_file(repo() / "loose.txt", "untracked, there before");
  fs::remove(repo() / "c.txt");  // tracked, gone before the run
  const std::string top = fs::canonical(repo()).string();
  auto before = git_changes(top);
  ASSERT_TRUE(before);
  auto present = git_present(top, *before);
  ASSERT_TRUE(present);

  // The tool's writes, all landed before their calls are read.
  for (const char* f : {"a.txt", "loose.txt", "old.log", "c.txt", "new/made.txt"}) {
    fs::create_directories((repo() / f).parent_path());
    write_file(repo() / f, "written by the tool");
  }
  std::vector<std::string> lines;
  std::string results;
  int n = 0;
  for (const std::string f : {"a.txt", "loose.txt", "old.log", "c.txt", "new/made.txt"}) {
    const std::string id = "t" + std::to_string(++n);
    lines.push_back(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
                    R"(","name":"Write","input":{"file_path":")" + top + "/" + f + R"(","content":"x"}}]}})");
    lines.push_back(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
                    R"(","content":"ok"}]}})");
  }
  auto kinds = [&](CliStreamState& state) {
    Events all;
    for (const auto& l : lines) parse_stream(state, l, all);
    std::vector<std::string> out;
    for (const auto& e : all)
      if (const auto* f = e.as<runs::event::FileChanged>()) out.push_back(f->path + " " + f->kind);
    return out;
  };
  CliStreamState state;
  state.project_root = top;
  state.existed_before = [&](const std::string& p) { return present->existed(top, p); };
  EXPECT_EQ(kinds(state), (std::vector<std::string>{"a.txt modified", "loose.txt modified", "old.log modified",
                                                    "c.txt created", "new/made.txt created"}));
  // Relative to the run's folder, and through a link to it, the same answers.
  fs::create_symlink(repo(), scratch() / "link");
  EXPECT_TRUE(present->existed((scratch() / "link").string(), "a.txt"));
  EXPECT_FALSE(present->existed((scratch() / "link").string(), "new/made.txt"));
  EXPECT_TRUE(present->existed(top, "/somewhere/else.txt"));  // outside: the snapshot cannot tell

  // Without the snapshot, what is on disk when the call is read decides: every file "modified".
  CliStreamState plain;
  plain.project_root = top;
  for (const auto& k : kinds(plain)) EXPECT_TRUE(k.ends_with(" modified")) << k;
  EXPECT_FALSE(git_present((scratch() / "nowhere").string(), {}));
}

TEST_F(ChangesTest, ReadOnlyViolations) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("f" + std::to_string(i));
  EXPECT_EQ(read_only_violation("Antigravity", twelve, "h", "h"),
            "Antigravity changed files in Read only mode: f1, f2, f3, f4, f5, f6, f7, f8, f9, f10 and 2 more. Use git to "
            "review or undo them.");
  EXPECT_EQ(read_only_violation("Antigravity", {}, "h", "h"), std::nullopt);

  // A commit leaves the status clean; HEAD tells.
  const auto before_head = git_head(repo().string());
  const auto before = git_changes(repo().string());
  commit_file(repo(), "a.txt", "committed", "sneaky");
  const auto after = git_changes(repo().string());
  const auto after_head = git_head(repo().string());
  ASSERT_TRUE(before && after && before_head && after_head);
  EXPECT_TRUE(changed_paths(*before, *after).empty());
  const auto v = read_only_violation("Antigravity", changed_paths(*before, *after), before_head, after_head);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "Antigravity made a commit in Read only mode (" + before_head->substr(0, 12) + " → " +
                    after_head->substr(0, 12) + "). Use git to review or undo it.");
}

}  // namespace
}  // namespace mv::cli
