#pragma once
// agent_arena_start: the request's checks, the one-arena slot, a snapshot of the project's
// tracked changes, one detached worktree per contender inside the arena work folder, the first
// record, and the runner started on a thread of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/invoke.hpp"
#include "arena_agents/runner.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "runs/records.hpp"

namespace mv::arena_agents {

// One contender as the page asks for it; from_json throws json::DecodeError.
struct ContenderReq {
  runs::Harness harness = runs::Harness::wren;
  std::string model;
  static ContenderReq from_json(const json::Ordered& v);
};

// An arena as the page asks for it.
struct ArenaRequest {
  std::string project_path;
  std::string objective;
  std::optional<std::string> verify;
  std::optional<std::uint32_t> timeout_min;
  std::vector<ContenderReq> contenders;
  // An object (unknown keys ignored) or an array of the five values in this order.
  static ArenaRequest from_json(const json::Ordered& v);
};

// Nothing when the request passes, else the message of the first failing check.
std::optional<std::string> validate_request(const ArenaRequest& req);
// The time limit of one contender: 5 to 60 minutes, 20 when none is given.
std::chrono::milliseconds contender_limit(std::optional<std::uint32_t> timeout_min);

// Everything up to the runner's start; the new arena's id, or one sentence for the user. `run`
// receives the context (the command hands it to a thread; tests may run it where they like);
// `stop_for` makes the arena's cancel token from its id (the command's is also cancelled at the
// program's exit).
Result<std::string> start_arena(const std::filesystem::path& data_dir, const std::shared_ptr<runner::State>& slots,
                                const ArenaRequest& req, runner::Host host,
                                const std::function<void(runner::RunContext)>& run,
                                const std::function<CancelToken(const std::string& id)>& stop_for = {});

}  // namespace mv::arena_agents
