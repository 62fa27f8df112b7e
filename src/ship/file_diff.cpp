/*
 * Answers the ship panel's two questions by resolving the project or run to a folder and asking
 * git there, checking the path before git is given it and redacting the diff before it is cut.
 */
#include "ship/file_diff.hpp"

#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "llm/errors.hpp"
#include "ship/proc.hpp"
#include "ship/repo.hpp"
#include "ship/source.hpp"

namespace mv::ship {

Result<std::string> file_diff(app::AppState& st, const std::string& git, const std::string& project_path,
                              const std::string& path, const std::optional<std::string>& run_id) {
  auto folder = resolve_ship_source(st, run_id, project_path);
  if (!folder) return std::move(folder).take_error();
  auto root = git_require_repo(git, *folder);
  if (!root) return std::move(root).take_error();
  auto rel = check_ship_paths(git, *root, path);
  if (!rel) return std::move(rel).take_error();
  // For an untracked file diff HEAD prints nothing, so a path missing from the index is compared
  // with /dev/null instead and comes out as added lines.
  const bool tracked = git_succeeds(git, *root, {"ls-files", "--error-unmatch", "--", *rel});
  const std::vector<std::string> args =
      tracked ? std::vector<std::string>{"diff", "HEAD", "--no-color", "--no-ext-diff", "--no-textconv", "--", *rel}
              : std::vector<std::string>{"diff", "--no-index", "--no-color", "--no-ext-diff", "--", "/dev/null", *rel};
  auto out = git_captured(git, *root, args, kGitLimit, true);
  if (!out) return std::move(out).take_error();
  const bool blank_err = unicode::trim(out->err).empty();
  // diff --no-index exits with 1 when the files differ, so a failing status alone is no error: it
  // counts only with no output and some text on stderr.
  if (!(out->success || !out->out.empty() || blank_err)) return fail(ErrorCode::io, llm::redact_secrets(out->err));
  // The diff is shown, and sent to the phone: an added secret goes as the marker. It is never
  // applied back, so nothing is lost by redacting it.
  std::string diff = redact::secrets(unicode::lossy(out->out));
  if (diff.size() > kFileDiffMax || out->out_cut) {
    // Steps back over UTF-8 continuation bytes so no character is split: for a three-byte
    // character starting at 204799, the cut moves from 204800 to 204799.
    std::size_t cut = std::min(diff.size(), kFileDiffMax);
    while (cut > 0 && cut < diff.size() && (static_cast<unsigned char>(diff[cut]) & 0xC0) == 0x80) --cut;
    diff.resize(cut);
    diff += "\n\xE2\x80\xA6 (diff cut)";
  }
  return diff;
}

Result<bool> ship_is_repo(app::AppState& st, const std::string& git, const std::string& project_path,
                          const std::optional<std::string>& run_id) {
  auto folder = resolve_ship_source(st, run_id, project_path);
  if (!folder) return false;
  return git_is_repo(git, *folder);
}

}  // namespace mv::ship
