#pragma once
// What a harness run makes of its tool's output once it has been read: the usage record of each
// usage report, and the closing events of a run whose output ended.

#include <optional>
#include <string>

#include "cli/stream.hpp"
#include "runs/records.hpp"
#include "usage/recording.hpp"

namespace mv::cli {

// Whether the program's own environment holds a non-empty ANTHROPIC_API_KEY / OPENAI_API_KEY:
// then Claude Code's / Codex's cost is money spent through a key, not an equivalent of a plan.
struct PaidKeys {
  bool anthropic = false;
  bool openai = false;
  static PaidKeys from_environment();
};

// One usage report as the record filed for the run (source "agent"; the ref is the run's, set by
// the recorder).
usage::UsageCall usage_call(const CliUsage& u, const runs::AgentConfig& c, const CliStreamState& s,
                            const PaidKeys& keys);

// The events that close a run whose output ended and whose process ended with `exit_code`
// (nothing: killed, or the end could not be read), after finish_stream: "done" with the final
// answer, or the error naming the exit and the last plain lines (with a sign-in hint for Gemini
// and Antigravity), then the final status. When the tool already reported an error, the status
// "failed" alone.
Events closing_events(const CliStreamState& s, std::optional<int> exit_code);

}  // namespace mv::cli
