/*
 * Runs the installed claude program once per prompt and turns what the child leaves behind into an
 * answer or an error. ask_claude drives the rest: it finds the program, makes a private working
 * folder, builds the arguments and the child's PATH, then waits in process::run with a token taken
 * from the notifier. An ask keeps its own state in locals, so by default separate asks share the
 * notifier.
 */
#include "images/claude_ask.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/paths.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "cli/run_temp.hpp"

namespace mv::images::sprites {

namespace fs = std::filesystem;

ClaudeCancel& claude_cancel() {
  static ClaudeCancel* c = new ClaudeCancel();  // never destroyed: asks may outlive main's return
  return *c;
}

std::vector<fs::path> claude_search_folders(const ClaudeAskPlaces& places) {
  std::vector<fs::path> out;
  if (const char* path = std::getenv("PATH")) {
    for (const auto& part : text::split(path, ':')) {
      // An empty PATH entry traditionally means the current folder; dropping it keeps a stray "::"
      // from adding that place to the search.
      if (!part.empty()) out.emplace_back(std::string(part));
    }
  }
  const char* home = std::getenv("HOME");
  if (home && *home) {
    out.push_back(fs::path(home) / ".local/bin");
    out.push_back(fs::path(home) / ".claude/local");
  }
  out.insert(out.end(), places.system_folders.begin(), places.system_folders.end());
  return out;
}

std::optional<fs::path> find_claude(const ClaudeAskPlaces& places) {
  for (const auto& dir : claude_search_folders(places)) {
    const fs::path candidate = dir / "claude";
    struct stat st {};
    // A folder named claude can pass X_OK too, hence the regular-file test.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string claude_child_path() {
  std::string path = "/usr/local/bin";
  // An unset or empty PATH adds no colon, since a trailing one would leave an empty entry.
  // PATH=/usr/bin gives "/usr/local/bin:/usr/bin".
  if (const char* own = std::getenv("PATH"); own && *own) path += std::string(":") + own;
  return path;
}

std::vector<std::string> claude_arguments(const std::string& prompt) {
  // The "--" ends the options, so a prompt that begins with a dash is taken as text.
  return {"--print", "--output-format", "text", "--tools", "", "--strict-mcp-config",
          "--model", "sonnet",          "--",   prompt};
}

std::string claude_exit_text(const process::ExitStatus& status) {
  if (status.code) return "exit code: " + std::to_string(*status.code);
  if (status.signal) {
    std::string s = "signal: " + std::to_string(*status.signal);
    // sigabbrev_np gives the name without SIG, and null for a number it does not know; the number
    // then stands alone.
    if (const char* abbrev = ::sigabbrev_np(*status.signal)) s += std::string(" (SIG") + abbrev + ")";
    return s;
  }
  return "an unknown status";
}

Result<std::string> ask_claude(const std::string& prompt, ClaudeCancel& cancel, const ClaudeAskPlaces& places) {
  const auto program = find_claude(places);
  if (!program) return fail(ErrorCode::not_found, kClaudeNotFound);

  // A folder of its own, so claude reads nothing another user left in the shared /tmp.
  auto folder = cli::RunTempFolder::create(places.temp_root);
  if (!folder) return fail(ErrorCode::io, "could not start claude: " + folder.error());

  process::Command cmd;
  cmd.argv.push_back(program->string());
  for (auto& a : claude_arguments(prompt)) cmd.argv.push_back(std::move(a));
  cmd.cwd = folder->path();
  cmd.env["PATH"] = claude_child_path();
  cmd.in = process::Stdin::null;

  auto token = cancel.listen();
  if (!token) return fail(ErrorCode::cancelled, "stopped");
  process::RunLimits limits;
  limits.max_output = kMaxClaudeOutput;
  limits.cancel = *token;
  auto ran = process::run(cmd, limits);
  if (!ran) return fail(ErrorCode::io, "could not start claude: " + ran.error());
  if (ran->cancelled) return fail(ErrorCode::cancelled, "stopped");

  std::string out = unicode::lossy(ran->out);
  // Output wins over the exit status: exit 1 with some text is an answer, and exit 0 with none is
  // an empty answer. Only a failed exit without output becomes an error.
  if (ran->status.success() || !out.empty()) return out;
  const std::string err = unicode::lossy(ran->err);
  return fail(ErrorCode::other, "claude exited with " + claude_exit_text(ran->status) + ": " +
                                    redact::error_text(unicode::truncate(err, 400)));
}

}  // namespace mv::images::sprites
