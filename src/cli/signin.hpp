#pragma once
// Whether an agent command-line tool is signed in: the status command each tool has, and how its
// answer (or gemini's stored sign-in, or a fixed sentence for the tools without one) is read;
// and the recognisers that tell a refused account from a missing sign-in in a failed run's lines.
// Everything here is pure but the gemini file look and `check_signin`, which runs the command.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cli/harness.hpp"

namespace mv::cli {

// Whether a harness's tool is signed in, as its status command reports it.
struct SigninStatus {
  Harness harness = Harness::claude;
  std::optional<bool> signed_in;  // nothing: the program cannot tell
  std::string detail;

  json::Ordered to_json() const;  // {"harness", "signed_in", "detail"}
  bool operator==(const SigninStatus&) const = default;
};

inline constexpr int kStatusLimit = 10;  // seconds a status command may take

// The sentences of a status that cannot be read.
inline constexpr const char* kNoStatusCommand = "This harness has no sign-in status command.";
// "{name} is not installed."
std::string not_installed_text(Harness h);
// "{name} did not answer within 10 seconds."
std::string no_answer_text(Harness h);

// The status command's arguments (claude, codex, cursor, opencode); nothing for the others.
std::optional<std::vector<std::string>> status_command_args(Harness h);

// The answers without a command: gemini from ~/.gemini/oauth_creds.json under `home` (a file of
// more than 0 bytes), grok and antigravity a fixed sentence. Nothing for the tools with a command.
std::optional<SigninStatus> signin_without_command(Harness h, const std::optional<std::string>& home);

// The status command's answer: its standard output and error and its exit code.
SigninStatus read_status_output(Harness h, std::string_view out, std::string_view err, int exit_code);

// Asks the installed tool whether it is signed in: the status command is started with the tool
// environment and no input and has `limit` to finish, after which its whole process group is
// killed (a grandchild that keeps the output open ends with it). Fails with kNoStatusCommand for
// the built-in agent, not_installed_text, no_answer_text or "Could not run {path}: {error}".
Result<SigninStatus> check_signin(Harness h, std::chrono::milliseconds limit = std::chrono::seconds(kStatusLimit));

// A failed run's lines show that the account was refused / that no usable sign-in exists.
bool auth_refused(const std::vector<std::string>& lines);
bool auth_missing(const std::vector<std::string>& lines);

// The warning about Antigravity settings that pre-approve actions.
std::string permissions_hint(const std::optional<std::string>& settings_path);

}  // namespace mv::cli
