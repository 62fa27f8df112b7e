// Replacing a user's file on a real full disk: the program tests/agent/programs/full_disk_files.cpp
// runs its tests inside a private mount namespace, where each mounts a small tmpfs under its
// project and fills it (the agent's write and edit, its undo, a hunk's undo, the one replacement).

#include <gtest/gtest.h>

#include <string>

#include "base/process.hpp"

namespace mv::agent {
namespace {

TEST(FullDiskFiles, EveryReplacementOnAFullDiskLeavesTheFileWhole) {
  process::Command cmd;
  cmd.argv = {"unshare", "-m", "--propagation", "private", MV_AGENT_FULL_DISK_FILES};
  process::RunLimits limits;
  limits.timeout = process::Millis(240000);
  auto out = process::run(cmd, limits);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status.code, 0) << out->status.describe() << "\n" << out->out << out->err;
  EXPECT_NE(out->out.find("[  PASSED  ]"), std::string::npos) << out->out << out->err;
  EXPECT_EQ(out->out.find("[  FAILED  ]"), std::string::npos) << out->out << out->err;
}

}  // namespace
}  // namespace mv::agent
