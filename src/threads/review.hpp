#pragma once
// Reviewing a run's changes hunk by hunk, and undoing one hunk. A run in a branch copy is
// reviewed against the commit its copy was made from; a run that worked in place only over the
// files it recorded as changed, against HEAD. Every hunk is named by its position in its file and
// a short hash of its exact bytes, which an undo checks against a fresh diff before it touches
// the disk.
//
// The diff is kept as raw bytes: the patch an undo writes is made of the bytes git printed, so a
// hunk of a file that is not UTF-8 undoes exactly; only the lines shown are decoded.
//
// A file's changes are the run's when the run's own record (its file events, changed files and
// checkpoints) names it; any other change in the folder is someone else's, and an undo of it,
// or of a change this run already shipped in a commit, is asked about first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"

namespace mv::threads {

// Where a run's changes are reviewed: its repository, its folder in it and the base commit.
struct ReviewWorkspace {
  std::string repo_root;
  std::string prefix;  // the run's folder inside repo_root, "/" separators and a trailing "/"; "" at the top
  std::string base;    // the commit compared with
  std::vector<std::string> created;
  std::optional<std::vector<std::string>> touched;  // in-place runs: the paths the run recorded
  std::vector<std::string> recorded;                // the paths the run recorded (repository-relative)
  std::vector<std::string> shipped;                 // the paths of this run's ship records
  bool in_place = false;
};

// One line of a hunk.
struct ReviewLine {
  std::string kind;  // "+", "-" or " "
  std::string text;
};

// One hunk, with the hash an undo names it by.
struct ReviewHunk {
  std::uint64_t id = 0;
  std::string hash;
  std::string header;
  std::uint64_t new_start = 1;
  std::vector<ReviewLine> lines;
};

// One changed file with its hunks.
struct ReviewFile {
  std::string path;
  std::string kind = "modified";  // "modified", "added", "deleted" or "untracked"
  bool binary = false;
  bool from_run = true;  // the run recorded changing it
  bool shipped = false;  // its changes are all in a commit this run shipped
  std::vector<ReviewHunk> hunks;
  std::vector<std::string> header_lines;  // raw bytes, from the "diff --git " line on
  std::vector<std::string> hunk_patches;  // raw bytes, one per hunk
};

// The review's list as the page shows it; `note` says why it is empty or partial.
struct ReviewList {
  std::vector<ReviewFile> files;
  bool in_place = false;
  std::optional<std::string> note;

  // The list as JSON; write() gives the same text without a tree, moving the list out.
  json::Ordered to_json() const&;
  // The compact JSON text of to_json(), written without a tree; leaves the list empty.
  std::string write() &&;
};

// What undoing one hunk did.
struct HunkUndoResult {
  std::string path;
  std::uint64_t hunk = 0;
  bool deleted_file = false;
  json::Ordered to_json() const;
};

// What an undo was told to go ahead with.
struct UndoConfirmed {
  bool delete_file = false;   // a new file whose only hunk it is
  bool not_from_run = false;  // a change the run did not make, or one it already shipped
};

// The questions an undo answers with (ErrorCode::refused) until it is confirmed.
inline constexpr const char* kNotFromRunAsk = "This change was not made by the run. Undo it anyway?";
inline constexpr const char* kShippedAsk = "This change was already shipped in a commit. Undo it anyway?";

// The largest untracked file shown as text.
inline constexpr std::size_t kUntrackedTextMax = 204800;

// 16 lowercase hex digits: the first 8 bytes of the SHA-256 of the hunk's bytes.
std::string hunk_hash(std::string_view hunk_text);

// The run's review workspace; fails with a sentence when the run or its folder cannot be found.
Result<ReviewWorkspace> review_workspace(app::AppState& st, const runs::LiveRuns& runs, const std::string& run_id);

// The changed files under the workspace (repository-relative paths), sorted by path in byte
// order; with `only`, just that repository-relative path.
Result<std::vector<ReviewFile>> collect_hunks(const std::string& git, const ReviewWorkspace& ws,
                                              const std::optional<std::string>& only = {});

// The files a run changed, relative to its folder.
Result<ReviewList> list_review_hunks(app::AppState& st, const runs::LiveRuns& runs, const std::string& run_id);

// Undoes one hunk (or deletes a new file whose only hunk it is) and notes it in the run's
// history. A change the run did not make or already shipped is refused with its question until
// `not_from_run` is confirmed; then a deletion is refused until `delete_file` is.
Result<HunkUndoResult> undo_hunk(app::AppState& st, runs::LiveRuns& runs, const std::string& run_id,
                                 const std::string& file, std::uint64_t hunk_id, const std::string& hunk_hash,
                                 UndoConfirmed confirmed = {});

}  // namespace mv::threads
