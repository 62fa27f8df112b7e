#pragma once
// The engine: given a task kind, a mode and a snapshot, at most one pick. Each mode ranks in its
// own way; local, economy and best let the user's `prefer` list win; a mode that finds nothing
// applies its fallback; manual reproduces the program's fixed choice. Pure: reads only the
// snapshot.

#include <optional>

#include "autopilot/candidates.hpp"
#include "autopilot/rankings.hpp"

namespace mv::autopilot {

// The pick of a mode's rules, or nothing when no candidate suits.
std::optional<AutopilotPick> pick_by_mode(AutopilotTask task, AutopilotMode mode, const AutopilotCandidates& snapshot);

// The manual choice: quick models, the saved default, the known-good list, the first installed.
std::optional<AutopilotPick> pick_local(AutopilotTask task, const AutopilotCandidates& snapshot);

// The economy mode's strict "less than" (for a stable sort), under the rules' local_providers_free.
struct EconomyOrder {
  AutopilotTask task;
  bool local_providers_free = true;
  bool operator()(const ScoredCandidate& a, const ScoredCandidate& b) const;
};
EconomyOrder economy_order(AutopilotTask task, const AutopilotModeConfig& rules);

// The best mode's order without eval data: cloud (and remote) first, Lab grade, Lab speed, the
// saved default model, then the id.
struct NoEvalOrder {
  std::optional<std::string> default_model;
  bool operator()(const ScoredCandidate& a, const ScoredCandidate& b) const;
};
NoEvalOrder no_eval_order(const AutopilotCandidates& snapshot);

// A price as the economy text writes it: no decimals when whole, else two.
std::string price_text(double price);

}  // namespace mv::autopilot
