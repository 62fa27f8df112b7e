/*
 * Builds the combined list in one pass and derives the other answers from it. all_models_noted
 * turns each source's records into ModelEntry values and gathers notes beside them; all_models
 * drops the notes, while answer_all_models turns them into an error or log entries.
 */
#include "providers/all_models.hpp"

#include <future>
#include <utility>

#include "app/app_state.hpp"
#include "base/text.hpp"
#include "ollama/local_runtime.hpp"

namespace mv::providers {

ModelEntry ModelEntry::local(const std::string& name) {
  ModelEntry e;
  e.id = name;
  e.label = name;
  e.source = "local";
  return e;
}

ModelEntry ModelEntry::cloud(const ProviderConfig& provider, const ProviderModel& model) {
  ModelEntry e;
  // The prefix keeps equal model ids of two providers apart: provider "p1" with model "m" gives
  // "p1::m".
  e.id = provider.id + "::" + model.id;
  e.label = model.id;
  e.source = "cloud";
  e.provider_id = provider.id;
  e.provider_name = provider.name;
  e.tools_hint = model.tools;
  e.context_length = model.context_length;
  if (model.prices) {
    e.price_in = model.prices->first;
    e.price_out = model.prices->second;
  }
  // A false flag stays absent, so to_json writes null for it.
  if (model.free) e.price_free = true;
  e.output_text = model.output_text;
  return e;
}

json::Ordered ModelEntry::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["label"] = label;
  o["source"] = source;
  o["provider_id"] = json::or_null(provider_id);
  o["provider_name"] = json::or_null(provider_name);
  o["tools_hint"] = json::or_null(tools_hint);
  o["context_length"] = json::or_null(context_length);
  o["price_in"] = json::or_null(price_in);
  o["price_out"] = json::or_null(price_out);
  o["price_free"] = json::or_null(price_free);
  o["output_text"] = json::or_null(output_text);
  return o;
}

AllModels all_models_noted(app::AppState& state) {
  AllModels all;
  std::vector<ModelEntry>& out = all.models;
  // A failed local listing leaves no note, so it cannot by itself make answer_all_models fail.
  if (auto local = ollama::list_tags(state)) {
    for (const auto& m : *local) out.push_back(ModelEntry::local(m.name));
  }

  std::vector<ProviderConfig> providers;
  if (auto stored = state.settings_get("providers")) {
    if (auto list = from_setting(*stored)) {
      for (auto& p : *list) {
        if (p.enabled && p.preset != kPresetSdWebUi) providers.push_back(std::move(p));
      }
    }
  }

  // Every listing at once, each on a thread of its own; the answers are taken in stored order
  // whatever order they finish in.
  std::vector<std::future<Result<std::vector<ProviderModel>>>> pending;
  // Sized in full before a thread starts, because each task holds references into counts and
  // providers. Both are declared before pending, whose futures wait for their threads when
  // destroyed, so an exception here cannot leave a thread with dangling references.
  std::vector<std::size_t> counts(providers.size(), 0);
  pending.reserve(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    pending.push_back(std::async(std::launch::async,
                                 [&state, &p = providers[i], &n = counts[i]] { return list_models(state, p, &n); }));
  }
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // get() must come before counts[i] is read: it waits for the thread that writes it.
    auto listed = pending[i].get();
    if (!listed) {
      all.notes.push_back(listed.error());
      continue;
    }
    if (counts[i] > 0)
      all.notes.push_back(providers[i].name + " lists " + std::to_string(counts[i]) + " models; only the first " +
                          std::to_string(kModelsPerProvider) + " are offered.");
    for (const auto& m : *listed) out.push_back(ModelEntry::cloud(providers[i], m));
  }
  return all;
}

std::vector<ModelEntry> all_models(app::AppState& state) { return all_models_noted(state).models; }

Result<std::vector<ModelEntry>> answer_all_models(app::AppState& state) {
  AllModels all = all_models_noted(state);
  // An empty list without notes is a success; notes "A" and "B" with no models fail as "A B".
  if (all.models.empty() && !all.notes.empty()) return fail(ErrorCode::unavailable, text::join(all.notes, " "));
  for (const auto& note : all.notes)
    if (model_cache(state).first_report(note)) state.activity_log("warn", "providers", note);
  // A member is not moved implicitly on return; without std::move the list would be copied.
  return std::move(all.models);
}

}  // namespace mv::providers
