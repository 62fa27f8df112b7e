#pragma once
// Files done safely: private temporary folders and files, atomic replacement, the one bounded
// reader, removal of a tree that never follows a link, and the check that a path stays inside
// a root folder.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mv::files {

namespace fs = std::filesystem;

// A private temporary folder (mode 0700), removed with everything in it when the object goes.
class TempDir {
 public:
  // A new folder named prefix + random characters, in `parent` (default: the system's
  // temporary folder, $TMPDIR or /tmp).
  static Result<TempDir> create(std::string_view prefix, const fs::path& parent = {});

  // Move-only: one owner removes the folder.
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Empty once moved from or released.
  const fs::path& path() const { return path_; }
  // Keeps the folder: it is no longer removed, and its path is returned.
  fs::path release();

 private:
  // Made by create() alone.
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// A new file created with O_EXCL and mode 0600, open for writing. Closed and removed when the
// object goes, unless it was released (or renamed into place by its owner and then released).
class TempFile {
 public:
  // A new file named prefix + random characters + suffix in dir.
  static Result<TempFile> create(const fs::path& dir, std::string_view prefix, std::string_view suffix = {});

  // Move-only: one owner closes and removes the file.
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The path and the open descriptor (-1 once closed); the descriptor stays owned by this object.
  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Each fails with ErrorCode::io and the system's reason in the sentence.
  // Writes all of bytes (retrying short writes).
  Status write(std::string_view bytes);
  // Flushes the contents to the disk.
  Status sync();
  Status close();
  // Closes the descriptor; the file stays and is no longer removed. Returns its path.
  fs::path release();

