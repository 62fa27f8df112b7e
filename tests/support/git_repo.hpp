#pragma once
// Real git repositories for tests: made and changed with the real git program, with a fixed
// author and no system configuration, whatever GIT_* variables the test itself sets.

#include <filesystem>
#include <string>
#include <vector>

namespace mv::testing {

namespace fs = std::filesystem;

// Runs git in `dir`; a failure fails the test. Returns standard output, trimmed at its end.
std::string git(const fs::path& dir, const std::vector<std::string>& args);
// Runs git in `dir` and returns whether it succeeded (output discarded).
bool git_ok(const fs::path& dir, const std::vector<std::string>& args);

// A new repository at `dir` on branch main with one commit holding README.md (and any
// further files given as path/content pairs).
void make_repo(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files = {});
// A bare repository at `bare` made origin of `repo`, with main pushed to it.
void add_bare_origin(const fs::path& repo, const fs::path& bare);
// Writes a file and commits it with `message`.
void commit_file(const fs::path& repo, const std::string& rel, const std::string& content,
                 const std::string& message = "change");

}  // namespace mv::testing
