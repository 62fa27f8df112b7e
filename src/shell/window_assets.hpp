#pragma once
// Answers of the native window's asset origin (mv://asset/<absolute path, percent-encoded>):
// files below the data folder's "images" folder, and nothing else. Kept apart from the GTK code
// so the rules can be checked without a display.

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/front_end.hpp"

namespace mv::shell {

// The origin of the window's own pages.
inline constexpr const char* kWindowAppOrigin = "mv://app";

// The answer to a request whose URL path (still percent-encoded, as the request carried it) is
// `encoded_path`. The path is decoded once; a file outside `images_root` answers 403, a
// missing one 404, both with a short text body and never with the file's bytes.
FileAnswer window_asset_answer(const std::filesystem::path& images_root, std::string_view encoded_path,
                               const std::string& csp);

}  // namespace mv::shell
