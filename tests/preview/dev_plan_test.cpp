#include "preview/dev_plan.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/ids.hpp"

namespace mv::preview {
namespace {

namespace fs = std::filesystem;

class DevPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = files::TempDir::create("mv-devplan-");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(tmp_->path() / name, std::ios::binary) << bytes;
  }
  std::optional<DevPlan> plan() {
    auto p = dev_plan_for(tmp_->path());
    if (!p) return std::nullopt;
    return std::move(*p);
  }
  std::optional<files::TempDir> tmp_;
};

TEST_F(DevPlanTest, ChoosesDevThenStart) {
  struct Case {
    std::string package;
    std::optional<std::string> script;
  };
  const std::vector<Case> cases = {
      {R"({"scripts":{"dev":"vite","start":"node s"}})", "dev"},
      {R"({"scripts":{"dev":"   ","start":"node s"}})", "start"},
      {R"({"scripts":{"dev":5,"start":""}})", std::nullopt},
      {R"({"scripts":[]})", std::nullopt},
      {R"(not json)", std::nullopt},
      {"{\"scripts\":{\"dev\":\"\xff\"}}", std::nullopt},
  };
  for (const auto& c : cases) {
    put("package.json", c.package);
    EXPECT_EQ(read_package_scripts(tmp_->path()), c.script) << c.package;
  }
}

TEST_F(DevPlanTest, LinesHooksAndHash) {
  const std::string pkg = R"({"scripts":{"dev":" ","start":"node s.js","prestart":"echo a","postdev":"x","predev":{}}})";
  put("package.json", pkg);
  auto p = plan();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->script, "start");
  EXPECT_EQ(p->lines, (std::vector<std::string>{"npm run start", "prestart: echo a", "start: node s.js"}));
  EXPECT_EQ(p->warnings, std::vector<std::string>{"The script has before/after hooks that also run."});
  EXPECT_EQ(p->hash, sha256_hex(pkg + std::string(1, '\0')));
  put(".npmrc", " ");
  EXPECT_NE(plan()->hash, p->hash);  // white space alone changes it
}

TEST_F(DevPlanTest, NpmrcLinesAndWarnings) {
  put("package.json", R"({"scripts":{"dev":"vite"}})");
  put(".npmrc",
      "# registry=https://ignored\n"
      "; registry=https://ignored\n"
      "registry=https://user:pass@example.com/npm/\r\n"
      "//example.com/:_authToken=abc123\n"
      "@scope:registry=https://scope.example/\n"
      "--Script-Shell=/bin/zsh\n"
      "node-options =--require x\n"
      "node-options=--inspect\n"
      "color=false\n");
  auto p = plan();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->npmrc, (std::vector<std::string>{
                          "registry=https://(hidden)@example.com/npm/",
                          "//example.com/:_authToken = (hidden)",
                          "@scope:registry=https://scope.example/",
                          "--Script-Shell=/bin/zsh",
                          "node-options =--require x",
                          "node-options=--inspect",
                      }));
  EXPECT_EQ(p->warnings, (std::vector<std::string>{
                             "This project's .npmrc makes Node load extra code first.",
                             "This project's .npmrc points npm at a different package source.",
                         }));
  for (const auto& line : p->npmrc) {
    EXPECT_EQ(line.find("pass"), std::string::npos);
    EXPECT_EQ(line.find("abc123"), std::string::npos);
  }
}

}  // namespace
}  // namespace mv::preview
