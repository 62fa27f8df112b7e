#pragma once
// The in-page folder and file picker's listing, for windows without native dialogs (browser
// mode). Only the user's home folder can be listed: the asked path is canonicalised and checked
// by whole components, and no entry is offered whose link leads out of the home folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::shell {

// One entry of a listing.
struct BrowseEntry {
  std::string name;
  std::string path;  // canonical absolute path (a link's target)
  bool directory = false;
};

// A folder's listing, as the page's picker reads it.
struct BrowseListing {
  std::string path;                   // the listed folder, canonical
  std::optional<std::string> parent;  // null at the home folder
  std::string home;
  std::vector<BrowseEntry> entries;  // folders first, then files; by name, ignoring case
  bool truncated = false;            // more entries than kMaxBrowseEntries

  // {"path", "parent", "home", "entries": [{"name", "path", "directory"}], "truncated"}
  json::Ordered to_json() const;
};

// A listing holds at most this many entries; the rest are left out (`truncated`).
inline constexpr std::size_t kMaxBrowseEntries = 5000;

// Lists `path` (default: the home folder; relative paths start at the home folder). With
// `directories_only` files are left out. A path naming a file lists the folder holding it.
Result<BrowseListing> browse(const std::filesystem::path& home, const std::optional<std::string>& path,
                             bool directories_only);

}  // namespace mv::shell
