// The lines between the back end's modules, read from the sources themselves: which module's
// headers each module includes. docs/ARCHITECTURE.md ("The map") says why each line is there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

// module -> (module it includes -> one file that does it)
using Uses = std::map<std::string, std::map<std::string, std::string>>;

Uses read_uses() {
  const fs::path src = mv::testing::source_dir() / "src";
  std::set<std::string> modules;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.is_directory()) modules.insert(entry.path().filename().string());
  }
  const std::regex include(R"(^\s*#\s*include\s+"([a-z_]+)/)");
  Uses uses;
  for (const auto& module : modules) {
    for (const auto& entry : fs::recursive_directory_iterator(src / module)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      std::ifstream in(entry.path());
      std::string line;
      std::smatch m;
      while (std::getline(in, line)) {
        if (!std::regex_search(line, m, include)) continue;
        const std::string used = m[1].str();
        if (used == module || !modules.contains(used)) continue;
        uses[module].emplace(used, fs::relative(entry.path(), src).string());
      }
    }
  }
  return uses;
}

struct Rule {
  std::string what;                   // the rule, as a sentence
  std::set<std::string> modules;      // the modules it binds (empty: every module not excepted)
  std::set<std::string> except;       // modules it does not bind
  std::set<std::string> may_use;      // when set: the only modules they may include
  std::set<std::string> must_not_use; // modules they may not include
};

TEST(ModuleRules, EachModuleIncludesOnlyWhatItsLayerMayUse) {
  const Uses uses = read_uses();
  ASSERT_FALSE(uses.empty());
  const std::vector<Rule> rules{
      {"base uses nothing of ours", {"base"}, {}, {"-"}, {}},
      {"the stored front end stands on base alone", {"webassets"}, {}, {"base"}, {}},
      {"app knows no feature", {"app"}, {}, {"base"}, {}},
      {"the run model knows no harness and no feature that uses it", {"runs"}, {}, {"app", "base"}, {}},
      {"git knows no agent", {"ship", "threads"}, {}, {}, {"agent", "cli", "flows", "evals", "arena_agents", "lab", "remote"}},
      {"no feature knows the window", {}, {"startup"}, {}, {"shell"}},
      {"nothing but the program itself knows start-up", {}, {"startup"}, {}, {"startup"}},
  };
  for (const auto& rule : rules) {
    for (const auto& [module, used] : uses) {
      const bool bound = rule.modules.empty() ? !rule.except.contains(module)
                                              : rule.modules.contains(module);
      if (!bound) continue;
      for (const auto& [target, file] : used) {
        const bool allowed = rule.may_use.empty() ? !rule.must_not_use.contains(target)
                                                  : rule.may_use.contains(target);
        EXPECT_TRUE(allowed) << rule.what << ": " << file << " includes a header of " << target;
      }
    }
  }
}

// The map's module table (docs/ARCHITECTURE.md) is where a newcomer starts: every folder of src/
// has exactly one row there, and no row names a folder that is gone.
TEST(ModuleRules, TheMapListsEveryModuleOnce) {
  const fs::path root = mv::testing::source_dir();
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(root / "src")) {
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  }
  ASSERT_FALSE(folders.empty());

  std::ifstream in(root / "docs" / "ARCHITECTURE.md");
  ASSERT_TRUE(in) << "docs/ARCHITECTURE.md is missing";
  const std::regex row(R"(^\|\s*`src/([a-z_]+)/`)");
  std::map<std::string, int> rows;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, row)) ++rows[m[1].str()];
  }
  for (const auto& folder : folders) {
    const auto it = rows.find(folder);
    EXPECT_TRUE(it != rows.end()) << "src/" << folder << "/ has no row in the map's module table";
    if (it != rows.end()) {
      EXPECT_EQ(it->second, 1) << "src/" << folder << "/ has " << it->second << " rows in the map";
    }
  }
  for (const auto& [listed, count] : rows) {
    EXPECT_TRUE(folders.contains(listed)) << "the map lists src/" << listed << "/, which does not exist";
  }
}

}  // namespace
