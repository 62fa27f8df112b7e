#pragma once
// Small helpers shared by many subsystems.

#include <string>

#include "base/result.hpp"

namespace mv::app {

// A folder path resolved by the system: the canonical path (links followed), or why not.
struct RealDirectory {
  std::string path;  // canonical; empty when error is set
  int error = 0;     // errno of the resolution (EINVAL for a NUL byte), or 0
  bool is_directory = false;
};

// Resolves path as it stands (no trimming) and looks whether it is a directory. Every caller
// that accepts a project folder goes through here and words its own sentence.
RealDirectory real_directory(const std::string& path);

// Trims White_Space, resolves the path to the canonical path of an existing directory.
// "Project folder {path} is not usable: {error}" / "Project path {path} is not a directory."
Result<std::string> canonical_project_path(const std::string& path);

}  // namespace mv::app
