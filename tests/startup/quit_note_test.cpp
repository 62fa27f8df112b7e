// What a quit could not save reaches the next start: the note's room made at start, written over
// at quit, read (and emptied) by the next start. The full-disk case runs a helper program
// (tests/startup/programs/quit_full_disk.cpp) in a private mount namespace over a small tmpfs.

#include "startup/quit_note.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/temp_home.hpp"

namespace mv::startup {
namespace {

namespace fs = std::filesystem;

class QuitNoteTest : public mv::testing::TempHomeTest {};

TEST_F(QuitNoteTest, TheNoteIsReadOnceAndItsRoomKeptForTheNextQuit) {
  const fs::path dir = scratch() / "data";
  fs::create_directories(dir);
  EXPECT_TRUE(take_quit_note(dir).empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "quit-note").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kQuitNoteBytes);

  const std::vector<std::string> lines{"3 events of run a could not be saved.", "1 event of run b could not be saved."};
  ASSERT_TRUE(leave_quit_note(dir, lines));
  EXPECT_EQ(take_quit_note(dir), lines);
  EXPECT_TRUE(take_quit_note(dir).empty());
  ASSERT_EQ(::stat((dir / "quit-note").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kQuitNoteBytes);

  // More than the room holds: whole lines, as many as fit.
  std::vector<std::string> many(200, std::string(60, 'x'));
  ASSERT_TRUE(leave_quit_note(dir, many));
  const auto kept = take_quit_note(dir);
  EXPECT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), many.size());
  for (const auto& line : kept) EXPECT_EQ(line, many[0]);
}

TEST_F(QuitNoteTest, WithoutItsRoomNothingIsWritten) {
  const fs::path dir = scratch() / "data";
  fs::create_directories(dir);
  EXPECT_FALSE(leave_quit_note(dir, {"1 event of run a could not be saved."}));
  EXPECT_FALSE(fs::exists(dir / "quit-note"));
}

TEST_F(QuitNoteTest, AQuitWithTheDataDiskFullSaysWhatWasLostAndTheNextStartFindsIt) {
  const fs::path data = scratch() / "data";
  fs::create_directories(data);
  process::Command cmd;
  // The mount lives as long as the namespace: both phases run inside it.
  cmd.argv = {"unshare",
              "-m",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "mount -t tmpfs -o size=4m,mode=0700 tmpfs \"$1\" && \"$0\" quit \"$1\" && \"$0\" start \"$1\"",
              MV_STARTUP_QUIT_FULL_DISK,
              data.string()};
  process::RunLimits limits;
  limits.timeout = process::Millis(120000);
  auto out = process::run(cmd, limits);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status.code, 0) << out->status.describe() << "\n" << out->out << out->err;
  EXPECT_NE(out->out.find("start done"), std::string::npos) << out->out << out->err;
  EXPECT_EQ(out->out.find("FAIL"), std::string::npos) << out->out << out->err;
  // Every line the quit could not save is what the next start reads.
  std::vector<std::string> unsaved, noted;
  std::size_t at = 0;
  while (at < out->out.size()) {
    const std::size_t end = out->out.find('\n', at);
    const std::string line = out->out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with("UNSAVED ")) unsaved.push_back(line.substr(8));
    if (line.starts_with("NOTE ")) noted.push_back(line.substr(5));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  EXPECT_FALSE(unsaved.empty()) << out->out;
  EXPECT_EQ(noted, unsaved) << out->out;
}

}  // namespace
}  // namespace mv::startup
