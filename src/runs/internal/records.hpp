#pragma once
// The stored form's cut of long call arguments, shared by the record writers and the store.

#include <cstddef>

#include "base/json.hpp"

namespace mv::runs {

// The longest string kept in stored tool arguments, in characters.
inline constexpr std::size_t kStoredArgChars = 4096;

// Cuts every string inside v (at any depth, object keys left alone) that is longer than 4096
// characters to its first 4096 followed by "…[truncated]".
void cap_json_strings(json::Value& v);

}  // namespace mv::runs
