#pragma once
// Drafting sprite frames with the claude command-line tool the user installed: one
// non-interactive run per ask, its standard output as the answer. One process-wide notifier
// stops every ask that is waiting when it is signalled, and remembers nothing for later asks.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "images/notifier.hpp"

namespace mv::images::sprites {

// The sentence when no claude program is found on the extended search path.
inline constexpr const char* kClaudeNotFound =
    "The claude CLI was not found (looked in PATH, ~/.local/bin, ~/.claude/local, /usr/local/bin, /usr/bin).";
// The most of each of standard output and standard error kept from one ask.
inline constexpr std::size_t kMaxClaudeOutput = 8u << 20;

// The one notifier of every ask: signalling wakes the asks waiting at that moment.
using ClaudeCancel = Notifier;
ClaudeCancel& claude_cancel();

// Where an ask looks and works.
struct ClaudeAskPlaces {
  // Searched after PATH and the home folder's places.
  std::vector<std::filesystem::path> system_folders{"/usr/local/bin", "/usr/bin"};
  // The private working folder of each ask is made here (and removed after).
  std::filesystem::path temp_root = std::filesystem::temp_directory_path();
};

// The folders searched for `claude`, in order: every non-empty entry of PATH (split at ':'),
// then ~/.local/bin and ~/.claude/local, then the system folders.
std::vector<std::filesystem::path> claude_search_folders(const ClaudeAskPlaces& places = {});
// The first regular, executable file named claude in those folders (links followed).
std::optional<std::filesystem::path> find_claude(const ClaudeAskPlaces& places = {});

// The child's PATH: "/usr/local/bin" and, when PATH is set and not empty, ":" and its value.
std::string claude_child_path();

// The argument list after the program.
std::vector<std::string> claude_arguments(const std::string& prompt);

// "exit code: 1", "signal: 9 (SIGKILL)".
std::string claude_exit_text(const process::ExitStatus& status);

// Runs claude once with the prompt and answers its standard output (decoded as UTF-8 with
// U+FFFD for invalid bytes). The working folder is a fresh private folder, removed afterwards.
// Fails with "stopped" when the notifier fires while it waits.
Result<std::string> ask_claude(const std::string& prompt, ClaudeCancel& cancel = claude_cancel(),
                               const ClaudeAskPlaces& places = {});

}  // namespace mv::images::sprites
