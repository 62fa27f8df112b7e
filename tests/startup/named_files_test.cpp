// Every command that reads a file a user or a project names, through the whole command table:
// a FIFO, a link to /dev/zero, a Unix socket and a file past the reader's limit each get an
// answer at once (its sentence, or the file left out of a listing), and the next command
// answers too.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/states.hpp"
#include "base/json.hpp"
#include "startup/commands.hpp"
#include "startup/setup.hpp"
#include "support/command_driver.hpp"
#include "support/odd_files.hpp"
#include "support/temp_home.hpp"

namespace mv::startup {
namespace {

using namespace mv::testing;
namespace fs = std::filesystem;

class NamedFilesTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    register_all_commands(table_);
    driver_ = std::make_unique<CommandDriver>(table_);
    auto st = setup(SetupInput{{"morrowvane", "--hidden"}, data_dir(), scratch(), nullptr, &driver_->app().states(), nullptr});
    ASSERT_TRUE(st.ok()) << st.error();
    state_ = *st;
  }
  void TearDown() override {
    driver_.reset();
    state_.reset();
    TempHomeTest::TearDown();
  }

  app::CommandTable table_;
  std::unique_ptr<CommandDriver> driver_;
  std::shared_ptr<app::AppState> state_;
};

// One command and the file it reads. `refused` and `too_large` are the answers' sentences; an
// empty one means the file is left out of what the command lists.
struct Row {
  std::string command;
  json::Ordered args;
  fs::path file;
  std::uintmax_t limit;
  std::string refused;
  std::string too_large;
};

TEST_F(NamedFilesTest, EveryReaderOfANamedFileAnswersAtOnce) {
  const fs::path project = scratch() / "project";
  const fs::path npm_project = scratch() / "npm-project";
  fs::create_directories(project);
  fs::create_directories(npm_project);
  write_file(npm_project / "package.json", R"({"scripts":{"dev":"vite"}})");
  fs::create_directories(data_dir() / "flows" / "saved");
  fs::create_directories(home() / ".morrowvane" / "sprites");
  const fs::path package = project / "package.json", npmrc = npm_project / ".npmrc";
  const fs::path suite = scratch() / "suite.json", image = scratch() / "shot.png";
  const fs::path flow = data_dir() / "flows" / "saved" / "odd.json";
  const fs::path claude = home() / ".claude.json", sprite = home() / ".morrowvane" / "sprites" / "odd.json";
  auto refused = [](const fs::path& p) { return p.string() + " is not a regular file."; };
  auto larger = [](const fs::path& p, const char* limit) { return p.string() + " is larger than " + limit + "."; };
  const std::vector<Row> rows = {
      {"preview_dev_plan", {{"projectPath", project.string()}}, package, 1u << 20, refused(package),
       larger(package, "1 MiB")},
      {"preview_dev_plan", {{"projectPath", npm_project.string()}}, npmrc, 1u << 20, refused(npmrc),
       larger(npmrc, "1 MiB")},
      {"preview_open", {{"projectPath", project.string()}, {"start", false}}, package, 1u << 20, "", ""},
      {"eval_suites", {{"path", suite.string()}}, suite, 32u << 20,
       "Could not read " + suite.string() + ": it is not a regular file",
       "Could not read " + suite.string() + ": it is larger than 32 MiB"},
      {"mcp_import", {{"source", "claude_code"}}, claude, 64u << 20, refused(claude), larger(claude, "64 MiB")},
      {"image_data_url", {{"path", image.string()}}, image, 12u << 20,
       "Cannot read " + image.string() + ": it is not a regular file", "Too large to preview."},
      {"flow_load", {{"file", "odd"}}, flow, 8u << 20, "Could not read " + flow.string() + ": it is not a regular file",
       "Could not read " + flow.string() + ": it is larger than 8 MiB"},
      {"studio_sprites_list", json::Ordered::object(), sprite, 4u << 20, "", ""},
  };
  for (const auto& row : rows) {
    for (auto kind : kOddFiles) {
      SCOPED_TRACE(row.command + " with " + odd_file_name(kind) + " at " + row.file.string());
      make_odd_file(row.file, kind, row.limit);
      const auto t0 = std::chrono::steady_clock::now();
      Answer a = driver_->call_json(row.command, row.args);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
      const std::string& want = kind == OddFile::oversized ? row.too_large : row.refused;
      const std::string said = a.ok ? json::write(a.value) : a.error();
      if (want.empty()) {
        EXPECT_TRUE(a.ok) << said;
      } else {
        EXPECT_NE(said.find(want), std::string::npos) << said;
      }
      Answer next = driver_->call("mcp_paths");
      EXPECT_TRUE(next.ok) << next.error();
    }
    std::error_code ec;
    fs::remove(row.file, ec);
  }
  (void)driver_->call_json("preview_stop", {{"projectPath", project.string()}});
}

}  // namespace
}  // namespace mv::startup
