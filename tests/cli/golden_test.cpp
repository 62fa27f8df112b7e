// One recorded output per tool, read line by line into events, usage records and the closing
// events; compared with the stored golden form. MV_UPDATE_GOLDEN=1 rewrites the golden files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "cli/outcome.hpp"
#include "cli/stream.hpp"
#include "support/temp_home.hpp"

namespace mv::cli {
namespace {

namespace fs = std::filesystem;
using mv::testing::read_file;
using mv::testing::source_dir;
using mv::testing::write_file;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

json::Ordered usage_json(const usage::UsageCall& u) {
  return {{"provider", u.provider}, {"model", u.model},   {"input", u.input},
          {"output", u.output},     {"local", u.local},   {"api_equivalent", u.api_equivalent},
          {"cost", json::or_null(u.reported_cost)}};
}

struct Fixture {
  const char* file;
  runs::Harness harness;
  const char* model;
};

class GoldenTest : public mv::testing::TempHomeTest, public ::testing::WithParamInterface<Fixture> {};

TEST_P(GoldenTest, LinesGiveTheStoredEventsUsageAndEnd) {
  const Fixture f = GetParam();
  const fs::path dir = source_dir() / "tests" / "cli" / "fixtures";
  const fs::path project = scratch() / "proj";
  fs::create_directories(project);
  // Antigravity reports a written file only when it is there after the step.
  if (f.harness == runs::Harness::antigravity) write_file(project / "notes.md", "old");

  CliStreamState state;
  state.harness = f.harness;
  state.project_root = project.string();
  runs::AgentConfig config;
  config.harness = f.harness;
  config.model = f.model;
  state.local_model = routes_to_local(f.harness) && !std::string(f.model).empty();

  json::Ordered events = json::Ordered::array();
  json::Ordered usage = json::Ordered::array();
  std::istringstream lines(replace_all(read_file(dir / (std::string(f.file) + ".jsonl")), "/work/proj", project.string()));
  const auto take = [&](const Events& got) {
    for (const auto& e : got) events.push_back(e.to_json());
    for (const auto& u : state.usage) usage.push_back(usage_json(usage_call(u, config, state, PaidKeys{})));
    state.usage.clear();
  };
  for (std::string line; std::getline(lines, line);) take(parse_stream(state, line));
  take(finish_stream(state));
  json::Ordered closing = json::Ordered::array();
  for (const auto& e : closing_events(state, 0)) closing.push_back(e.to_json());

  const json::Ordered got = {{"events", events}, {"usage", usage}, {"turns", state.turns}, {"closing", closing}};
  const std::string text = replace_all(json::write_pretty(got), project.string(), "/work/proj") + "\n";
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
