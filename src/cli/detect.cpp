/*
 * Finds the executable of each agent tool by combining a search-path lookup with a table of fixed
 * locations. harness_list asks find_harness about each external tool; find_harness tries the
 * lookup and harness_candidates in an order that depends on the tool, and harness_candidates
 * checks the rows of install_locations against the current HOME. install_locations itself reads no
 * environment, so its answer follows from its arguments alone.
 */
#include "cli/detect.hpp"

#include <cstdlib>

#include "base/process.hpp"

namespace mv::cli {

json::Ordered HarnessInfo::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["harness"] = runs::harness_id(harness);
  o["name"] = display_name(harness);
  o["installed"] = installed;
  o["path"] = path ? json::Ordered(*path) : json::Ordered(nullptr);
  return o;
}

std::vector<std::string> install_locations(Harness h, const std::optional<std::string>& home) {
  struct Row {
    bool under_home;
    const char* rest;
  };
  std::vector<Row> rows;
  switch (h) {
    case Harness::wren: break;
    case Harness::claude: rows = {{true, "/.claude/local/claude"}, {true, "/.local/bin/claude"}}; break;
    case Harness::codex: rows = {{true, "/.npm-global/bin/codex"}, {false, "/usr/local/bin/codex"}}; break;
    case Harness::gemini: rows = {{true, "/.npm-global/bin/gemini"}, {false, "/usr/local/bin/gemini"}}; break;
    case Harness::cursor: rows = {{true, "/.local/bin/cursor-agent"}, {true, "/.cursor/bin/cursor-agent"}}; break;
    case Harness::opencode:
      rows = {
          {true, "/.opencode/bin/opencode"}, {true, "/.npm-global/bin/opencode"}, {false, "/usr/local/bin/opencode"}};
      break;
    case Harness::grok:
      rows = {{true, "/.grok/bin/grok"}, {true, "/.local/bin/grok"}, {false, "/usr/local/bin/grok"}};
      break;
    case Harness::antigravity: rows = {{true, "/.local/bin/agy"}, {false, "/usr/local/bin/agy"}}; break;
  }
  // With an empty home, "/.local/bin/claude" would become a path at the root of the file system,
  // so those rows are skipped.
  const bool have_home = home && !home->empty();
  std::vector<std::string> out;
  for (const Row& r : rows) {
    if (!r.under_home) out.emplace_back(r.rest);
    else if (have_home) out.push_back(*home + r.rest);
  }
  return out;
}

namespace {

std::optional<std::string> home_folder() {
  const char* h = std::getenv("HOME");
  if (!h) return std::nullopt;
  return std::string(h);
}

}  // namespace

std::optional<std::filesystem::path> harness_candidates(Harness h) {
  // The lookup serves only as a check here; the location is returned as listed.
  for (const std::string& loc : install_locations(h, home_folder()))
    if (process::find_on_path(loc)) return std::filesystem::path(loc);
  return std::nullopt;
}

std::optional<std::filesystem::path> find_harness(Harness h) {
  // The built-in agent's executable name is "", so it must not reach the lookup.
  if (h == Harness::wren) return std::nullopt;
  if (h == Harness::grok) {
    // An installed grok wins over another program of that name on the search path.
    if (auto p = harness_candidates(h)) return p;
    return process::find_on_path(executable_name(h));
  }
  if (auto p = process::find_on_path(executable_name(h))) return p;
  return harness_candidates(h);
}

std::vector<HarnessInfo> harness_list() {
  std::vector<HarnessInfo> out{{Harness::wren, true, std::nullopt}};
  // Keep this in index order; a new harness needs an entry here and a case in install_locations.
  for (Harness h : {Harness::claude, Harness::codex, Harness::gemini, Harness::cursor, Harness::opencode, Harness::grok,
                    Harness::antigravity}) {
    auto p = find_harness(h);
    out.push_back({h, p.has_value(), p ? std::optional<std::string>(p->string()) : std::nullopt});
  }
  return out;
}

}  // namespace mv::cli
