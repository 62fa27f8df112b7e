/*
 * Builds one sorted table from the generated entries and answers every lookup from it. A request
 * path goes through resolve() to an Asset; its bytes are then used compressed as they are, as
 * plain text from decompress(), or as a place in a sealed memory file from file_place(). The
 * table, the plain bytes and the memory file are each made on first use and kept in function-local
 * statics, so no set-up call is needed.
 */
#include "webassets/assets.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <brotli/decode.h>

#include "base/files.hpp"
#include "webassets/internal/table.hpp"

namespace mv::webassets {

namespace {

// A stored file's decompressed bytes, made on first use and kept for the program's life: the
// window's WebKit and browsers without Brotli ask for the same files again and again.
struct Plain {
  std::once_flag once;
  std::string bytes;
  bool ok = false;
};

// The assets, an index into them, and one Plain per asset at the same position. by_path points
// into assets, so that vector must not grow or be reordered once the index is built.
struct Table {
  std::vector<Asset> assets;
  std::unordered_map<std::string_view, const Asset*> by_path;
  std::unique_ptr<Plain[]> plain;
};

const Table& table() {
  static const Table t = [] {
    Table out;
    out.assets.reserve(generated::kEntryCount);
    for (std::size_t i = 0; i < generated::kEntryCount; ++i) {
      const auto& e = generated::kEntries[i];
      out.assets.push_back(Asset{e.path, e.mime, e.etag, std::span<const std::uint8_t>(e.brotli, e.brotli_size), e.size,
                                 std::span<const std::uint8_t>(e.gzip, e.gzip_size)});
    }
    // Sorting comes before the index: by_path stores element addresses, and a later sort would
    // leave them pointing at the wrong files.
    std::sort(out.assets.begin(), out.assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    for (const auto& a : out.assets) out.by_path.emplace(a.path, &a);
    // A plain array, because a once_flag can be neither copied nor moved.
    out.plain = std::make_unique<Plain[]>(out.assets.size());
    return out;
  }();
  return t;
}

}  // namespace

std::span<const Asset> all() { return table().assets; }

const Asset* find(std::string_view path) {
  const auto& t = table();
  auto it = t.by_path.find(path);
  return it == t.by_path.end() ? nullptr : it->second;
}

namespace {

// Takes the lookup as a parameter so that both tables follow the same rules. For "/docs/" the
// tries are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
template <class Find>
const Asset* resolve_by(Find&& lookup, std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string full = "/" + path;
  if (const Asset* a = lookup(full)) return a;
  if (const Asset* a = lookup(full + ".html")) return a;
  if (const Asset* a = lookup(full + "/index.html")) return a;
  return lookup("/index.html");
}

}  // namespace

const Asset* resolve(std::string_view request_path) {
  return resolve_by([](std::string_view p) { return find(p); }, request_path);
}

const Asset* resolve_in(std::span<const Asset> sorted, std::string_view request_path) {
  return resolve_by(
      [sorted](std::string_view p) -> const Asset* {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), p,
                                   [](const Asset& a, std::string_view key) { return a.path < key; });
        return it != sorted.end() && it->path == p ? &*it : nullptr;
      },
      request_path);
}

namespace {

bool inflate(const Asset& asset, std::string& out) {
  out.assign(asset.size, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written. A stream longer than
  // asset.size fails in the decoder, a shorter one fails the comparison below.
  std::size_t out_size = asset.size;
  const auto r = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size,
                                         reinterpret_cast<std::uint8_t*>(out.data()));
  return r == BROTLI_DECODER_RESULT_SUCCESS && out_size == asset.size;
}

// Files of another table (tests build their own) are kept by the address of their bytes.
Plain& plain_of(const Asset& asset) {
  const Table& t = table();
  // An element of the program's table is told by its address, and its index picks its Plain. A
  // copy of such an Asset lies outside this range and gets an entry in the map instead.
  if (!t.assets.empty() && &asset >= t.assets.data() && &asset < t.assets.data() + t.assets.size())
    return t.plain[static_cast<std::size_t>(&asset - t.assets.data())];
  static std::mutex m;
  static std::unordered_map<const std::uint8_t*, std::unique_ptr<Plain>> others;
  // Held only for the lookup: the unique_ptr keeps each Plain in place when the map rehashes, so
  // the reference stays good after unlocking.
  std::lock_guard lk(m);
  auto& slot = others[asset.brotli.data()];
  if (!slot) slot = std::make_unique<Plain>();
  return *slot;
}

}  // namespace

