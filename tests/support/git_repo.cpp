/*
 * Runs the real git program for tests through one command builder, so that each call gets the same
 * identity and environment. git reports failures to GoogleTest and returns the output, while
 * git_ok only answers yes or no. The repository helpers are sequences of git calls and file
 * writes, and add_bare_origin needs a repository that already has a commit on main.
 */
#include "support/git_repo.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/temp_home.hpp"

namespace mv::testing {

namespace {

// The -c settings must stand before the subcommand, so the caller's arguments are appended last.
// Inherited variables such as GIT_DIR are removed because they would point git at another
// repository than dir.
process::Command git_command(const fs::path& dir, const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "init.defaultBranch=main",
              "-c", "commit.gpgsign=false"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = dir;
  cmd.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
  cmd.unset_env = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
                   "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"};
  return cmd;
}

}  // namespace

// Two failures are told apart: git could not be run, which returns an empty string, and git exited
// with an error, which still returns its output. Both are non-fatal, so the caller carries on.
std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = process::run(git_command(dir, args));
  if (!r.ok()) {
    ADD_FAILURE() << r.error();
    return {};
  }
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  EXPECT_TRUE(r->status.success()) << "git" << joined << " in " << dir << ": " << r->err;
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = process::run(git_command(dir, args));
  return r.ok() && r->status.success();
}

void make_repo(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  write_file(dir / "README.md", "hello\n");
  // Written after README.md, so an entry with that name replaces the default text.
  for (const auto& [rel, content] : files) write_file(dir / rel, content);
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "first"});
}

void add_bare_origin(const fs::path& repo, const fs::path& bare) {
  fs::create_directories(bare);
  git(bare, {"init", "-q", "--bare", "-b", "main"});
  git(repo, {"remote", "add", "origin", bare.string()});
  git(repo, {"push", "-q", "origin", "main"});
}

void commit_file(const fs::path& repo, const std::string& rel, const std::string& content, const std::string& message) {
  write_file(repo / rel, content);
  // The "--" keeps a file name that begins with a dash from being read as an option.
  git(repo, {"add", "--", rel});
  // Git refuses a commit without changes, so writing the content already committed fails the test
  // here.
  git(repo, {"commit", "-q", "-m", message});
}

}  // namespace mv::testing
