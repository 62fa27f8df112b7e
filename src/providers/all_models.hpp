#pragma once
// The combined model list: every model the user can pick for chat and agents. The local
// runtime's installed models come first, in its order; then the models of every enabled cloud
// provider (image servers left out), provider by provider in stored order. A source that cannot
// be reached contributes nothing, but a provider's listing that was refused or cut is told: the
// answer fails with it when nothing else could be listed, and it goes to the activity log once
// otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "providers/config.hpp"
#include "providers/model_lists.hpp"

namespace mv::app {
class AppState;
}

namespace mv::providers {

// One model of the combined list the page's pickers show.
struct ModelEntry {
  std::string id;      // a local model's name, or "<provider id>::<model id>"
  std::string label;   // the model's name as its source lists it
  std::string source;  // "local" or "cloud"
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_name;
  std::optional<bool> tools_hint;
  std::optional<std::uint64_t> context_length;
  std::optional<double> price_in;
  std::optional<double> price_out;
  std::optional<bool> price_free;  // true or absent, never false
  std::optional<bool> output_text;

  // The entry of a local model, and of a provider's model.
  static ModelEntry local(const std::string& name);
  static ModelEntry cloud(const ProviderConfig& provider, const ProviderModel& model);

  // Every key always written, absent values as null.
  json::Ordered to_json() const;
};

// The combined list, and a sentence for each enabled provider whose listing was refused (its
// error) or cut ("{name} lists {n} models; only the first 2000 are offered.").
struct AllModels {
  std::vector<ModelEntry> models;
  std::vector<std::string> notes;
};

// Blocking: one local request, then every provider's listing at the same time, so the slowest
// provider (not the sum of them) bounds the wait.
AllModels all_models_noted(app::AppState& state);
// The list alone, for choosing a model (autopilot).
std::vector<ModelEntry> all_models(app::AppState& state);
// The list as list_all_models answers it: the notes joined as its error when the list is empty
// (ErrorCode::unavailable), else each note logged once (warn) beside the list.
Result<std::vector<ModelEntry>> answer_all_models(app::AppState& state);

}  // namespace mv::providers
