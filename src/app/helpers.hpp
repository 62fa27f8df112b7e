#pragma once
// Small helpers shared by many subsystems.

#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace mv::app {

// Trims White_Space, resolves the path to the canonical path of an existing directory.
// "Project folder {path} is not usable: {error}" / "Project path {path} is not a directory."
Result<std::string> canonical_project_path(const std::string& path);

// The first max characters (Unicode scalar values) of text; never splits a character.
std::string truncate_chars(const std::string& text, std::size_t max);

}  // namespace mv::app