 private:
  // Made by create() alone.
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

// write_atomic, telling its steps apart for callers that word each one: a failure while the new
// file was made beside target (status holds the sentence), or when renaming it over target
// (at_rename, with the system's error number in rename_errno; the new file is removed).
struct AtomicWrite {
  Status status;
  bool at_rename = false;
  int rename_errno = 0;
};
AtomicWrite write_atomic_steps(const fs::path& target, std::string_view bytes, mode_t mode = 0600);
// A failure of write_atomic names its target ("Cannot write <target>: <cause>"); this is the
// cause alone, for a caller whose own sentence names the file already.
std::string write_failure_cause(const std::string& error, const fs::path& target);

// Writes a file that must be new: the bytes go to a temporary file beside target, are flushed to
// the disk, and the file is linked in under target's name only when nothing has that name yet,
// so a reader (or a crash) never leaves part of it under that name and nothing is replaced. A
// name already taken fails with ErrorCode::refused. The error is the system's reason alone
// ("File exists (os error 17)"); callers word the sentence.
Status write_new(const fs::path& target, std::string_view bytes, mode_t mode = 0644);

// The one reader for a file that a user or a project names (and for the program's own files
// too): the path is opened non-blocking (links followed) and anything but a regular file is
// refused without reading from it, so a FIFO, a socket or a device never blocks the caller and
// /dev/zero never fills memory. No more than limit + 1 bytes are ever read; each caller passes
// the limit that suits its use.
//
// read_file: the whole contents, refusing a file longer than limit. Errors are full sentences:
//   ErrorCode::not_found  "Cannot read {path}: No such file or directory (os error 2)."
//   ErrorCode::io         "Cannot read {path}: {reason}."
//   ErrorCode::invalid    "{path} is not a regular file."  /  "{path} is larger than {limit}."
// ({limit} as limit_text gives it: "1 MiB", "512 KiB", "300 bytes").
Result<std::string> read_file(const fs::path& path, std::size_t limit);

// The same read with the error as the reason alone, for callers whose sentence is
// "Could not read {path}: {reason}": the system's reason ("No such file or directory (os error
// 2)", "Is a directory (os error 21)"), "it is not a regular file" or "it is larger than
// {limit}". The codes are read_file's.
Result<std::string> read_whole(const fs::path& path, std::size_t limit);

// The first `limit` bytes, and whether more follow (for callers that show a file's start). The
// error is the system's reason alone ("Is a directory (os error 21)", "it is not a regular
// file"); callers word the sentence.
struct FilePrefix {
  std::string bytes;
  bool longer = false;
};
Result<FilePrefix> read_regular_prefix(const fs::path& path, std::size_t limit);

// The reader's open for callers that stream a file instead of holding it (hashing, archives):
// a descriptor the caller closes, opened as above and only for a regular file. The error is the
// reason alone, as read_regular_prefix gives it.
Result<int> open_regular(const fs::path& path);

// The reader's read for a descriptor the caller opened itself (beneath a folder, without
// following links; with O_NONBLOCK, so the open did not wait): refused unless it is a regular
// file, and `longer`, with nothing read, when it says it holds more than limit; otherwise at
// most limit + 1 bytes are read. The descriptor stays open. Errors as read_regular_prefix's.
Result<FilePrefix> read_regular_fd(int fd, std::size_t limit);

// The reader for a file read piece by piece (hashing, counting lines, finding text in it): the
// regular file at path, opened as above, in blocks of at most `block` bytes, each handed to
// `on_block` as it is read, until the file ends, `limit` bytes were read, or `on_block` returns
// false. One block is held at a time, whatever the file's size. The error is the reason alone,
// as read_regular_prefix gives it (a failed read too).
struct BlocksRead {
  std::uint64_t bytes = 0;  // read and handed on
  bool at_end = false;      // the file ended (not the limit or on_block)
};
Result<BlocksRead> read_blocks(const fs::path& path, std::uint64_t limit, std::size_t block,
                               const std::function<bool(std::string_view)>& on_block);

// Replaces the contents of the file at path (a user's file: links at its end are followed and
// stay links). The new bytes go whole to a file beside it, are flushed and renamed over it with
// its mode and owner kept (a missing file is created with mode 0666 less the umask). Where a
// rename would break something (a hard-linked file) or cannot be done (a folder that takes no
// new file, an owner that cannot be kept), the bytes are written in place, with their room
// reserved first and the old bytes put back if the write fails. Either way a failed write
// leaves the old file as it was. Anything but a regular file is refused without being opened
// for writing, and so is a path that is empty or holds a NUL character. The error is the reason
// alone ("No space left on device (os error 28)", "it is not a regular file").
Status write_over(const fs::path& path, std::string_view bytes);

// Writes every byte of bytes to fd, going on after interrupted and short writes. Answers 0, or the
// errno of the write that failed (each caller words its own sentence); fd stays open either way.
int write_all_fd(int fd, std::string_view bytes);

// A size for a sentence: whole MiB or KiB when it is one ("1 MiB", "64 KiB"), else bytes.
std::string limit_text(std::size_t bytes);

// Limits the program's callers share.
inline constexpr std::size_t kConfigFileLimit = 1024 * 1024;  // a JSON or ini file a tool or project keeps

// Removes path and, when it is a folder, everything below it. A link is removed as a link,
// wherever it points; nothing outside the tree is touched. A missing path is no error.
Status remove_tree(const fs::path& path);

// remove_tree of a path below root, reached from root's descriptor one component at a time
// without following any link, so a folder on the way swapped for a link cannot lead the removal
// elsewhere. `relative` is a relative path without "." or ".." components. A missing entry
// (anywhere on the way) is no error; a link on the way is refused with ELOOP's text.
Status remove_tree_beneath(const fs::path& root, const fs::path& relative);

// The program's own files are the user's alone. make_private takes the group and other
// permission bits off what `path` names, never following a link (a link is left as it is), when
// this process's user owns it: true when the bits changed, false when there was nothing to do
// (a missing path included).
Result<bool> make_private(const fs::path& path);

// True when the filesystem holding `folder` has no inode left for a new file or folder while it
// may still have space: a new file then fails with "No space left on device" all the same, so
// a caller names this cause rather than a full disk. False when it cannot be told (or the
// filesystem sets no such limit).
bool out_of_inodes(const fs::path& folder);

// make_private of every folder and file below `root` (not root itself), never following a link,
// leaving out the entries of root named in `skipped` and everything below them. How many
// changed; what cannot be read or changed is passed over.
std::size_t make_tree_private(const fs::path& root, const std::vector<std::string>& skipped);

// Makes the folder at path and every missing folder above it, each new one with exactly `mode`
// (0700: the program's folders are the user's alone), whatever the umask; folders already there
// keep their mode. Fails (ErrorCode::io) with the system's reason alone, or "<folder> is not a
// folder" when a file stands in the way; callers word the sentence.
Status make_dirs(const fs::path& path, mode_t mode = 0700);

// Whether a file that decides what the program runs (a tool-server list, a skill, a flow, an eval
// suite, a harness's settings) may be used: as ssh does with its config, it is refused
// (ErrorCode::refused) when it, or the folder it is in, is owned by a user other than this
// process's user and root, or can be written by its group or by others. The sentence names the
// file ("<what> <path> is not used: it is owned by another user (uid 1001); …"). A missing file
// (or folder) is no refusal, nor is one that is neither a file nor a folder: the reader says it
// is missing, or refuses it unread.
Status check_trusted(const fs::path& path, std::string_view what);

// A database file before SQLite opens it: created empty with mode 0600 when it is missing (SQLite
// then gives its -wal and -shm files the same mode), else made private together with the -wal,
// -shm and -journal files beside it.
Status prepare_private_database(const fs::path& file);

// True when path is root or lies below it, comparing whole components (/a/bc is not inside
// /a/b). Both are taken as they are, with no look at the disk: pass canonical paths.
bool is_within(const fs::path& root, const fs::path& path);

// Resolves path (relative to root, or absolute) to the absolute path it names, following every
// link on the way (a dangling link too: its target counts), keeping components that do not
// exist yet as written, and removing "." and "..". Succeeds only when the result lies inside
// the canonical root: no link and no ".." leads out of it.
// Errors: "The folder {root} cannot be opened: {error}" / "The path {path} is outside {root}." /
// "The path holds a NUL character." (ErrorCode::invalid; nothing is looked at).
Result<fs::path> resolve_within(const fs::path& root, const fs::path& path);

}  // namespace mv::files
