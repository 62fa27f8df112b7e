#pragma once
// Replacing regular-expression matches (RE2) by a text computed per match.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace mv::text {

// The groups of one match, group 0 first; a group that took no part is nullopt.
using MatchGroups = std::vector<std::optional<std::string_view>>;

// Replaces every match of `re`, left to right, with what `f` makes of its groups. An empty
// match moves on by one byte, copying it.
std::string regex_replace(std::string_view text, const re2::RE2& re,
                          const std::function<std::string(const MatchGroups&)>& f);

}  // namespace mv::text
