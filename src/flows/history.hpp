#pragma once
// Flow run history: the record of each finished run (its nodes' final states and outputs and
// its log) and the flow_runs table that keeps the newest 30 of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/database.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "flows/model.hpp"

namespace mv::flows {

// A node's state in a run's record, and its stored name ("waiting" ... "gate").
enum class NodeState { waiting, running, done, skipped, failed, gate };

// The stored name of a state ("waiting" ... "gate").
std::string_view state_name(NodeState s);

// One node of a run's record.
struct NodeRecord {
  std::string id;
  std::string title;
  NodeKind kind = NodeKind::start;
  NodeState state = NodeState::skipped;
  std::string output;
  std::optional<std::string> error;
  // from_json throws json::DecodeError; to_json writes what from_json reads.
  json::Ordered to_json() const;
  static NodeRecord from_json(const json::Ordered& v);
};

// One run of a flow, as stored and as the history lists it.
struct RunRecord {
  std::string id;
  std::string flow_name;
  std::string started_at;
  std::string finished_at;
  std::string status;  // "done", "failed" or "stopped"
  std::string result;
  std::vector<NodeRecord> nodes;
  std::vector<std::string> log;
  // Not part of the stored record: set on the "finished" event when storing it failed.
  std::optional<std::string> save_error;
  // from_json throws json::DecodeError; to_json writes what from_json reads.
  json::Ordered to_json() const;
  static RunRecord from_json(const json::Ordered& v);
};

// The history keeps the newest this many runs.
inline constexpr std::int64_t kHistoryKept = 30;

namespace history {

// Stores the record and trims the table to its newest 30 (the caller holds the database lock).
Status save_record(app::Connection& db, const RunRecord& record);
// Newest first, at most `limit`; rows that no longer read as a record are left out.
Result<std::vector<RunRecord>> list(app::Connection& db, std::uint32_t limit);
Status clear(app::Connection& db);

}  // namespace history

}  // namespace mv::flows
