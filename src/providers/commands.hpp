#pragma once
// The provider commands: list, save (with the API key into the secret store, never into
// settings) and delete the stored cloud providers; test one provider; list one provider's model
// ids; and the combined model list of every source.
//
// Three stores are kept in step: the "providers" setting (the list of ProviderConfig), the
// secret store's "provider:<id>" items, and the "providers_keyed" setting (the ids whose key is
// saved, so that listing never opens the secret store). The key is written or removed first,
// the keyed list second, the provider list last.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "providers/config.hpp"

namespace mv::app {
class AppState;
class CommandTable;
}  // namespace mv::app

namespace mv::providers {

// One provider as list_providers shows it: its configuration and whether a key is saved.
struct ProviderListing {
  ProviderConfig config;
  bool has_key = false;

  // The configuration's keys, then "has_key".
  json::Ordered to_json() const;
};

// The answer of test_provider.
struct ProviderTestResult {
  bool ok = false;
  std::uint32_t model_count = 0;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;

  json::Ordered to_json() const;  // ok, model_count, latency_ms, error
};

// The id proposed for a new provider named `name`: lower-cased, each run of characters other
// than a-z and 0-9 turned into "-", "-" stripped at both ends ("provider" when nothing is left),
// then "-2", "-3", ... appended until no provider in `existing` has it.
std::string propose_provider_id(std::string_view name, const std::vector<ProviderConfig>& existing);

// The stored providers with has_key from "providers_keyed"; never fails.
std::vector<ProviderListing> list_with_keys(app::AppState& state);
// Removes every occurrence of id from "providers_keyed" and appends it when keyed.
Status mark_keyed(app::AppState& state, std::string_view id, bool keyed);
// Writes the list to "providers".
Status save_list(app::AppState& state, const std::vector<ProviderConfig>& list);

// Checks and stores one provider. api_key: nullopt keeps the saved key; a text that is empty
// after trimming removes it; any other text is stored trimmed.
Status save_provider(app::AppState& state, ProviderConfig config, const std::optional<std::string>& api_key);
// Removes every provider with the id, and its key.
Status delete_provider(app::AppState& state, const std::string& id);

// Blocking.
Result<ProviderTestResult> test_provider(app::AppState& state, const std::string& id);
Result<std::vector<std::string>> provider_models(app::AppState& state, const std::string& id);

// list_providers, save_provider, delete_provider, test_provider, provider_models and
// list_all_models.
void register_provider_commands(app::CommandTable& table);

}  // namespace mv::providers
