#pragma once
// Files done safely: private temporary folders and files, atomic replacement, removal of a
// tree that never follows a link, and the check that a path stays inside a root folder.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::files {

namespace fs = std::filesystem;

// A private temporary folder (mode 0700), removed with everything in it when the object goes.
class TempDir {
 public:
  // A new folder named prefix + random characters, in `parent` (default: the system's
  // temporary folder, $TMPDIR or /tmp).
  static Result<TempDir> create(std::string_view prefix, const fs::path& parent = {});

  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const fs::path& path() const { return path_; }
  // Keeps the folder: it is no longer removed, and its path is returned.
  fs::path release();

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// A new file created with O_EXCL and mode 0600, open for writing. Closed and removed when the
// object goes, unless it was released (or renamed into place by its owner and then released).
class TempFile {
 public:
  // A new file named prefix + random characters + suffix in dir.
  static Result<TempFile> create(const fs::path& dir, std::string_view prefix, std::string_view suffix = {});

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Writes all of bytes (retrying short writes).
  Status write(std::string_view bytes);
  // Flushes the contents to the disk.
  Status sync();
  Status close();
  // Closes the descriptor; the file stays and is no longer removed. Returns its path.
  fs::path release();

 private:
  TempFile(fs::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  void discard();
  fs::path path_;
  int fd_ = -1;
};

// Replaces target's contents all at once: the bytes go to a new file beside it, are flushed to
// the disk, and the new file is renamed over target (the folder is flushed too). A reader sees
// the old contents or the new ones, never a mix. An existing file keeps its permission bits; a
// new one gets `mode`. A link at target is replaced by a file; what it pointed to is not touched.
Status write_atomic(const fs::path& target, std::string_view bytes, mode_t mode = 0600);

// Writes a file that must be new: the bytes go to a temporary file beside target, are flushed to
// the disk, and the file is linked in under target's name only when nothing has that name yet,
// so a reader (or a crash) never leaves part of it under that name and nothing is replaced. A
// name already taken fails with ErrorCode::refused. The error is the system's reason alone
// ("File exists (os error 17)"); callers word the sentence.
Status write_new(const fs::path& target, std::string_view bytes, mode_t mode = 0644);

// The whole contents of a file. A missing file fails with ErrorCode::not_found.
Result<std::string> read_file(const fs::path& path);

// The first `limit` bytes of a regular file (links followed), and whether more follow. Anything
// else (a FIFO, a device, a folder) is refused without reading from it, so a reader never blocks
// on it. The error is the system's reason alone ("Is a directory (os error 21)", "it is not a
// regular file"); callers word the sentence.
struct FilePrefix {
  std::string bytes;
  bool longer = false;
};
Result<FilePrefix> read_regular_prefix(const fs::path& path, std::size_t limit);

// Removes path and, when it is a folder, everything below it. A link is removed as a link,
// wherever it points; nothing outside the tree is touched. A missing path is no error.
Status remove_tree(const fs::path& path);

// remove_tree of a path below root, reached from root's descriptor one component at a time
// without following any link, so a folder on the way swapped for a link cannot lead the removal
// elsewhere. `relative` is a relative path without "." or ".." components. A missing entry
// (anywhere on the way) is no error; a link on the way is refused with ELOOP's text.
Status remove_tree_beneath(const fs::path& root, const fs::path& relative);

// True when path is root or lies below it, comparing whole components (/a/bc is not inside
// /a/b). Both are taken as they are, with no look at the disk: pass canonical paths.
bool is_within(const fs::path& root, const fs::path& path);

// Resolves path (relative to root, or absolute) to the absolute path it names, following every
// link on the way (a dangling link too: its target counts), keeping components that do not
// exist yet as written, and removing "." and "..". Succeeds only when the result lies inside
// the canonical root: no link and no ".." leads out of it.
// Errors: "The folder {root} cannot be opened: {error}" / "The path {path} is outside {root}."
Result<fs::path> resolve_within(const fs::path& root, const fs::path& path);

}  // namespace mv::files
