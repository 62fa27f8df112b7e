#pragma once
// Small text helpers of the bridge.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace mv::shell {

// The one Base64 writer (base/text), named here for the bridge's callers.
using text::base64_encode;

// 32 random bytes from the system's generator, as 64 lowercase hex digits.
std::string random_token();

// Compares two texts in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

// The local file paths of a text/uri-list (one URI a line, "#" lines are comments): file: URIs
// with no host or "localhost", percent-decoded. Other URIs are left out.
std::vector<std::string> paths_from_uri_list(std::string_view list);

}  // namespace mv::shell
