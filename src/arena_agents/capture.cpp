/*
 * Reads a worktree's changes by running git several times against one base commit. capture_diff
 * first makes new files visible in the index, then takes line counts, raw records and the patch,
 * in that order. The line counts also supply the paths whose filter attribute is looked up, and
 * the raw records supply the nested repositories. A failed git call ends the capture with its
 * error; only a patch cut at the cap still counts as a result.
 */
#include "arena_agents/capture.hpp"

#include <charconv>

#include "arena_agents/git.hpp"
#include "base/unicode.hpp"
#include "ship/proc.hpp"

namespace mv::arena_agents::runner {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoRecord = "The worktree's git record is missing, so its changes cannot be read.";

struct WorktreeGit {
  std::vector<std::string> prefix;
  ship::EnvPairs env;
};

// Builds what the git calls here share: the options that name the record and the work tree, and
// the search ceiling. The record folder is checked first, so a missing one gives the sentence
// above instead of git's own error.
Result<WorktreeGit> worktree_git(const fs::path& worktree, const std::string& admin_dir) {
  std::error_code ec;
  if (admin_dir.empty() || !fs::is_directory(admin_dir, ec)) return fail(ErrorCode::not_found, kNoRecord);
  WorktreeGit g;
  g.prefix = {"--git-dir=" + admin_dir, "--work-tree=" + worktree.string()};
  const fs::path ceiling = worktree.has_parent_path() ? worktree.parent_path() : worktree;
  g.env.emplace_back("GIT_CEILING_DIRECTORIES", ceiling.string());
  return g;
}

Result<ship::ProcOutput> run_in(const fs::path& worktree, const WorktreeGit& g, const std::vector<std::string>& args,
                                int limit_s, const ship::CaptureOptions& options = {}) {
  // The prefix goes first because git takes --git-dir and --work-tree only before the subcommand.
  std::vector<std::string> full = g.prefix;
  full.insert(full.end(), args.begin(), args.end());
  return git_process(worktree, full, limit_s, options, g.env);
}

// Reads the whole field or gives 0: "12" and "+12" give 12, while "-" (git's count for a binary
// file), "12x", an empty field and a number too large for 32 bits give 0.
std::uint32_t count_of(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return 0;
  return n;
}

}  // namespace

Result<std::string> run_worktree_git(const fs::path& worktree, const std::string& admin_dir,
                                     const std::vector<std::string>& args) {
  auto g = worktree_git(worktree, admin_dir);
  if (!g) return std::move(g).take_error();
  return git_result(run_in(worktree, *g, args, kPatchLimit), args.empty() ? std::string() : args.front(), kPatchLimit);
}

// Splits each entry at its first two tabs only, so a tab inside a path survives. For "3", "1" and
// "a.txt" joined by tabs, the file gets 3 added and 1 removed, and both are added to the totals.
DiffStats parse_numstat(std::string_view bytes) {
  DiffStats stats;
  for (const std::string& piece : ship::nul_entries(unicode::lossy(bytes))) {
    const std::string_view p(piece);
    const auto t1 = p.find('\t');
    const std::string_view added = p.substr(0, t1);
    std::string_view removed = "0", path;
    if (t1 != std::string_view::npos) {
      const auto t2 = p.find('\t', t1 + 1);
      removed = p.substr(t1 + 1, t2 == std::string_view::npos ? std::string_view::npos : t2 - t1 - 1);
      if (t2 != std::string_view::npos) path = p.substr(t2 + 1);
    }
    FileStat f{std::string(path), count_of(added), count_of(removed)};
    stats.added += f.added;
    stats.removed += f.removed;
    stats.per_file.push_back(std::move(f));
  }
  stats.files = static_cast<std::uint32_t>(stats.per_file.size());
  return stats;
}

// Finds records in which a mode is 160000, git's mode for a nested repository. ":000000 160000
// 0000000 0000000 A" followed by "lib" yields "lib". The old and the new mode both count, so a
// removed nested repository is found too.
std::vector<std::string> gitlink_paths(std::string_view bytes) {
  const std::string text = unicode::lossy(bytes);
  // Raw records are a description and a path, each NUL-terminated; empty pieces count here.
  std::vector<std::string_view> pieces;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    pieces.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  std::vector<std::string> out;
  // Pieces are read in pairs, and a last description without a path is dropped.
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view d = pieces[i];
    while (d.starts_with(':')) d.remove_prefix(1);
    bool link = false;
    while (!d.empty()) {
      const auto sp = d.find(' ');
      link = link || d.substr(0, sp) == "160000";
      if (sp == std::string_view::npos) break;
      d.remove_prefix(sp + 1);
    }
    if (link) out.emplace_back(pieces[i + 1]);
  }
  return out;
}

