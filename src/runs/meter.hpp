#pragma once
// The run meter: how far a run has got. It reads a run's events one at a time and keeps a short
// list of evidence (file changes, and shell commands that ran tests or builds with their
// outcome); from the evidence it derives the run's stage ("planned", "changed", "built",
// "tested", "verified") and whether earlier passing checks went stale because files changed
// after them. The same for the built-in agent and every CLI harness: it knows the tool names of
// both. Nothing here fails or locks; callers hold the run's state lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "runs/records.hpp"

namespace re2 {
class RE2;
}

namespace mv::runs::meter {

struct MeterEvidence {
  std::string kind;  // "file", "test" or "build"
  std::string label;
  bool ok = true;
  std::string at;
  std::string excerpt;
  std::uint64_t seq = 0;  // the position of the event that produced it
  bool stale = false;

  json::Ordered to_json() const;  // kind, label, ok, at, excerpt, seq, stale
};

// What the stage is derived from, kept up to date as evidence is added (in seq order), so the
// stage of a run is known after each event without walking its evidence.
struct StageTally {
  std::optional<std::uint64_t> last_file;         // the newest file change
  std::optional<std::uint64_t> test_after_file;   // the newest passing test newer than it
  std::optional<std::uint64_t> build_after_file;  // the same for builds
  std::optional<std::uint64_t> last_failed;       // the newest failing test or build
  bool any_passing_test = false;
  bool any_passing_build = false;
  bool test_before_file = false;   // a passing test older than the newest file change
  bool build_before_file = false;  // the same for builds
};

struct MeterState {
  std::vector<MeterEvidence> evidence;  // added to only through classify_steps / push_file_evidence
  StageTally tally;
  std::unordered_map<std::string, std::string> pending_commands;  // call_id -> command
  // What the patterns said of commands already seen (agents repeat their test and build
  // commands): command -> (kind of its result, whether it may write files). Emptied when full.
  std::unordered_map<std::string, std::pair<std::string, bool>> command_facts;
  std::uint64_t next_seq = 0;
};

// The eight command patterns, compiled once on first use and shared read-only by every thread.
struct Patterns {
  const re2::RE2& test;
  const re2::RE2& build;
  const re2::RE2& not_a_run;
  const re2::RE2& prefix;
  const re2::RE2& mutates;
  const re2::RE2& quoted;
  const re2::RE2& redirect;
  const re2::RE2& separator;
};
const Patterns& patterns();

// Feeds one event; may add one evidence item. The event's seq is the state's counter.
void classify_steps(MeterState& state, const StoredEvent& ev);

// (stage, stale flag) of an evidence list for a run in `state` on `harness`.
std::pair<std::string, bool> stage_of(const std::vector<MeterEvidence>& evidence, std::string_view state,
                                      Harness harness);

// The same as stage_of(state.evidence, ...), from the tally: no walk over the evidence.
std::pair<std::string, bool> stage_of(const MeterState& meter, std::string_view state, Harness harness);

// The highest seq among passing items of `kind` newer than `last_file` (when given).
std::optional<std::uint64_t> last_passing(const std::vector<MeterEvidence>& evidence, std::string_view kind,
                                          std::optional<std::uint64_t> last_file);

// Whether a tool call is one of the file tools the meter knows ("Edit", "Write", ...), and the
// path it names: "file_path" when present, else "path"; nothing when that value is not text.
bool is_file_tool(std::string_view name);
std::optional<std::string> file_tool_path(const event::ToolCall& call);

// Whether a shell command may write files (quoted parts and harmless redirections ignored).
bool mutates_files(std::string_view command);

void push_file_evidence(MeterState& state, const StoredEvent& ev, std::uint64_t seq, std::string label);

// The meter as shown: stage, stale flag, and the evidence with each passing check that is older
// than the last file change marked stale.
struct RunMeter {
  std::string stage = "planned";
  bool stale = false;
  std::vector<MeterEvidence> evidence;

  json::Ordered to_json() const;  // stage, stale, evidence
};
RunMeter meter_snapshot(const std::vector<MeterEvidence>& evidence, std::string_view state, Harness harness);

}  // namespace mv::runs::meter
