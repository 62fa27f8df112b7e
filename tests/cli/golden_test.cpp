// One recorded output per tool, read line by line into events, usage records and the closing
// events; compared with the stored golden form. MV_UPDATE_GOLDEN=1 rewrites the golden files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "golden_support.hpp"
#include "support/temp_home.hpp"

namespace mv::cli {
namespace {

namespace fs = std::filesystem;
using mv::testing::read_file;
using mv::testing::source_dir;
using mv::testing::write_file;

struct Fixture {
  const char* file;
  runs::Harness harness;
  const char* model;
};

class GoldenTest : public mv::testing::TempHomeTest, public ::testing::WithParamInterface<Fixture> {};

TEST_P(GoldenTest, LinesGiveTheStoredEventsUsageAndEnd) {
  const Fixture f = GetParam();
  const fs::path dir = source_dir() / "tests" / "cli" / "fixtures";
  const testing::FixtureProject fixed;
  const fs::path& project = fixed.path();
  // Antigravity reports a written file only when it is there after the step.
  if (f.harness == runs::Harness::antigravity) write_file(project / "notes.md", "old");

  const std::string text = testing::golden_text(f.harness, f.model, read_file(dir / (std::string(f.file) + ".jsonl")), project.string());
  const fs::path golden = dir / (std::string(f.file) + ".golden.json");
  if (const char* update = std::getenv("MV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(golden) << text;
    GTEST_SKIP() << "rewrote " << golden;
  }
  EXPECT_EQ(text, read_file(golden));
}

INSTANTIATE_TEST_SUITE_P(Tools, GoldenTest,
                         ::testing::Values(Fixture{"claude", runs::Harness::claude, "qwen3:8b"},
                                           Fixture{"codex", runs::Harness::codex, "qwen3:8b"},
                                           Fixture{"gemini", runs::Harness::gemini, ""},
                                           Fixture{"cursor", runs::Harness::cursor, ""},
                                           Fixture{"opencode", runs::Harness::opencode, "ollama/qwen3"},
                                           Fixture{"grok", runs::Harness::grok, ""},
                                           Fixture{"antigravity", runs::Harness::antigravity, ""}),
                         [](const auto& info) { return std::string(info.param.file); });

}  // namespace
}  // namespace mv::cli
