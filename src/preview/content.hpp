#pragma once
// What the static preview server sends besides files: the content type of a file name, and the
// page shown for a served root that has no index.html.

#include <filesystem>
#include <string>
#include <string_view>

namespace mv::preview {

// The content type by the file name's extension (ASCII case ignored); "application/octet-stream"
// for names without a known one.
std::string_view content_type_for(std::string_view file_name);

// The listing page of a folder: its visible entries (no name starting with "."), sorted by name
// as bytes, folders (real ones, not links) with a trailing "/". Every link target begins with
// "./", so a name such as "javascript:alert(1)" or "//host" stays a relative link. Never fails:
// an unreadable folder gives the page with an empty list.
std::string directory_listing(const std::filesystem::path& folder);

}  // namespace mv::preview
