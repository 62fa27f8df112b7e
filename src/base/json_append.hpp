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

// A value that stands for a compact JSON text written by these writers (as write() would write
// its tree): write() and append() put the text out as it stands, so a large answer reaches its
// transport without a tree being built and freed. It is held as a binary value of its own
// subtype; anything that walks the tree sees that binary, not the members, so only values that
// go straight to a writer (command answers) are made this way. The text must be valid compact
// JSON in UTF-8: nothing checks it again.
Ordered written(std::string_view text);

}  // namespace mv::json
