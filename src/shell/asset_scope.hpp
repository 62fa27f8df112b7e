#pragma once
// The asset scope: the front end may load files below the data folder's "images" folder, and
// no other file. Paths are checked by whole components after canonicalisation, so neither
// "..", nor a link that leads out, nor a sibling folder whose name merely begins the same way
// reaches anything outside.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::shell {

// The canonical path of `requested` when it lies strictly inside `root` (an absolute path, or
// one relative to root). Fails with "That file is outside the allowed folder."
// (ErrorCode::outside) or "That file does not exist." (ErrorCode::not_found).
Result<std::filesystem::path> scoped_path(const std::filesystem::path& root, std::string_view requested);

// A file of the asset scope and the type its name gives.
struct ScopedFile {
  std::string bytes;
  std::string mime;
};

// Reads a regular file inside the scope. The file is opened without following a link and
// checked again once open, so a folder swapped for a link between check and open is refused.
// Anything but a regular file (a folder, a FIFO, a device) is "That file does not exist.", and
// is refused without waiting on it.
Result<ScopedFile> read_scoped_file(const std::filesystem::path& root, std::string_view requested);

}  // namespace mv::shell
