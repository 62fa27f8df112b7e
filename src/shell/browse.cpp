/*
 * Lists one folder at or below the home folder for the page's picker. browse resolves the home
 * folder and the asked path, steps from a file to its folder, then filters, caps and sorts the
 * entries; to_json writes the result for the page. Containment is tested on resolved paths, for
 * the folder and again for each entry.
 */
#include "shell/browse.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"

namespace mv::shell {

namespace fs = std::filesystem;

json::Ordered BrowseListing::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["path"] = path;
  // The key is written even at the home folder, as null.
  out["parent"] = parent ? json::Ordered(*parent) : json::Ordered(nullptr);
  out["home"] = home;
  json::Ordered list = json::Ordered::array();
  for (const auto& e : entries) {
    json::Ordered item = json::Ordered::object();
    item["name"] = e.name;
    item["path"] = e.path;
    item["directory"] = e.directory;
    list.push_back(std::move(item));
  }
  out["entries"] = std::move(list);
  out["truncated"] = truncated;
  return out;
}

Result<BrowseListing> browse(const fs::path& home, const std::optional<std::string>& path, bool directories_only) {
  std::error_code ec;
  // Later checks compare against this resolved form; a home reached through a link would not match
  // its own resolved entries.
  const fs::path root = fs::canonical(home, ec);
  if (ec || !fs::is_directory(root, ec)) return fail("Your home folder " + home.string() + " cannot be opened.");

  std::string asked = path.value_or("");
  if (asked.find('\0') != std::string::npos) return fail("That path is not valid.");
  // "~/docs" becomes "docs", which is then taken from the home folder. "~name" is not expanded and
  // is an ordinary name.
  if (asked == "~") asked.clear();
  else if (asked.starts_with("~/")) asked = asked.substr(2);
  const fs::path requested = asked.empty() ? root : fs::path(asked);

  auto resolved = files::resolve_within(root, requested);
  if (!resolved) return fail("Only folders inside your home folder " + root.string() + " can be browsed.");
  fs::path dir = *resolved;
  if (!fs::exists(dir, ec)) return fail("The folder " + dir.string() + " does not exist.");
  if (!fs::is_directory(dir, ec)) dir = dir.parent_path();
  // resolve_within followed every link; the folder is canonical and inside the home folder.

  BrowseListing out;
  out.path = dir.string();
  out.home = root.string();
  if (dir != root) out.parent = dir.parent_path().string();

  // With this option a folder that may not be read gives an empty listing instead of an error.
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail("The folder " + dir.string() + " cannot be read: " + ec.message() + ".");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code e2;
    const fs::path target = fs::canonical(entry, e2);
    if (e2 || !files::is_within(root, target)) continue;  // dangling, or a link out of home
    const bool is_dir = fs::is_directory(target, e2);
    if (!is_dir && directories_only) continue;
    if (!is_dir && !fs::is_regular_file(target, e2)) continue;
    // Tested after the filters, so exactly 5000 usable entries leave truncated false and the next
    // one sets it. Sorting comes later, so the file system's order decides which are kept.
    if (out.entries.size() >= kMaxBrowseEntries) {
      out.truncated = true;
      break;
    }
    out.entries.push_back({entry.filename().string(), target.string(), is_dir});
  }
  std::sort(out.entries.begin(), out.entries.end(), [](const BrowseEntry& a, const BrowseEntry& b) {
    if (a.directory != b.directory) return a.directory;
    const std::string fa = text::ascii_lower(a.name), fb = text::ascii_lower(b.name);
    // Names that differ only in case are ordered by their bytes, "Docs" before "docs", so the
    // order does not vary between listings.
    return fa != fb ? fa < fb : a.name < b.name;
  });
  return out;
}

}  // namespace mv::shell
