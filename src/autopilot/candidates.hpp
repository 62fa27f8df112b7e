#pragma once
// The snapshot a choice is made from, the comparable record of each candidate model, and the two
// filters every mode applies (a mode's admission rules and the task-kind test). The snapshot is
// gathered anew for every choice; nothing is cached between choices.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "autopilot/settings.hpp"
#include "evals/runs.hpp"
#include "lab/results.hpp"
#include "providers/all_models.hpp"
#include "providers/config.hpp"
#include "usage/pricing.hpp"

namespace mv::app {
class AppState;
}

namespace mv::autopilot {

// The OpenRouter API host; a provider at it (or below it) is an OpenRouter provider.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

// One model of a configured provider.
struct CloudCandidate {
  std::optional<std::uint64_t> context_length;
  std::string id;                 // "<provider id>::<model>"
  bool on_this_computer = false;  // the provider's base URL is on a loopback host
  bool openrouter = false;
  bool price_free = false;
  std::optional<bool> tools_hint;
  std::optional<bool> output_text;
};

// The newest finished eval run of a model (built-in harness, at least 5 tasks).
struct EvalScore {
  std::string suite;
  double pass_rate = 0;
  std::uint64_t median_duration_ms = 0;
  std::uint32_t passed = 0;
  std::uint32_t total = 0;
};

// What a choice is made from, read once (settings, models, lab results, prices, eval scores);
// the scored candidates point into it.
struct AutopilotCandidates {
  AutopilotSettings settings;
  std::vector<std::string> local_models;
  std::vector<CloudCandidate> cloud_models;
  std::optional<std::string> default_model;  // as stored, not blank
  std::optional<std::string> remote_host;    // the local runtime's host when it is another computer
  std::map<std::string, lab::LabResult> lab_results;
  std::map<std::string, usage::ModelPrice> user_prices;
  std::map<std::string, EvalScore> eval_scores;
};

// One candidate as the rankings compare it. `eval` and `cloud` point into the snapshot it was
// scored from, which must outlive it.
struct ScoredCandidate {
  std::optional<double> lab_tokens_per_second;  // present with a Lab result
  std::optional<double> price;                  // input + output
  bool user_priced = false;
  double price_in = 0;
  double price_out = 0;
  std::optional<std::uint64_t> context_length;
  std::string id;
  std::optional<std::string> lab_grade;  // present with a Lab result
  const EvalScore* eval = nullptr;
  const CloudCandidate* cloud = nullptr;  // null for the local runtime's models
  bool on_this_computer = false;
  bool remote_runtime = false;
};

// The order of a candidate's Lab grade when rankings sort by it: A, B, untested, C, then the rest.
int grade_rank(const ScoredCandidate& c);

// The built-in list of models known to work as agents on this computer, best first.
const std::vector<std::string>& known_good_agent_models();

// The candidate flags of one entry of the combined model list, against the configured providers.
CloudCandidate cloud_candidate(const providers::ModelEntry& entry,
                               const std::vector<providers::ProviderConfig>& configured);
// The eval scores of saved runs given newest first: the newest counting run of each model.
std::map<std::string, EvalScore> eval_scores(const std::vector<evals::EvalRun>& runs);

// Gathers the snapshot. Blocking: it waits for the combined model list (local runtime and every
// enabled provider). Takes the database lock only to read prices and eval runs. Never fails.
AutopilotCandidates candidates(app::AppState& state);

// Every local model, then every cloud model whose id is not also a local model's name.
std::vector<ScoredCandidate> score_candidates(const AutopilotCandidates& snapshot);

// Whether a candidate may do the task (a chat or draft model, or one with tools for agents).
bool suits_task(AutopilotTask task, bool require_tools_chat, const std::vector<CloudCandidate>& cloud_models,
                const ScoredCandidate& c);

// The scored candidates the rules admit (with local_only: only this computer's, or also the
// remote runtime's with allow_remote) that suit the task; a draft with none suiting gets every
// admitted one.
std::vector<ScoredCandidate> admitted(AutopilotTask task, const AutopilotCandidates& snapshot,
                                      const AutopilotModeConfig& rules, bool local_only);

}  // namespace mv::autopilot
