#pragma once
// The run meter: how far a run has got. It reads a run's events one at a time and keeps a short
// list of evidence (file changes, and shell commands that ran tests or builds with their
// outcome); from the evidence it derives the run's stage ("planned", "changed", "built",
// "tested", "verified") and whether earlier passing checks went stale because files changed
// after them. The same for the built-in agent and every CLI harness: it knows the tool names of
// both. Nothing here fails or locks; callers hold the run's state lock.
// What only this module's files use (the tool names, the write check) is in internal/meter.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "runs/records.hpp"

namespace mv::runs::meter {

// One piece of the meter's evidence, a copy owned by whoever holds it.
struct MeterEvidence {
  std::string kind;       // "file", "test" or "build"
  std::string label;      // what is shown: the file change, or the command (120 characters at most)
  bool ok = true;         // a check that passed; always true for a file change
  std::string at;         // the event's time (RFC 3339)
  std::string excerpt;    // the check's output, trimmed, 400 characters at most
  std::uint64_t seq = 0;  // the position of the event that produced it
  bool stale = false;     // set only in a RunMeter: a passing check older than the last file change

  json::Ordered to_json() const;  // kind, label, ok, at, excerpt, seq, stale
};
BOOST_DESCRIBE_STRUCT(MeterEvidence, (), (kind, label, ok, at, excerpt, seq, stale))

// What the stage is derived from, kept up to date as evidence is added (in seq order), so the
// stage of a run is known after each event without walking its evidence.
struct StageTally {
  std::optional<std::uint64_t> last_file;         // the newest file change
  std::optional<std::uint64_t> test_after_file;   // the newest passing test newer than it
  std::optional<std::uint64_t> build_after_file;  // the same for builds
  std::optional<std::uint64_t> last_failed;       // the newest failing test or build
  bool any_passing_test = false;                  // a passing test at all
  bool any_passing_build = false;                 // a passing build at all
  bool test_before_file = false;                  // a passing test older than the newest file change
  bool build_before_file = false;                 // the same for builds
};

// The meter's running state of one run; changed only by classify_steps (under the run's state
// lock for a live run).
struct MeterState {
  std::vector<MeterEvidence> evidence;                            // in seq order; added to only through classify_steps
  StageTally tally;                                               // kept in step with `evidence`
  std::unordered_map<std::string, std::string> pending_commands;  // call_id -> command
  // What the patterns said of commands already seen (agents repeat their test and build
  // commands): command -> (kind of its result, whether it may write files). Emptied when full.
  std::unordered_map<std::string, std::pair<std::string, bool>> command_facts;
  std::uint64_t next_seq = 0;  // the seq the next event fed gets
};

// Feeds one event; may add one evidence item. The event's seq is the state's counter. Never
// fails; the patterns are compiled on the first call, thread-safely.
void classify_steps(MeterState& state, const StoredEvent& ev);

// (stage, stale flag) of an evidence list for a run in `state` on `harness`: "verified" only for
// a finished built-in run whose newest passing test no failing check followed.
std::pair<std::string, bool> stage_of(const std::vector<MeterEvidence>& evidence, std::string_view state,
                                      Harness harness);

// The same as stage_of(state.evidence, ...), from the tally: no walk over the evidence.
std::pair<std::string, bool> stage_of(const MeterState& meter, std::string_view state, Harness harness);

// The meter as shown: stage, stale flag, and the evidence with each passing check that is older
// than the last file change marked stale.
struct RunMeter {
  std::string stage = "planned";  // "planned", "changed", "built", "tested" or "verified"
  bool stale = false;             // an earlier passing check went stale and none passed since
  std::vector<MeterEvidence> evidence;

  json::Ordered to_json() const;  // stage, stale, evidence
};
BOOST_DESCRIBE_STRUCT(RunMeter, (), (stage, stale, evidence))

}  // namespace mv::runs::meter
