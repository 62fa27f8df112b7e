#pragma once
// Page discovery: which HTML page of a folder a preview shows, and the folder's signature (a
// short text that changes whenever a file below it is added, removed, resized or touched).
// Blocking file-system work; nothing here reports an error (what cannot be read only removes
// candidates).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::preview {

// SipHash-1-3 with both keys zero, fed piece by piece.
class SipHash13 {
 public:
  void write(const void* data, std::size_t n);
  void write_u8(std::uint8_t v) { write(&v, 1); }
  void write_u64(std::uint64_t v);
  std::uint64_t finish() const;

 private:
  // The hash's state; one writer at a time.
  void compress(std::uint64_t m);
  std::uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
                v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

// The first page of five levels, breadth first: a folder's own index.html first; an index page
// (any ASCII case) of a shallower level beats everything deeper; a non-index page only when no
// level has an index page. Links, hidden folders and dependency folders are never entered.
std::optional<std::string> walk_html_pages(const std::filesystem::path& folder);

// The page nearest to a run's changes (newest change first, at most 50), else the folder's own
// index.html, else its first top-level page by name, else walk_html_pages of the folder.
std::optional<std::string> find_pages(const std::filesystem::path& folder, const std::vector<std::string>& changed);

// "{hash:016x}-{count}" over up to 5000 files (path, size, modification time), skipping .git,
// .next, target, __pycache__ and node_modules.
std::string folder_signature(const std::filesystem::path& folder);

// What a project folder offers to preview: its entry page, its dev script and its signature.
struct FoundPages {
  std::optional<std::string> entry;
  std::optional<std::string> dev_script;
  std::string signature;
};

// The entry (find_pages with the changed files when there are any, else walk_html_pages), the
// dev script and the signature.
FoundPages find_pages_blocking(const std::filesystem::path& folder,
                               const std::optional<std::vector<std::string>>& changed);

}  // namespace mv::preview
