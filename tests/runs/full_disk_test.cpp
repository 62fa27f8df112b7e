// A full disk under the data folder: a small tmpfs mounted in a private mount namespace, filled
// while a run, a chat, the settings and the activity log write, then given room again. The
// program (tests/runs/programs/full_disk.cpp) writes in one process and looks again from a
// fresh one, as a restart would.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "support/temp_home.hpp"

namespace mv::runs {
namespace {

class FullDiskTest : public mv::testing::TempHomeTest {};

TEST_F(FullDiskTest, AcknowledgedWritesSurviveAndSavingRecoversWithoutARestart) {
  const std::filesystem::path data = scratch() / "data";
  std::filesystem::create_directories(data);
  process::Command cmd;
  // The mount lives as long as the namespace: both phases run inside it.
  cmd.argv = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
              "mount -t tmpfs -o size=8m,mode=0700 tmpfs \"$1\" && \"$0\" write \"$1\" && \"$0\" check \"$1\"",
              MV_RUNS_FULL_DISK, data.string()};
  process::RunLimits limits;
  limits.timeout = process::Millis(120000);
  auto out = process::run(cmd, limits);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status.code, 0) << out->status.describe() << "\n" << out->out << out->err;
  EXPECT_NE(out->out.find("write done"), std::string::npos) << out->out << out->err;
  EXPECT_NE(out->out.find("check done"), std::string::npos) << out->out << out->err;
  EXPECT_EQ(out->out.find("FAIL"), std::string::npos) << out->out << out->err;
  // Nothing of the tmpfs reaches this namespace.
  EXPECT_FALSE(std::filesystem::exists(data / "morrowvane.sqlite"));
}

}  // namespace
}  // namespace mv::runs
