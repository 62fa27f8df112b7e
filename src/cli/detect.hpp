#pragma once
// Which agent command-line tools are installed, and where: each tool is looked for on the
// extended search path and in the places its installer puts it. Nothing is cached; a tool
// installed or removed while the program runs shows on the next call.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/harness.hpp"

namespace mv::cli {

// One entry of the harness list.
struct HarnessInfo {
  Harness harness = Harness::wren;
  bool installed = false;           // always true for the built-in agent
  std::optional<std::string> path;  // the executable as found; nothing for the built-in agent

  json::Ordered to_json() const;  // {"harness", "name", "installed", "path"}
  bool operator==(const HarnessInfo&) const = default;
};

// The places a tool's installer puts it, in the order they are tried. The rows under the home
// folder are left out when `home` is unset or empty.
std::vector<std::string> install_locations(Harness h, const std::optional<std::string>& home);

// The first install location (under $HOME) that holds an executable file, as listed.
std::optional<std::filesystem::path> harness_candidates(Harness h);

// The tool to start: grok's install locations come before the search path, every other tool's
// after it. Nothing for the built-in agent or a tool that is not there.
std::optional<std::filesystem::path> find_harness(Harness h);

// The eight harnesses in index order.
std::vector<HarnessInfo> harness_list();

}  // namespace mv::cli
