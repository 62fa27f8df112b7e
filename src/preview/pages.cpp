/*
 * Finds the HTML page to preview in a folder and condenses the folder's files into a short
 * signature text. find_pages walks outward from the changed files and hands each candidate folder
 * to walk_html_pages, a level-by-level search that also serves on its own when there is no list of
 * changes. folder_signature feeds paths, sizes and times into SipHash13 and adds the file count.
 * find_pages_blocking joins these with the dev script. File-system errors end a listing or drop a
 * candidate instead of reaching the caller.
 */
#include "preview/pages.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "preview/dev_plan.hpp"

namespace mv::preview {

namespace fs = std::filesystem;

// ---- SipHash-1-3 -----------------------------------------------------------------------------

namespace {

// b must stay between 1 and 63, since a shift by 64 is undefined; sip_round passes 13 to 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

// Mixes in one full 8-byte word: into v3 before the round and into v0 after it. The single round
// is the "1" of SipHash-1-3.
void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

// Collects bytes low end first until eight make a word, so only the byte sequence counts, not how
// calls divide it: "ab" then "c" hashes like "abc". Callers that need a boundary must write a
// separator.
void SipHash13::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += n;
  for (std::size_t i = 0; i < n; ++i) {
    tail_ |= std::uint64_t{p[i]} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

// Spelled out low byte first, so the hash does not depend on the machine's byte order.
void SipHash13::write_u64(std::uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 8);
}

// Works on copies of the state, so it can be called midway and writing may go on. The last word
// holds the length modulo 256 in its top byte; at most seven tail bytes are pending, so the two
// never overlap.
std::uint64_t SipHash13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// ---- pages -----------------------------------------------------------------------------------

namespace {

bool is_html_name(std::string_view name) {
  const std::string low = text::ascii_lower(name);
  return low.ends_with(".html") || low.ends_with(".htm");
}

// Metadata without following links.
std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_regular_no_follow(const fs::path& p) {
  auto st = lstat_of(p);
  return st && S_ISREG(st->st_mode);
}

struct Listed {
  std::string name;
  fs::file_type type;
};

// Sorted by bytes, because directory order is arbitrary and the first match wins in the callers;
// "B.html" comes before "a.html". A folder that cannot be opened gives an empty list, and an error
// midway keeps what was read so far.
std::vector<Listed> list_sorted(const fs::path& folder) {
  std::vector<Listed> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    const auto st = it->symlink_status(tec);
    if (tec) continue;
    out.push_back({unicode::lossy(it->path().filename().string()), st.type()});
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

bool skipped_walk_folder(const std::string& name) {
  static const std::set<std::string> skip{"venv",         "vendor",        "target",          "__pycache__",
                                          "node_modules", "site-packages", "bower_components"};
  return name.empty() || name.front() == '.' || skip.count(name) > 0;
}

}  // namespace

std::optional<std::string> walk_html_pages(const fs::path& folder) {
  // Decided before any listing, so the exact name also beats "INDEX.html", which would sort ahead
  // of it.
  if (is_regular_no_follow(folder / "index.html")) return "index.html";
  std::vector<std::pair<fs::path, std::string>> level{{folder, ""}};
  std::optional<std::string> other;
  for (int depth = 0; depth <= 4 && !level.empty(); ++depth) {
    std::vector<std::pair<fs::path, std::string>> next;
    std::optional<std::string> index;
    for (const auto& [dir, prefix] : level) {
      for (const auto& e : list_sorted(dir)) {
        if (e.type == fs::file_type::symlink) continue;
        if (e.type == fs::file_type::directory) {
          // Files are read down to depth 4 and folders queued only above it: a/b/c/d/x.html can be
          // found, a/b/c/d/e/x.html cannot.
          if (depth < 4 && !skipped_walk_folder(e.name)) next.push_back({dir / e.name, prefix + e.name + "/"});
          continue;
        }
        if (e.type != fs::file_type::regular || !is_html_name(e.name)) continue;
        if (text::ascii_lower(e.name) == "index.html") {
          if (!index) index = prefix + e.name;
        } else if (!other) {
          other = prefix + e.name;
        }
      }
    }
    if (index) return index;
    level = std::move(next);
  }
  return other;
}

// For a change to src/a/b.ts it tries src/a, then src, and only after all the changes the folder
// itself. A changed top-level file has no parent segment and adds no candidate.
std::optional<std::string> find_pages(const fs::path& folder, const std::vector<std::string>& changed) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Changes often share parents; each folder is walked once, at its first and so newest mention.
  std::set<std::string> examined;
  std::size_t taken = 0;
  for (auto it = changed.rbegin(); it != changed.rend() && taken < 50; ++it, ++taken) {
    std::vector<std::string_view> segs = text::split(*it, '/');
    if (segs.empty()) continue;
    segs.pop_back();
    for (std::size_t k = segs.size(); k >= 1; --k) {
      std::string dir;
      for (std::size_t i = 0; i < k; ++i) {
        if (i) dir += '/';
        dir += segs[i];
      }
      if (!examined.insert(dir).second) continue;
      const fs::path candidate = root / dir;
      std::error_code cec;
      const fs::path canon = fs::canonical(candidate, cec);
      // The canonical path has links and ".." resolved, so this is where a path leading out of the
      // root is dropped. A deleted folder fails canonical, and the loop goes on to its parent.
      if (cec || !files::is_within(root, canon) || !fs::is_directory(canon, cec)) continue;
      // Must test the candidate, not canon: a link to a folder inside the root passes the check
      // above, and canon no longer shows that it was a link.
      if (auto st = lstat_of(candidate); st && S_ISLNK(st->st_mode)) continue;
      if (auto page = walk_html_pages(candidate)) return dir + "/" + *page;
    }
  }
  if (is_regular_no_follow(root / "index.html")) return "index.html";
  std::vector<std::string> pages;
  for (const auto& e : list_sorted(root))
    if (is_html_name(e.name) && is_regular_no_follow(root / e.name)) pages.push_back(e.name);
  // A page further down (web/index.html) is still the project's page: the agent's preview tool is
  // offered by walk_html_pages, so whatever it finds is found here too.
  if (pages.empty()) return walk_html_pages(root);
  return pages.front();
}

// ---- signature -------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kMaxCounted = 5000;

bool skipped_signature_name(const std::string& name) {
  return name == ".git" || name == ".next" || name == "target" || name == "__pycache__" || name == "node_modules";
}

// Returns false once the count went past the limit.
bool walk_signature(const fs::path& dir, const std::string& rel, SipHash13& h, std::uint64_t& count) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Applies at every depth, and to files as well as folders of that name.
    if (skipped_signature_name(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (!walk_signature(it->path(), path, h, count)) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // The file that passes the limit is counted but not hashed, so a signature ending in "-5001"
    // means the walk was cut short.
    if (++count > kMaxCounted) return false;
    // The 0xff after each segment keeps ab/c and a/bc from feeding the same bytes.
    for (std::string_view seg : text::split(path, '/')) {
      h.write(seg.data(), seg.size());
      h.write_u8(0xff);
    }
    h.write_u64(static_cast<std::uint64_t>(st.st_size));
    // The leading 0 or 1 tells the two forms apart; a time before 1970 adds only the 0, not its
    // value.
    if (st.st_mtim.tv_sec < 0) {
      h.write_u8(0);
    } else {
      h.write_u8(1);
      // Nanoseconds are computed in 128 bits because large second counts would overflow 64; the
      // low half is written first.
      const unsigned __int128 ns =
          static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
      h.write_u64(static_cast<std::uint64_t>(ns));
      h.write_u64(static_cast<std::uint64_t>(ns >> 64));
    }
  }
  return true;
}

}  // namespace

std::string folder_signature(const fs::path& folder) {
  SipHash13 h;
  std::uint64_t count = 0;
  walk_signature(folder, "", h, count);
  // Sixteen hex digits and the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h.finish()));
  return std::string(buf) + "-" + std::to_string(count);
}

FoundPages find_pages_blocking(const fs::path& folder, const std::optional<std::vector<std::string>>& changed) {
  FoundPages out;
  // An empty list is not the same as none. With about.html and docs/index.html, an empty list
  // gives about.html through find_pages, while none gives docs/index.html.
  out.entry = changed ? find_pages(folder, *changed) : walk_html_pages(folder);
  out.dev_script = read_package_scripts(folder);
  out.signature = folder_signature(folder);
  return out;
}

}  // namespace mv::preview
