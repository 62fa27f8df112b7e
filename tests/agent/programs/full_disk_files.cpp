// Replacing a user's file on a real full disk. Runs inside a private mount namespace (the test
// full_disk_files_test.cpp starts it under unshare): each test mounts a small tmpfs, binds its
// project folder from it, and fills the rest with one file, so the writes below run out of room
// exactly as on a full project disk. The database stays outside, on the test's own disk.
//
// Its own GoogleTest program, never run outside that namespace: its mounts would be the host's.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/checkpoints.hpp"
#include "agent/dispatch.hpp"
#include "agent/fixture.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "support/git_repo.hpp"
#include "threads/copies.hpp"
#include "threads/review.hpp"

namespace mv::agent::testing {
namespace {

using mv::testing::read_file;
using mv::testing::write_file;

constexpr const char* kNoRoom = "No space left on device (os error 28)";

std::string lines(int count, const std::string& word = "line") {
  std::string s;
  for (int i = 1; i <= count; ++i) s += word + " " + std::to_string(i) + "\n";
  return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FullDisk : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    fs::create_directories(disk());
    ASSERT_EQ(::mount("tmpfs", disk().c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0) << std::strerror(errno);
    fs::create_directories(disk() / "project");
    ASSERT_EQ(::mount((disk() / "project").c_str(), project().c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  }
  void TearDown() override {
    ::umount2(project().c_str(), MNT_DETACH);
    ::umount2(disk().c_str(), MNT_DETACH);
    AgentTest::TearDown();
  }
  fs::path disk() { return scratch() / "disk"; }
  fs::path at(const std::string& rel) { return fs::path(canon_project()) / rel; }

  // Fills the disk with one file, then gives `room` bytes of it back.
  void fill_leaving(std::size_t room) {
    const int fd = ::open((disk() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(64 * 1024, 'f');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_GT(size, static_cast<off_t>(room));
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(room)), 0);
    ::close(fd);
  }
  void give_room() { fs::remove(disk() / "filler"); }

  // The agent's call of a tool in a run, as its step makes it.
  ToolOutcome call(const runs::LiveRunPtr& run, const std::string& tool, json::Value args) {
    auto client = http::Client::create();
    EXPECT_TRUE(client.ok()) << client.error();
    // No model is asked: the file tools alone run.
    RunContext ctx{
        run, RunnerOptions{*client, providers::LocalTarget{"http://127.0.0.1:9"}}, "m", canon_project(), {}, {}, {}, {},
        {}};
    return dispatch_tool(ctx, {"write_file", "edit_file"}, CallRequest{"c1", tool, std::move(args)});
  }
  json::Ordered undo(const std::string& id) { return driver().ok("agent_undo_all", R"({"id":")" + id + R"("})"); }
};

// The one replacement, whatever the file is: with too little room every kind fails with the
// system's reason and keeps its old bytes, its inode and its folder as they were; given room,
// each is replaced.
TEST_F(FullDisk, AReplacementThatFindsNoRoomLeavesTheFileAsItWas) {
  const std::string old = lines(20000);  // about 200 KB
  write_file(at("plain.txt"), old);
  write_file(at("linked.txt"), old);
  fs::create_hard_link(at("linked.txt"), at("other-name.txt"));
  write_file(at("target.txt"), old);
  fs::create_symlink("target.txt", at("via-link.txt"));
  const std::vector<std::string> before = names_in(at(""));
  fill_leaving(40 * 1024);
  const std::string bigger = lines(30000, "new");  // about 300 KB
  for (const char* name : {"plain.txt", "linked.txt", "via-link.txt"}) {
    SCOPED_TRACE(name);
    struct stat was {};
    ASSERT_EQ(::stat(at(name).c_str(), &was), 0);
    auto w = files::write_over(at(name), bigger);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), kNoRoom);
    EXPECT_EQ(read_file(at(name)), old);
    struct stat is {};
    ASSERT_EQ(::stat(at(name).c_str(), &is), 0);
    EXPECT_EQ(is.st_ino, was.st_ino);
    EXPECT_EQ(is.st_size, was.st_size);
  }
  EXPECT_EQ(names_in(at("")), before);
  give_room();
  for (const char* name : {"plain.txt", "linked.txt", "via-link.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(files::write_over(at(name), bigger).ok());
    EXPECT_EQ(read_file(at(name)), bigger);
  }
  EXPECT_EQ(read_file(at("other-name.txt")), bigger);
  EXPECT_TRUE(fs::is_symlink(at("via-link.txt")));
  EXPECT_EQ(names_in(at("")), before);
}

// The agent's write and edit with 40 KB free: each fails with its sentence, the file keeps
// every byte, nothing is left beside it, and the checkpoint stays, so an undo puts it back.
TEST_F(FullDisk, TheAgentsWriteAndEditFailWholeAndCanBeUndone) {
  const std::string old = lines(20000);
  write_file(at("keep.txt"), old);
  ASSERT_EQ(::chmod(at("keep.txt").c_str(), 0640), 0);
  auto run = live_run("r1");
  fill_leaving(40 * 1024);
  const std::string bigger = lines(30000, "new");
  const std::string sentence = "Error: Cannot write keep.txt: " + std::string(kNoRoom);

  auto wrote = call(run, "write_file", {{"path", "keep.txt"}, {"content", bigger}});
  EXPECT_FALSE(wrote.ok);
  EXPECT_EQ(wrote.text, sentence);
  auto edited = call(run, "edit_file", {{"path", "keep.txt"}, {"old_text", "line 1\n"}, {"new_text", bigger}});
  EXPECT_FALSE(edited.ok);
  EXPECT_EQ(edited.text, sentence);
  auto made = call(run, "write_file", {{"path", "new.txt"}, {"content", bigger}});
  EXPECT_EQ(made.text, "Error: Cannot write new.txt: " + std::string(kNoRoom));

  EXPECT_EQ(read_file(at("keep.txt")), old);
  struct stat st {};
  ASSERT_EQ(::stat(at("keep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(at("")), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(column("SELECT rel FROM agent_checkpoints WHERE run_id = 'r1' ORDER BY rowid"),
            (std::vector<std::string>{"keep.txt", "new.txt"}));

  give_room();
  EXPECT_EQ(undo("r1").dump(), R"({"restored":["keep.txt"],"deleted":["new.txt"],"errors":[],"not_checkpointed":[]})");
  EXPECT_EQ(read_file(at("keep.txt")), old);
  EXPECT_EQ(names_in(at("")), std::vector<std::string>{"keep.txt"});
}

// An undo that finds the disk full leaves the file as the run left it and keeps its checkpoint;
// once there is room, the next undo puts the original back.
TEST_F(FullDisk, AnUndoThatFindsNoRoomLeavesTheFileAndTriesAgainLater) {
  const std::string old = lines(20000);
  write_file(at("keep.txt"), old);
  auto run = live_run("r2");
  ASSERT_TRUE(call(run, "write_file", {{"path", "keep.txt"}, {"content", "short\n"}}).ok);
  fill_leaving(0);
  EXPECT_EQ(undo("r2").dump(), R"({"restored":[],"deleted":[],"errors":["keep.txt: )" + std::string(kNoRoom) +
                                   R"("],"not_checkpointed":[]})");
  EXPECT_EQ(read_file(at("keep.txt")), "short\n");
  EXPECT_EQ(names_in(at("")), std::vector<std::string>{"keep.txt"});
  give_room();
  EXPECT_EQ(undo("r2")["restored"].dump(), R"(["keep.txt"])");
  EXPECT_EQ(read_file(at("keep.txt")), old);
}

// Undoing one hunk on a full disk: refused with the reason, the file as it was; with room, done.
TEST_F(FullDisk, AHunkUndoThatFindsNoRoomLeavesTheFile) {
  const std::string old = lines(20000);
  mv::testing::make_repo(project(), {{"f.txt", old}});
  const std::string base = mv::testing::git(project(), {"rev-parse", "HEAD"});
  std::string changed = old;
  changed.replace(changed.find("line 2\n"), 7, "LINE 2\n");
  write_file(at("f.txt"), changed);
  // The run recorded no write of its own, so the undo is confirmed as the user's own change.
  store_run("r3", config(), runs::kDone, {});
  ship::ThreadRecord rec;
  rec.run_id = "r3";
  rec.repo_root = rec.path = canon_project();
  rec.branch = "mv/x";
  rec.base_sha = base;
  rec.created_at = "2026-01-01T10:00:00+00:00";
  ASSERT_TRUE(state().db.with([&](app::Connection& db) { return threads::record_copy(db, rec); }).ok());
  auto listed = threads::list_review_hunks(state(), *live, "r3");
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->files.size(), 1u);
  const std::string hash = listed->files[0].hunks.at(0).hash;

  fill_leaving(0);
  auto refused = threads::undo_hunk(state(), *live, "r3", "f.txt", 0, hash, {.not_from_run = true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not write f.txt: " + std::string(kNoRoom));
  EXPECT_EQ(read_file(at("f.txt")), changed);
  give_room();
  auto undone = threads::undo_hunk(state(), *live, "r3", "f.txt", 0, hash, {.not_from_run = true});
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(read_file(at("f.txt")), old);
}

}  // namespace
}  // namespace mv::agent::testing
