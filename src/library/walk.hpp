#pragma once
// The two blocking tasks of an index run that touch the disk: the source walk (folders and
// files to the ordered list of files to index) and the content hash with the extraction. Both
// run on the caller's thread, hold no lock and keep no state between calls.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "library/extract.hpp"

namespace mv::library::walk {

// The most files one walk takes; the rest are only counted (WalkResult::left_out).
inline constexpr std::size_t kWalkFileLimit = 5000;
// How far the files past kWalkFileLimit are counted before left_out_more says "more".
inline constexpr std::uint64_t kWalkCountLimit = 100'000;

// A source the user named that the walk could not take, and why: "it is a FIFO (named pipe),
// not a regular file", "No such file or directory (os error 2)".
struct LeftOutSource {
  std::string path;    // as the user named it, invalid UTF-8 replaced
  std::string reason;  // a whole sentence without a final stop
};
BOOST_DESCRIBE_STRUCT(LeftOutSource, (), (path, reason))

// What one walk found; the caller owns it.
struct WalkResult {
  // The files to index, in walk order, each once, at most kWalkFileLimit.
  std::vector<std::filesystem::path> files;
  // The named sources that are neither a folder nor a regular file, or cannot be looked at.
  std::vector<LeftOutSource> sources_left_out;
  // The walk stopped at kWalkFileLimit: files beyond it were not taken.
  bool cut = false;
  // The files beyond the limit that would have been taken, counted up to kWalkCountLimit (more
  // sets left_out_more), so the summary can say how many were left out.
  std::uint64_t left_out = 0;
  bool left_out_more = false;
};

// Folders are walked depth first with each folder's entries in byte order of their names, so
// the same tree always gives the same list (and the same kWalkFileLimit files). Hidden entries,
// tool and build folders, links, unknown extensions, empty files and files over 40,000,000
// bytes are left out; a file given as a source itself is always taken, and a source that is no
// folder or regular file (a FIFO, a socket, a device, a missing path) is named in
// sources_left_out with its reason. Never fails.
WalkResult walk_sources(const std::vector<std::string>& sources);

// A file's content hash and its extracted pages; the caller owns both.
struct HashedFile {
  std::string hash;  // the 64-bit FNV-1a hash of the file's bytes, as 16 lower-case hex digits
  std::vector<ExtractedPage> pages;
};
// Hashes the whole file (read in blocks, never held whole), then extracts it. Errors: the file
// cannot be read, "Cannot read file: {reason}" (ErrorCode::io); otherwise extract_text's.
Result<HashedFile> hash_and_extract(const std::filesystem::path& path);

}  // namespace mv::library::walk
