/*
 * Runs git for the arena and removes contender worktrees. Each call passes through git_process,
 * which adds the fixed options and environment and fails only when git cannot be started.
 * git_result then turns a finished process into output or an error, and git and git_stdout build
 * on the two. git_apply reads the process itself, because it feeds in a patch and hands on git's
 * error text even when that is empty. remove_worktree prefers git's own removal and deletes by
 * hand only after checking where the paths lie.
 */
#include "arena_agents/git.hpp"

#include <sys/stat.h>

#include <system_error>

#include "arena_agents/store.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "ship/proc.hpp"

namespace mv::arena_agents {

namespace fs = std::filesystem;

namespace {

// Component by component: path lies below root and is not root itself.
bool strictly_inside(const fs::path& root, const fs::path& path) {
  // For root /w, /w/a passes, while /w fails the second test; without that test the whole arena
  // folder would count as removable.
  return files::is_within(root, path) && !files::is_within(path, root);
}

}  // namespace

std::string git_missing_error(const Error& start_failure) {
  if (start_failure.code == ErrorCode::not_found)
    return "Git is not installed (or is not on the PATH), and the Agent Arena needs it.";
  const std::string& why = start_failure.text;
  // A text that already has the prefix is kept, so it never appears twice.
  return why.rfind("Could not run git: ", 0) == 0 ? why : "Could not run git: " + why;
}

Result<ship::ProcOutput> git_process(const fs::path& cwd, const std::vector<std::string>& args, int limit_s,
                                     const ship::CaptureOptions& options, const ship::EnvPairs& env_more) {
  // These come before the caller's arguments because git accepts -c only ahead of the subcommand.
  std::vector<std::string> full = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
  full.insert(full.end(), args.begin(), args.end());
  ship::EnvPairs env = ship::git_env();
  env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  env.insert(env.end(), env_more.begin(), env_more.end());
  auto ran = ship::run_captured("git", cwd.empty() ? fs::path("/") : cwd, full, env, limit_s, options);
  if (!ran) {
    // not_found is kept so that callers can tell a missing git from other start failures, which
    // become unavailable. The code is read before take_error moves the error out.
    const ErrorCode code = ran.code() == ErrorCode::not_found ? ErrorCode::not_found : ErrorCode::unavailable;
    return fail(code, git_missing_error(std::move(ran).take_error()));
  }
  return ran;
}

Result<std::string> git_result(Result<ship::ProcOutput> ran, const std::string& first, int limit_s) {
  if (!ran) return std::move(ran).take_error();
  // Checked before success: a git stopped at its limit may also count as failed, and the general
  // error would hide the time-out.
  if (ran->timed_out)
    return fail(ErrorCode::timed_out, "git " + first + " did not finish within " + std::to_string(limit_s) + " s.");
  if (!ran->success) {
    const std::string err(unicode::trim(ran->err));
    return fail(ErrorCode::other, err.empty() ? "git " + first + " failed" : err);
  }
  return std::move(ran->out);
}

Result<std::string> git(const fs::path& folder, const std::vector<std::string>& args, int limit_s) {
  std::vector<std::string> full = {"-C", folder.string()};
  full.insert(full.end(), args.begin(), args.end());
  // The label comes from args, not full, so an error says "git diff failed" and does not name -C.
  return git_result(git_process(folder, full, limit_s), args.empty() ? std::string() : args.front(), limit_s);
}

Status git_apply(const fs::path& project_root, const std::vector<std::string>& options, const std::string& patch) {
  std::vector<std::string> args = {"-C", project_root.string(), "apply"};
  args.insert(args.end(), options.begin(), options.end());
  ship::CaptureOptions o;
  o.input = patch;
  auto ran = git_process(project_root, args, kPatchLimit, o);
  if (!ran) return std::move(ran).take_error();
  if (ran->timed_out)
    return fail(ErrorCode::timed_out, "git apply did not finish within " + std::to_string(kPatchLimit) + " s.");
  if (!ran->success) return fail(ErrorCode::other, std::string(unicode::trim(ran->err)));
  return {};
}

Result<std::string> git_stdout(const fs::path& folder, const std::vector<std::string>& args, int limit_s) {
  auto out = git(folder, args, limit_s);
  if (!out) return out;
  return std::string(unicode::trim(unicode::lossy(*out)));
}

Result<fs::path> arena_work_dir(const fs::path& data_dir) {
  const fs::path folder = arena_work_folder(data_dir);
  // The folder has to exist before fs::canonical can resolve it. The canonical form matters
  // because remove_worktree compares paths with it.
  if (auto made = files::make_dirs(folder); !made)
    return fail(ErrorCode::io, "Could not create " + folder.string() + ": " + made.error());
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(ErrorCode::io, ec.message());
  return canonical;
}

fs::path patch_path(const fs::path& work, const std::string& arena_id, std::uint64_t n) {
  return work / arena_id / ("contender-" + std::to_string(n) + ".patch");
}

Status remove_worktree(const fs::path& project_root, const fs::path& worktree, const fs::path& work,
                       const std::string& admin_dir, const std::string& common_dir) {
  // Tested before git is called, since --force would remove the worktree wherever it lies.
  if (!strictly_inside(work, worktree))
    return fail(ErrorCode::outside, "Refusing to remove " + worktree.string() + ": it is not inside the arena folder.");
  std::error_code ec;
  // Git removes the folder and its own record together. If it fails, or the project folder is
  // gone, the steps below do both by hand.
  if (fs::is_directory(project_root, ec) &&
      git(project_root, {"worktree", "remove", "--force", worktree.string()}).ok())
    return {};
  // If the folder cannot be deleted, git's record is left in place as well.
  if (Status s = remove_inside_arena_folder(worktree, work); !s) return s;
  if (admin_dir.empty()) return {};
  struct stat st {};
  // A record that is already gone leaves nothing to do, which counts as success.
  if (::lstat(admin_dir.c_str(), &st) != 0) return {};
  const fs::path admin(admin_dir);
  const std::string alone = "Left git's record " + admin_dir + " alone: it does not look like an arena worktree's.";
  // The record must be a direct child of worktrees in the common git folder: with /p/.git,
  // /p/.git/worktrees/c1 passes and /p/.git itself does not. The comparison is by path text and
  // resolves no links.
  const bool parent_ok =
      admin.has_parent_path() && admin.has_relative_path() &&
      admin.parent_path().lexically_normal() == (fs::path(common_dir) / "worktrees").lexically_normal();
  bool gitdir_ok = false;
  if (parent_ok) {
    // Git keeps the path of the worktree's .git file here. It must lie in the arena folder, or the
    // record belongs to some other worktree of the project.
    auto text = files::read_regular_prefix(admin / "gitdir", 64 * 1024);
    if (text && unicode::is_valid(text->bytes))
      gitdir_ok = files::is_within(work, fs::path(std::string(unicode::trim(text->bytes))));
  }
  if (!parent_ok || !gitdir_ok) return fail(ErrorCode::refused, alone);
  // Looked at again just before the deletion; a symbolic link is refused, not followed.
  if (::lstat(admin_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(ErrorCode::refused, alone);
  if (Status s = files::remove_tree(admin); !s)
    return fail(ErrorCode::io, "Could not delete " + admin_dir + ": " + s.error());
  return {};
}

std::vector<std::string> remove_worktrees(const Arena& arena, const fs::path& work) {
  std::vector<std::string> errors;
  for (const auto& c : arena.contenders)
    if (Status s = remove_worktree(arena.project_root, c.worktree, work, c.admin_dir, c.common_dir); !s)
      errors.push_back(s.error());
  return errors;
}

}  // namespace mv::arena_agents