Result<std::string_view> decompress(const Asset& asset) {
  Plain& p = plain_of(asset);
  // A failure is kept as well: later calls return the same error without trying again.
  std::call_once(p.once, [&] {
    p.ok = inflate(asset, p.bytes);
    if (!p.ok) p.bytes.clear();
  });
  if (!p.ok) return fail(ErrorCode::io, "The stored file " + std::string(asset.path) + " could not be decompressed.");
  return std::string_view(p.bytes);
}

namespace {

struct FileCopies {
  int fd = -1;
  // By the stored bytes' address: their offset in the file and their size.
  std::unordered_map<const std::uint8_t*, std::pair<std::uint64_t, std::size_t>> offsets;
};

FileCopies make_file_copies() {
  FileCopies out;
  const int fd = ::memfd_create("morrowvane-front-end", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return out;
  std::uint64_t at = 0;
  bool ok = true;
  for (const Asset& a : table().assets) {
    for (const auto& copy : {a.brotli, a.gzip}) {
      if (copy.size() < kFileCopyMin || out.offsets.contains(copy.data())) continue;
      ok = files::write_all_fd(fd, {reinterpret_cast<const char*>(copy.data()), copy.size()}) == 0;
      if (!ok) break;
      // Copies lie back to back: of two with 70000 and 80000 bytes, the first is at 0 and the
      // second at 70000.
      out.offsets.emplace(copy.data(), std::pair{at, copy.size()});
      at += copy.size();
    }
    if (!ok) break;
  }
  // Sealed, so what a socket is still sending from the file's pages can never change under it.
  if (ok) ok = ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  // One failed write or seal gives up the whole file, and so does a table with no copy large
  // enough; fd then stays -1.
  if (!ok || out.offsets.empty()) {
    ::close(fd);
    out.offsets.clear();
    return out;
  }
  out.fd = fd;
  return out;
}

}  // namespace

std::optional<FilePlace> file_place(std::span<const std::uint8_t> stored) {
  // Checked first, so asking about a small copy does not create the file.
  if (stored.size() < kFileCopyMin) return std::nullopt;
  static const FileCopies copies = make_file_copies();
  if (copies.fd < 0) return std::nullopt;
  auto it = copies.offsets.find(stored.data());
  // The size must match too: a shorter span starting at a known address is not the stored copy.
  if (it == copies.offsets.end() || it->second.second != stored.size()) return std::nullopt;
  return FilePlace{copies.fd, it->second.first};
}

bool front_end_built() { return generated::kFrontEndBuilt; }

std::vector<std::string> inline_script_hashes() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < generated::kInlineScriptHashCount; ++i)
    out.emplace_back(generated::kInlineScriptHashes[i]);
  return out;
}

bool is_hashed_build_file(std::string_view path) {
  if (path.starts_with("/_app/immutable/")) return true;
  if (!path.starts_with("/assets/")) return false;
  // "/assets/index-DVwUaWPx.js" gives the stem "index-DVwUaWPx" and the hash "DVwUaWPx", eight
  // characters, which passes. "/assets/app.min.js" gives "min", which is too short.
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view stem = name.substr(0, dot);
  const auto sep = stem.find_last_of("-.");
  if (sep == std::string_view::npos) return false;
  const std::string_view hash = stem.substr(sep + 1);
  if (hash.size() < 8) return false;
  for (char c : hash)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace mv::webassets
