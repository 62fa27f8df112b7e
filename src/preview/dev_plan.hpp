#pragma once
// The dev-server plan: what "npm run <script>" will run in a project (the script and its
// pre/post hooks as written in package.json, the .npmrc lines that change what runs or where
// packages come from, plain-word warnings) and a hash of the two files it was made from. The
// start refuses unless the hash the user reviewed is still the files' hash.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::preview {

// The sentence for a project without a script to run.
inline constexpr const char* kNoDevScript = "This project's package.json has no \"dev\" or \"start\" script.";

// What RUN DEV SERVER would run, shown to the user before it runs: the script, its command
// and lines, the .npmrc settings and warnings, and the hash dev_start checks against.
struct DevPlan {
  std::string script;
  std::string command;
  std::vector<std::string> lines;
  std::vector<std::string> npmrc;
  std::vector<std::string> warnings;
  std::string hash;  // SHA-256 of package.json, a zero byte, .npmrc (raw bytes)

  // {script, command, lines, npmrc, warnings, hash}.
  json::Ordered to_json() const;
};

// "dev" when scripts.dev is a non-blank string, else "start" likewise, else nothing.
std::optional<std::string> read_package_scripts(const std::filesystem::path& folder);

// The .npmrc lines a user must see, in file order. Secret keys ("auth", "token", "password")
// show as "{key} = (hidden)"; the user information of an address on a shown line becomes
// "(hidden)@".
std::vector<std::string> scan_npmrc(const std::string& bytes);

// The plan, or kNoDevScript when package.json is missing, unreadable as JSON or has no script;
// a package.json or .npmrc that is not a regular file or is over 1 MiB fails with the reader's
// sentence.
Result<DevPlan> dev_plan_for(const std::filesystem::path& folder);

}  // namespace mv::preview
