#pragma once
// The run of an agent command-line tool: the worker behind every run whose harness is not the
// built-in agent. It checks the launch, writes the run's temporary files into its private folder
// (claude's tool-server file, Gemini's isolation settings), starts the tool on the run's folder
// as the leader of its own process group with the allow-listed environment and the tool's own
// entries, reads its standard output and error through one bounded channel, turns every line
// into events and usage records, and ends the run "done", "failed" or "stopped". A stop ends the
// whole group; nothing the tool started outlives the run. The temporary folder goes with the
// run, however it ends.
//
// Antigravity in Read only has no read-only mode of its own: git's view of the work tree (and
// HEAD) is taken before it starts and compared after its output ends; where bubblewrap works the
// tool runs with the git top folder mounted read-only as well.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/outcome.hpp"
#include "runs/live_runs.hpp"

namespace mv::cli {

// A CLI run's settings, read at its start.
struct HarnessRunOptions {
  // The local runtime's base address (used when claude or codex is routed to a local model).
  std::string address;
  // Where the run's private folder is made.
  std::filesystem::path temp_root = std::filesystem::temp_directory_path();
  // Whether the program's own environment holds paid keys (usage counts as money spent).
  PaidKeys keys = PaidKeys::from_environment();
  // How long a tool whose output ended may take to exit before its group is killed.
  std::chrono::milliseconds exit_wait{10000};
  // How often the stop flag is looked at while the tool is silent.
  std::chrono::milliseconds stop_poll{150};
  // After a polite SIGTERM to the group on stop, the time before SIGKILL.
  std::chrono::milliseconds term_grace{100};
  // Antigravity in Read only runs under bwrap when it works here (off: the git check alone).
  bool read_only_mount = true;
  // Lines longer than this are cut (the rest is dropped); the channel holds this many lines.
  std::size_t max_line = std::size_t{64} << 20;
  std::size_t channel_lines = 1024;
};

// Runs the tool for `run` and pushes its events to the end (its final status included).
void run_cli_agent(const runs::LiveRunPtr& run, const HarnessRunOptions& options);

}  // namespace mv::cli