Result<std::vector<std::string>> filter_attr_paths(const fs::path& worktree, const std::string& admin_dir,
                                                   const std::vector<std::string>& paths) {
  // With no paths there is nothing to ask, so git is not started and the record is not checked.
  if (paths.empty()) return std::vector<std::string>{};
  auto g = worktree_git(worktree, admin_dir);
  if (!g) return std::move(g).take_error();
  ship::CaptureOptions o;
  o.input.emplace();
  // With -z, check-attr expects each path to end in NUL, which lets paths hold line breaks.
  for (const auto& p : paths) *o.input += p + '\0';
  auto ran = run_in(worktree, *g, {"check-attr", "-z", "--stdin", "filter"}, kGitLimit, o);
  if (!ran) return std::move(ran).take_error();
  if (ran->timed_out) return fail("git check-attr did not finish within " + std::to_string(kGitLimit) + " s.");
  if (!ran->success) return fail("git check-attr failed");
  const std::string text = unicode::lossy(ran->out);
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    fields.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  std::vector<std::string> out;
  // The answer comes in threes: path, attribute name, value. "a.bin", "filter", "lfs" yields
  // "a.bin"; an incomplete group at the end is ignored.
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
    if (fields[i + 2] != "unspecified" && fields[i + 2] != "unset") out.emplace_back(fields[i]);
  return out;
}

Result<DiffCapture> capture_diff(const fs::path& worktree, const std::string& admin_dir,
                                 const std::string& base_commit) {
  // Enters new files in the index without their content (-N). Without this step the diffs below
  // would leave untracked files out.
  if (auto added = run_worktree_git(worktree, admin_dir, {"add", "-A", "-N", "."}); !added)
    return std::move(added).take_error();
  // With renames on, a -z record can carry two paths, which neither parse_numstat nor the pairing
  // in gitlink_paths expects. The other two switches keep configured external diff and text
  // conversion programs out of the output.
  auto numstat = run_worktree_git(
      worktree, admin_dir, {"diff", "--numstat", "-z", "--no-renames", "--no-ext-diff", "--no-textconv", base_commit});
  if (!numstat) return std::move(numstat).take_error();
  auto raw = run_worktree_git(worktree, admin_dir,
                              {"diff", "--raw", "-z", "--no-renames", "--no-ext-diff", "--no-textconv", base_commit});
  if (!raw) return std::move(raw).take_error();

  auto g = worktree_git(worktree, admin_dir);
  if (!g) return std::move(g).take_error();
  ship::CaptureOptions o;
  o.out_cap = kPatchCap;
  o.stop_at_cap = true;
  auto ran = run_in(worktree, *g,
                    {"diff", "--binary", "--no-renames", "--no-ext-diff", "--no-textconv", "--no-color", base_commit},
                    kPatchLimit, o);
  if (!ran) return std::move(ran).take_error();
  DiffCapture c;
  c.truncated = ran->out_cut;
  // Git stopped at the cap need not have ended well, so time-out and success are judged only for a
  // whole patch.
  if (!c.truncated) {
    if (ran->timed_out) return fail("git diff did not finish within " + std::to_string(kPatchLimit) + " s.");
    if (!ran->success) return fail("git diff failed");
  }
  c.patch = std::move(ran->out);
  // The counts come from their own git call, so they cover all files even when the patch was cut.
  c.stats = parse_numstat(*numstat);
  std::vector<std::string> paths;
  for (const auto& f : c.stats.per_file) paths.push_back(f.path);
  auto filtered = filter_attr_paths(worktree, admin_dir, paths);
  if (!filtered) return std::move(filtered).take_error();
  c.filtered_paths = std::move(*filtered);
  c.nested_repos = gitlink_paths(*raw);
  return c;
}

}  // namespace mv::arena_agents::runner
