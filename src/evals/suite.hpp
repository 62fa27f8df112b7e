#pragma once
// Eval suites: named, versioned lists of small coding tasks. Every suite, the built-in "core",
// the user's "my-tasks.json", a file the user points at and a mined task, enters through
// parse_suite and its validation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::evals {

// One task of a suite: its objective, files and check.
struct Task {
  std::string id;
  std::string title;
  std::string objective;
  std::map<std::string, std::string> files;  // ordered byte-wise by name
  std::string check;
  std::uint32_t max_steps = 20;
  std::uint64_t timeout_secs = 600;
  std::vector<std::string> protected_files;  // "protected" in the file

  json::Ordered to_json() const;  // all eight keys, in the file's order
};

// A suite of tasks as read from its file.
struct Suite {
  std::string name;
  std::uint32_t version = 0;
  std::vector<Task> tasks;
  json::Ordered to_json() const;
};

// A task as the suite list names it.
struct SuiteTaskRef {
  std::string id;
  std::string title;
};

// A suite as the page lists it; `error` says why a suite file could not be read.
struct SuiteSummary {
  std::string name;
  std::uint32_t version = 0;
  std::string source;  // "core", or the path the suite was read from
  std::vector<SuiteTaskRef> tasks;
  std::optional<std::string> error;
  json::Ordered to_json() const;
};

// The value between double quotes, with \" \\ \n \r \t \0 and \u{hex} for other control
// characters: how ids, names and paths appear in the suite messages.
std::string quote_value(std::string_view text);

// Parses and validates one suite text; the message of the first fault otherwise.
Result<Suite> parse_suite(std::string_view text);
// Reads a suite file (the path trimmed); "Could not read {path}: {reason}" when it cannot be read.
Result<Suite> read_suite_file(const std::string& path);
// The built-in suite "core".
Suite core_suite();
std::string_view core_suite_text();
// <data folder>/evals/my-tasks.json (not created here).
std::filesystem::path my_tasks_path(const std::filesystem::path& data_dir);
SuiteSummary suite_summary(const Suite& suite, const std::string& source);

// The command eval_suites: core, the user's file when it exists, and the given path.
Result<std::vector<SuiteSummary>> list_suites(const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& path);

}  // namespace mv::evals
