#pragma once
// The orders and texts the modes share: the local order, the reason shown for a local pick, the
// best local model, the free cloud models, readable model names and the best Lab-tested model.
// Pure functions of a snapshot (or of the Lab results).
//
// Every comparison of 64-bit floats here gives NaN a fixed place (after every number, whichever
// way the order runs), so each order is a strict weak ordering and a sort stays well defined.

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autopilot/candidates.hpp"
#include "base/json.hpp"

namespace mv::autopilot {

// One choice: the model id, the reason shown to the user, and where it came from
// ("setting", "lab", "eval", "price", "free").
struct AutopilotPick {
  std::string model;
  std::string reason;
  std::string source;

  json::Ordered to_json() const;  // {"model","reason","source"}
  bool operator==(const AutopilotPick&) const = default;
};

// The quick models, best first.
const std::vector<std::string>& quick_models();
// The built-in free pair of a task kind (OpenRouter model names).
const std::vector<std::string>& builtin_free_models(AutopilotTask task);

// Ascending order of two floats with NaN after every number and equal to another NaN.
std::weak_ordering compare_ascending(double a, double b);
// Descending order (higher first) with NaN after every number.
std::weak_ordering compare_descending(double a, double b);

// Billions of parameters named in the id's model part ("qwen3:14b" 14), or the largest finite
// double when it names none.
double param_size(std::string_view id);

// The order of the quick models; a total order (the id decides last).
std::weak_ordering quick_order(const ScoredCandidate& a, const ScoredCandidate& b);
// The local order of a task kind; a total order (the id decides last).
std::weak_ordering known_good_order(AutopilotTask task, const ScoredCandidate& a, const ScoredCandidate& b);

// "Lab grade A, 31 tok/s, local" and the like.
std::string local_reason(const ScoredCandidate& c);

// The local mode's best candidate, source "lab".
std::optional<AutopilotPick> best_local(AutopilotTask task, const AutopilotCandidates& snapshot);

// The free cloud models that qualify for the task, best first. The returned records point into
// the snapshot.
std::vector<ScoredCandidate> free_cloud_models(AutopilotTask task, const AutopilotCandidates& snapshot,
                                               const std::optional<std::string>& excluded = std::nullopt);

// "nvidia/nemotron-3.5-super-vl:free" -> "nemotron-3.5-super-vl".
std::string base_name(std::string_view id);
// "nvidia/nemotron-3.5-super-vl:free" -> "Nemotron 3.5 Super VL".
std::string display_name(std::string_view id);

// A name's Lab rank for best_lab_model (smaller is better).
int lab_rank(const std::map<std::string, lab::LabResult>& lab, const std::vector<std::string>& preference,
             const std::string& name);
// The best-ranked name (then the earliest in the preference list, then the earliest name).
std::optional<std::string> best_lab_model(const std::map<std::string, lab::LabResult>& lab,
                                          const std::vector<std::string>& preference,
                                          const std::vector<std::string>& names);

}  // namespace mv::autopilot
