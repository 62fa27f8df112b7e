#include "library/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"

namespace mv::library::walk {

namespace fs = std::filesystem;

namespace {

// Files larger than this are left out of a walk.
constexpr std::uint64_t kWalkMaxFileBytes = 40'000'000;
// The block the hash reads at a time.
constexpr std::size_t kHashBlockBytes = 65536;

constexpr std::array<std::string_view, 13> kSkippedDirs = {
    ".git",   "venv",   "dist",   "Pods",        ".venv",       "build",       ".next",
    ".build", ".cache", "target", "DerivedData", "__pycache__", "node_modules"};

bool skipped_dir(std::string_view name) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

// The path with doubled and trailing separators folded, for telling two paths apart.
std::string path_key(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Why a named source that is no folder and no regular file is not read.
std::string kind_reason(mode_t mode) {
  if (S_ISFIFO(mode)) return "it is a FIFO (named pipe), not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  return "it is not a regular file";
}

struct Walker {
  WalkResult result;
  std::set<std::string> seen;

  bool full() const { return result.files.size() >= kWalkFileLimit; }

  // Past the limit a file is only counted (its path is not kept), up to kWalkCountLimit.
  void add(const std::string& p) {
    if (!seen.insert(path_key(p)).second) return;
    if (!full()) {
      result.files.emplace_back(p);
      return;
    }
    result.cut = true;
    if (result.left_out < kWalkCountLimit) ++result.left_out;
    else result.left_out_more = true;
  }

  bool counted_enough() const { return result.left_out_more; }

  // Returns false once the count of what the limit leaves out stops the walk.
  bool walk(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return true;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const auto& name : names) {
      if (name[0] == '.') continue;
      const std::string child = prefix + name;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (skipped_dir(name)) continue;
        if (!walk(child)) return false;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (!extract::is_supported_extension(extract::extension_of(name))) continue;
      if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kWalkMaxFileBytes) continue;
      add(child);
      if (counted_enough()) return false;
    }
    return true;
  }
};

// The 64-bit FNV-1a hash of the bytes, continued from `hash`.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The hash as 16 lower-case hex digits.
std::string fnv1a_hex(std::uint64_t hash) {
  static const char* digits = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = digits[hash & 0xF];
    hash >>= 4;
  }
  return s;
}

}  // namespace

WalkResult walk_sources(const std::vector<std::string>& sources) {
  Walker w;
  for (const auto& src : sources) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
      w.result.sources_left_out.push_back({unicode::lossy(src), os_error_text(errno)});
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      w.add(src);
    } else if (S_ISDIR(st.st_mode)) {
      if (!w.walk(src)) break;
    } else {
      w.result.sources_left_out.push_back({unicode::lossy(src), kind_reason(st.st_mode)});
    }
  }
  return std::move(w.result);
}

Result<HashedFile> hash_and_extract(const fs::path& path) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto read = files::read_blocks(path, UINT64_MAX, kHashBlockBytes, [&](std::string_view b) {
    h = fnv1a(b, h);
    return true;
  });
  if (!read) return fail(ErrorCode::io, "Cannot read file: " + read.error());
  auto pages = extract::extract_text(path);
  if (!pages) return std::move(pages).take_error();
  return HashedFile{fnv1a_hex(h), std::move(*pages)};
}

}  // namespace mv::library::walk
