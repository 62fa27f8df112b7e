#pragma once
// Resume and follow-up: a run is never restarted in place. Carrying on with a run that stopped
// early (resume) or asking a finished run for more changes (follow-up) starts a new run whose
// objective is composed from the old one, takes over its checkpoints and links the two runs.
// Every continuation, of any run, runs under one process-wide lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/states.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"

namespace mv::agent {

// The markers that join a conversation's prompts.
inline constexpr std::string_view kFollowUpMarker = "— FOLLOW-UP —";
inline constexpr std::string_view kContinuingMarker = "— CONTINUING —";

// Both markers removed, white space collapsed to single spaces, cut to 1500 characters.
std::string strip_prompt_markers(std::string_view text);
// The same without the cut.
std::string strip_prompt_markers_full(std::string_view text);

// What a person asked for, for the activity log: the task before both markers, and for a
// follow-up its newest request after " — follow-up: "; never the record the prompt carries.
std::string objective_for_people(std::string_view objective);

// The config of the next run of a conversation, its prompt carrying the earlier run's record.
Result<runs::AgentConfig> follow_up_prompt(runs::AgentConfig config, const runs::AgentSessionSummary& summary,
                                           const std::vector<runs::StoredEvent>& events,
                                           const std::vector<std::string>& extra_paths, const std::string& instruction);
Result<runs::AgentConfig> resume_prompt(runs::AgentConfig config, const runs::AgentSessionSummary& summary,
                                        const std::vector<runs::StoredEvent>& events);

// What a continuation asks for: a resume (no instruction) or a follow-up.
struct ContinuationRequest {
  std::string run_id;
  std::optional<runs::AgentConfig> replacement;  // resume only
  std::optional<std::string> instruction;        // absent: a resume
  std::optional<runs::AccessMode> access;
  std::optional<std::uint32_t> step_limit;
  std::optional<runs::Harness> harness;
  std::optional<std::string> model;
};

// The caller holds the continuation lock (resume_run and follow_up_run take it).
Result<std::string> continue_run(const app::AppHandlePtr& app, const ContinuationRequest& req);

// Start the next run and return its id. Fail with ErrorCode::refused for a run still working or
// already continued ("Wait for this run to finish before asking for changes.", "This run was
// already resumed."), ErrorCode::invalid for an empty or too long instruction (over 4000
// characters), ErrorCode::not_found when the run has no session.
Result<std::string> resume_run(const app::AppHandlePtr& app, const std::string& id,
                               std::optional<runs::AgentConfig> replacement = {});
Result<std::string> follow_up_run(const app::AppHandlePtr& app, const std::string& id, const std::string& instruction,
                                  std::optional<runs::AccessMode> access, std::optional<runs::Harness> harness,
                                  std::optional<std::string> model, std::optional<std::uint32_t> step_limit = {});

}  // namespace mv::agent
