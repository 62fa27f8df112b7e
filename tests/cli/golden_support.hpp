#pragma once
// The golden form of a tool's output: every line read in turn into events and usage records,
// then the end of the output and the closing events, written as pretty JSON with the project
// folder shown as /work/proj. The recorded fixtures are compared with it, and so is what the
// real tools print when they run against the stand-ins.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/json.hpp"
#include "cli/outcome.hpp"
#include "cli/stream.hpp"

namespace mv::cli::testing {

inline constexpr const char* kFixtureRoot = "/work/proj";

// A fresh, empty project folder whose path is exactly as long as kFixtureRoot ("/tmp/" and five
// letters), removed with the object. Readers cut texts that hold the project's path (a summary of
// 120 characters), so the golden form matches only when the path has the recorded length, not
// the temporary folder's.
class FixtureProject {
 public:
  FixtureProject() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> letter(0, 35);
    const std::string prefix = "/tmp/";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = prefix;
      while (candidate.size() < std::char_traits<char>::length(kFixtureRoot)) candidate += kLetters[letter(pick)];
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        path_ = candidate;
        return;
      }
      if (errno != EEXIST) break;
    }
    throw std::runtime_error("cannot make a project folder under /tmp");
  }
  ~FixtureProject() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  FixtureProject(const FixtureProject&) = delete;
  FixtureProject& operator=(const FixtureProject&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

inline json::Ordered usage_json(const usage::UsageCall& u) {
  return {{"provider", u.provider}, {"model", u.model},   {"input", u.input},
          {"output", u.output},     {"local", u.local},   {"api_equivalent", u.api_equivalent},
          {"cost", json::or_null(u.reported_cost)}};
}

// `output` is the tool's output with its project folder written as /work/proj; the lines are
// read with `project` (an existing folder) as the work folder.
inline std::string golden_text(runs::Harness harness, const std::string& model, const std::string& output,
                               const std::string& project) {
  CliStreamState state;
  state.harness = harness;
  state.project_root = project;
  runs::AgentConfig config;
  config.harness = harness;
  config.model = model;
  state.local_model = routes_to_local(harness) && !model.empty();

  json::Ordered events = json::Ordered::array();
  json::Ordered usage = json::Ordered::array();
  std::istringstream lines(replace_all(output, kFixtureRoot, project));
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
  return replace_all(json::write_pretty(got), project, kFixtureRoot) + "\n";
}

}  // namespace mv::cli::testing
