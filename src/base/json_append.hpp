#pragma once
// Compact JSON text appended piece by piece, exactly as json::write writes it: for writers that
// put a record out member by member without building its tree first.

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace mv::json {

// One string in quotes (bytes that are not UTF-8 written as U+FFFD).
void append_string(std::string& out, std::string_view s);
// One value.
void append(std::string& out, const Value& v);

}  // namespace mv::json
