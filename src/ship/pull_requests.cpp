/*
 * Writes text into a private temporary file and runs the gh calls that create or edit a plan's
 * pull request. The body travels as a file path, and the file lives just as long as the block
 * around those calls. The first gh call that fails ends the work, and changes made before it stay
 * in place. The result comes from a fresh lookup by branch, not from what gh printed.
 */
#include "ship/pull_requests.hpp"

#include "ship/proc.hpp"

namespace mv::ship {

namespace fs = std::filesystem;

Result<files::TempFile> write_temp_message(std::string_view text, std::string_view prefix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  // Reached when, for example, $TMPDIR names a folder that does not exist.
  if (ec) dir = "/tmp";
  auto file = files::TempFile::create(dir, prefix);
  if (!file) return fail(ErrorCode::io, "Could not write a temporary file: " + file.error());
  if (auto w = file->write(text); !w) return fail(ErrorCode::io, "Could not write a temporary file: " + w.error());
  // Closed before the path is handed on, so a write error that shows up only at close is still
  // reported.
  if (auto c = file->close(); !c) return fail(ErrorCode::io, "Could not write a temporary file: " + c.error());
  return file;
}

Result<PrInfo> open_or_update_pr(const Plan& plan, const GitPrograms& progs, const std::filesystem::path& folder) {
  {
    auto body = write_temp_message(plan.pr_body);
    if (!body) return std::move(body).take_error();
    const std::string body_path = body->path().string();
    // Any value but "update" creates, "none" included, so the caller must have ruled that one out.
    if (plan.pr != "update") {
      std::vector<std::string> args = {"pr",     "create",    "--repo",  plan.repo,     "--base",      plan.base,
                                       "--head", plan.branch, "--title", plan.pr_title, "--body-file", body_path};
      if (plan.draft) args.push_back("--draft");
      if (auto r = gh_run(progs.gh, folder, args); !r) return std::move(r).take_error();
    } else {
      const std::string n = std::to_string(plan.pr_number.value_or(0));
      std::vector<std::string> args = {"pr",          "edit",        n,        "--repo", plan.repo, "--title",
                                       plan.pr_title, "--body-file", body_path};
      if (plan.pr_set_base) args.insert(args.end(), {"--base", *plan.pr_set_base});
      if (auto r = gh_run(progs.gh, folder, args); !r) return std::move(r).take_error();
      // Three states: absent leaves the draft state alone, true marks the request ready, false
      // turns it back into a draft.
      if (plan.pr_ready) {
        std::vector<std::string> ready = {"pr", "ready", n, "--repo", plan.repo};
        if (!*plan.pr_ready) ready.push_back("--undo");
        if (auto r = gh_run(progs.gh, folder, ready); !r) return std::move(r).take_error();
      }
    }
  }  // the body file is gone here, whatever gh did
  auto back = find_open_pr(progs, folder, plan.repo, plan.branch);
  if (!back) return std::move(back).take_error();
  if (!*back) return fail(ErrorCode::unavailable, "The pull request was made but gh could not read it back.");
  return std::move(**back);
}

}  // namespace mv::ship
