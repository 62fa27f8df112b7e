/*
 * Turns a program name, a folder and an argument list into one captured child run, for git and gh
 * alike. The entry points differ in environment pairs, removed variables, time limit and the
 * options put before the arguments, and they all end in run_with, which builds the process command
 * and converts its result. At that level a program that ran and failed is still a value. git_run
 * and gh_run turn it into an error with redacted text, while git_succeeds folds it into false.
 */
#include "ship/proc.hpp"

#include <unistd.h>

#include "base/process.hpp"
#include "base/unicode.hpp"
#include "llm/errors.hpp"

namespace mv::ship {

const EnvPairs& git_env() {
  // `true` as the editor exits with 0 at once, so a git step that would open one goes on with the
  // text it already has instead of waiting. Literal pathspecs make a file really named "*.txt"
  // mean that one file and not a pattern.
  static const EnvPairs pairs = {
      {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_EDITOR", "true"}, {"GIT_LITERAL_PATHSPECS", "1"}, {"LC_ALL", "C"}};
  return pairs;
}

const EnvPairs& gh_env() {
  // GIT_TERMINAL_PROMPT is here as well because gh starts git itself for some commands.
  static const EnvPairs pairs = {
      {"GH_PROMPT_DISABLED", "1"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GH_NO_UPDATE_NOTIFIER", "1"}, {"NO_COLOR", "1"}};
  return pairs;
}

// GIT_CONFIG_PARAMETERS and GIT_CONFIG_COUNT carry settings injected by a parent git or a script.
// Removing them does not touch the -c options of full_git_args, which travel as arguments.
const std::vector<std::string>& repository_env_vars() {
  // What `git rev-parse --local-env-vars` prints.
  static const std::vector<std::string> names = {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                 "GIT_CONFIG",
                                                 "GIT_CONFIG_PARAMETERS",
                                                 "GIT_CONFIG_COUNT",
                                                 "GIT_OBJECT_DIRECTORY",
                                                 "GIT_DIR",
                                                 "GIT_WORK_TREE",
                                                 "GIT_IMPLICIT_WORK_TREE",
                                                 "GIT_GRAFT_FILE",
                                                 "GIT_INDEX_FILE",
                                                 "GIT_NO_REPLACE_OBJECTS",
                                                 "GIT_REPLACE_REF_BASE",
                                                 "GIT_PREFIX",
                                                 "GIT_INTERNAL_SUPER_PREFIX",
                                                 "GIT_SHALLOW_FILE",
                                                 "GIT_COMMON_DIR"};
  return names;
}

namespace {

// Returns an error only when process::run gives no result. A non-zero exit or a time-out comes
// back as a ProcOutput with success false, so callers have to look at that flag too.
Result<ProcOutput> run_with(const std::string& program, const std::filesystem::path& folder,
                            const std::vector<std::string>& args, const EnvPairs& env, int limit_s,
                            const std::vector<std::string>& unset, const CaptureOptions& options = {}) {
  process::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = folder;
  for (const auto& [k, v] : env) cmd.env[k] = v;
  cmd.unset_env = unset;
  // A child that reads from the null device sees end of file at once instead of waiting for input
  // until the time limit.
  cmd.in = process::Stdin::null;
  cmd.umask = options.umask;

  process::RunLimits limits;
  limits.max_output = options.out_cap;
  limits.input = options.input;
  limits.kill_at_output_cap = options.stop_at_cap;
  limits.timeout = std::chrono::seconds(limit_s);
  limits.kill_group_on_exit = true;
  limits.drain_after_exit = std::chrono::seconds(2);
  limits.on_out = options.on_out;

  auto ran = process::run(cmd, limits);
  if (!ran) {
    // The not_found code is passed on so that callers can tell a missing program from one that
    // failed to start for another reason.
    if (ran.code() == ErrorCode::not_found)
      return fail(ErrorCode::not_found, program + " is not installed (or is not on the PATH).");
    // The process module's text is "Cannot start `name`: reason"; the reason is what we show.
    std::string reason = ran.error();
    // "Cannot start `gh`: Permission denied" becomes "Permission denied": the 3 skips the closing
    // backtick, the colon and the space. Text of any other shape is shown whole.
    if (auto at = reason.find("`: "); reason.rfind("Cannot start `", 0) == 0 && at != std::string::npos)
      reason = reason.substr(at + 3);
    return fail("Could not run " + program + ": " + reason);
  }
  ProcOutput o;
  // Standard output stays raw because file names in git's listings need not be UTF-8. The error
  // stream is only text to show, so it is repaired here.
  o.out = std::move(ran->out);
  o.err = unicode::lossy(ran->err);
  o.out_cut = ran->out_truncated;
  o.err_cut = ran->err_truncated;
  o.timed_out = ran->timed_out;
  o.success = !ran->timed_out && ran->status.success();
  // Added after the program's own messages, so failure_text has something to show even when a
  // stopped program printed nothing.
  if (ran->timed_out) o.err += "\n[" + program + " ran longer than " + std::to_string(limit_s) + " s and was stopped]";
  return o;
}

// git takes -c only before the subcommand, so these go in front: {"status"} with no_hooks runs as
// "git -c core.fsmonitor=false -c core.hooksPath=/dev/null status". Options given this way outrank
// the repository's own configuration.
std::vector<std::string> full_git_args(const std::vector<std::string>& args, bool no_hooks) {
  std::vector<std::string> full = {"-c", "core.fsmonitor=false"};
  if (no_hooks) full.insert(full.end(), {"-c", "core.hooksPath=/dev/null"});
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

}  // namespace

// Other GIT_* variables of the user, GIT_SSH_COMMAND for one, are still inherited here;
// git_captured_isolated drops those as well.
Result<ProcOutput> run_captured(const std::string& program, const std::filesystem::path& folder,
                                const std::vector<std::string>& args, const EnvPairs& env, int limit_s) {
  return run_with(program, folder, args, env, limit_s, repository_env_vars());
}

Result<ProcOutput> run_captured(const std::string& program, const std::filesystem::path& folder,
                                const std::vector<std::string>& args, const EnvPairs& env, int limit_s,
                                const CaptureOptions& options) {
  return run_with(program, folder, args, env, limit_s, repository_env_vars(), options);
}

std::vector<std::string> inherited_git_vars() {
  std::vector<std::string> names;
  // environ is an array of "NAME=value" strings closed by a null pointer, and the array pointer
  // itself can be null when the environment was cleared.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("GIT_")) continue;
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

Result<ProcOutput> git_captured_isolated(const std::string& git, const std::filesystem::path& folder,
                                         const std::vector<std::string>& args, int limit_s) {
  // The scan runs on each call, so it sees the environment as it is now. A name found in both
  // lists is simply listed twice.
  std::vector<std::string> unset = repository_env_vars();
  for (auto& n : inherited_git_vars()) unset.push_back(std::move(n));
  return run_with(git, folder, full_git_args(args, true), git_env(), limit_s, unset);
}

// `args` are the caller's own, without the -c options, so a silent failure reads "git push
// failed". Only the first argument is shown; the later ones may hold addresses or message text.
std::string failure_text(const std::string& tool, const std::vector<std::string>& args, const ProcOutput& out) {
  std::string text = llm::redact_secrets(out.err);
  if (!text.empty()) return text;
  return tool + " " + (args.empty() ? std::string() : args.front()) + " failed";
}

std::vector<std::string> nul_entries(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    // Zero means an empty entry, which is skipped. npos is not zero, so a last entry without a
    // closing NUL is still kept: a, NUL, NUL, b gives "a" and "b".
    if (nul) out.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

Result<ProcOutput> git_captured(const std::string& git, const std::filesystem::path& folder,
                                const std::vector<std::string>& args, int limit_s, bool no_hooks) {
  return run_captured(git, folder, full_git_args(args, no_hooks), git_env(), limit_s);
}

Result<ProcOutput> git_captured(const std::string& git, const std::filesystem::path& folder,
                                const std::vector<std::string>& args, int limit_s, bool no_hooks,
                                const CaptureOptions& options) {
  return run_captured(git, folder, full_git_args(args, no_hooks), git_env(), limit_s, options);
}

namespace {

// A start error keeps its code, and a failed run becomes failure_text. Trimming and UTF-8 repair
// suit short answers; a caller that needs the exact bytes or the out_cut flag has to use
// git_captured.
Result<std::string> trimmed_or_failure(Result<ProcOutput> r, const std::string& tool,
                                       const std::vector<std::string>& args) {
  if (!r) return std::move(r).take_error();
  if (!r->success) return fail(failure_text(tool, args, *r));
  return std::string(unicode::trim(unicode::lossy(r->out)));
}

}  // namespace

Result<std::string> git_run(const std::string& git, const std::filesystem::path& folder,
                            const std::vector<std::string>& args) {
  return trimmed_or_failure(git_captured(git, folder, args, kGitLimit, true), "git", args);
}

// False covers a non-zero exit, a time-out and a git that cannot start, so it does not prove by
// itself that the thing asked about is absent.
bool git_succeeds(const std::string& git, const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto r = git_captured(git, folder, args, kGitLimit, true);
  return r && r->success;
}

Result<ProcOutput> git_run_long(const std::string& git, const std::filesystem::path& folder,
                                const std::vector<std::string>& args) {
  // no_hooks stays at its default of false, so the user's pre-push hook runs, and its time counts
  // towards the limit.
  return git_captured(git, folder, args, kLongLimit);
}

Result<std::string> gh_run(const std::string& gh, const std::filesystem::path& folder,
                           const std::vector<std::string>& args) {
  // Goes to run_captured directly because the -c options of git_captured belong to git, not to gh.
  return trimmed_or_failure(run_captured(gh, folder, args, gh_env(), kLongLimit), "gh", args);
}

}  // namespace mv::ship
