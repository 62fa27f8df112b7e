#pragma once
// Saving a text where the user chose, and showing a file in the desktop's file manager.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::platform {

// Writes `text` as the whole content of the file at `path` (created, or its content replaced
// all at once), and returns the path written. The path comes from a picker of the page: it must
// be absolute, hold no NUL, and lie inside `home` by whole components once links are followed.
// Every failure reads "Could not save {path}: {reason}".
Result<std::string> save_text(const std::filesystem::path& home, std::string_view path, std::string_view text);

// Shows the file or folder in the desktop's file manager, selected in its folder (the file
// manager's D-Bus interface, else xdg-open on the folder); the file itself is never opened.
// A relative path is taken from the working folder. Fails when the path does not exist.
Status reveal(std::string_view path);

}  // namespace mv::platform
