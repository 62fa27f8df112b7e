// The setup hook's step for harness runs: the private temporary folders a crashed program left
// are removed before anything else starts.

#include <gtest/gtest.h>

#include "startup/setup.hpp"
#include "support/temp_home.hpp"

namespace mv::startup {
namespace {

class SetupRunFoldersTest : public mv::testing::TempHomeTest {};

TEST_F(SetupRunFoldersTest, LeftoversOfEndedProgramsAreGone) {
  // No program runs with this pid (it is above the kernel's limit).
  const auto left = scratch() / "morrowvane-run-999999999-0b1c";
  std::filesystem::create_directories(left);
  mv::testing::write_file(left / "mcp.json", "{\"env\":{\"TOKEN\":\"x\"}}");
  app::StateRegistry states;
  auto st = setup(SetupInput{{"morrowvane", "--hidden"}, data_dir(), scratch(), nullptr, &states, nullptr});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(std::filesystem::exists(left));
}

}  // namespace
}  // namespace mv::startup
