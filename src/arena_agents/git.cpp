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
  return files::is_within(root, path) && !files::is_within(path, root);
}

}  // namespace

Result<std::string> git(const fs::path& folder, const std::vector<std::string>& args, int limit_s) {
  std::vector<std::string> full = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C", folder.string()};
  full.insert(full.end(), args.begin(), args.end());
  ship::EnvPairs env = ship::git_env();
  env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  auto ran = ship::run_captured("git", folder.empty() ? fs::path("/") : folder, full, env, limit_s);
  if (!ran) {
    if (ran.code() == ErrorCode::not_found)
      return fail(ErrorCode::not_found, "Git is not installed (or is not on the PATH), and the Agent Arena needs it.");
    std::string why = ran.error();
    if (why.rfind("Could not run git: ", 0) == 0) return fail(ErrorCode::unavailable, why);
    return fail(ErrorCode::unavailable, "Could not run git: " + why);
  }
  const std::string first = args.empty() ? std::string() : args.front();
  if (ran->timed_out)
    return fail(ErrorCode::timed_out, "git " + first + " did not finish within " + std::to_string(limit_s) + " s.");
  if (!ran->success) {
    const std::string err(unicode::trim(ran->err));
    return fail(ErrorCode::other, err.empty() ? "git " + first + " failed" : err);
  }
  return std::move(ran->out);
}

Result<std::string> git_stdout(const fs::path& folder, const std::vector<std::string>& args, int limit_s) {
  auto out = git(folder, args, limit_s);
  if (!out) return out;
  return std::string(unicode::trim(unicode::lossy(*out)));
}

Result<fs::path> arena_work_dir(const fs::path& data_dir) {
  const fs::path folder = arena_work_folder(data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ErrorCode::io, "Could not create " + folder.string() + ": " + ec.message());
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(ErrorCode::io, ec.message());
  return canonical;
}

fs::path patch_path(const fs::path& work, const std::string& arena_id, std::uint64_t n) {
  return work / arena_id / ("contender-" + std::to_string(n) + ".patch");
}

Status remove_worktree(const fs::path& project_root, const fs::path& worktree, const fs::path& work,
                       const std::string& admin_dir, const std::string& common_dir) {
  if (!strictly_inside(work, worktree))
    return fail(ErrorCode::outside, "Refusing to remove " + worktree.string() + ": it is not inside the arena folder.");
  std::error_code ec;
  if (fs::is_directory(project_root, ec) &&
      git(project_root, {"worktree", "remove", "--force", worktree.string()}).ok())
    return {};
  if (Status s = remove_inside_arena_folder(worktree, work); !s) return s;
  if (admin_dir.empty()) return {};
  struct stat st{};
  if (::lstat(admin_dir.c_str(), &st) != 0) return {};
  const fs::path admin(admin_dir);
  const std::string alone = "Left git's record " + admin_dir + " alone: it does not look like an arena worktree's.";
  const bool parent_ok = admin.has_parent_path() && admin.has_relative_path() &&
                         admin.parent_path().lexically_normal() == (fs::path(common_dir) / "worktrees").lexically_normal();
  bool gitdir_ok = false;
  if (parent_ok) {
    auto text = files::read_regular_prefix(admin / "gitdir", 64 * 1024);
    if (text && unicode::is_valid(text->bytes)) gitdir_ok = files::is_within(work, fs::path(std::string(unicode::trim(text->bytes))));
  }
  if (!parent_ok || !gitdir_ok) return fail(ErrorCode::refused, alone);
  if (::lstat(admin_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(ErrorCode::refused, alone);
  if (Status s = files::remove_tree(admin); !s) return fail(ErrorCode::io, "Could not delete " + admin_dir + ": " + s.error());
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
