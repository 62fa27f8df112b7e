#pragma once
// The agent's search tool: every line of the project's text files that matches a regular
// expression (RE2, linear time), as "file:line:text".

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::agent {

// The search tool's answer: lines matching `pattern` (a regular expression) below root/path.
// Fails with "Invalid regex: ..." or a path outside the project; the text is for the model.
Result<std::string> search_tool(const std::filesystem::path& root, std::string_view pattern, std::string_view path);

}  // namespace mv::agent
