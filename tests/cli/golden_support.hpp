#pragma once
// The golden form of a tool's output: every line read in turn into events and usage records,
// then the end of the output and the closing events, written as pretty JSON with the project
// folder shown as /work/proj. The recorded fixtures are compared with it, and so is what the
// real tools print when they run against the stand-ins.

#include <sstream>
#include <string>

#include "base/json.hpp"
#include "cli/outcome.hpp"
#include "cli/stream.hpp"

namespace mv::cli::testing {

inline constexpr const char* kFixtureRoot = "/work/proj";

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
