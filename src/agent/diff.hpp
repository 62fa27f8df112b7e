#pragma once
// One unified-diff hunk around the changed region of two texts, for approval previews.

#include <optional>
#include <string>
#include <string_view>

namespace mv::agent {

// old absent: a new file. "(no changes)" when the texts are equal; cut to 6000 characters with
// "\n… preview truncated".
std::string line_diff(std::string_view path, std::optional<std::string_view> old_text, std::string_view new_text);

}  // namespace mv::agent
