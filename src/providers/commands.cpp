/*
 * Answers the provider commands by loading a whole setting, changing the copy in memory and
 * writing it back whole. Saving and deleting stop at the first store that refuses, so the provider
 * list is written only after the key steps have succeeded. Testing and model listing look the
 * provider up by id and go through the model-list code, and a successful test of a model-listing
 * provider also refills the shared model cache. Work that may wait for a server is handed to the
 * runtime with a shared pointer that keeps the state alive.
 */
#include "providers/commands.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "images/sdwebui_probe.hpp"
#include "providers/all_models.hpp"
#include "providers/model_lists.hpp"
#include "providers/secrets.hpp"

namespace mv::providers {

namespace {

// The source label of the activity-log lines written here.
constexpr const char* kSource = "providers";

// The stored providers; a missing or unreadable setting is an empty list.
std::vector<ProviderConfig> stored_providers(app::AppState& state) {
  auto v = state.settings_get("providers");
  if (!v) return {};
  auto list = from_setting(*v);
  // from_setting refuses the list as a whole for one bad entry, so the result is then empty, not
  // partial.
  if (!list) return {};
  return std::move(list).value();
}

// The ids in "providers_keyed"; a missing or unreadable setting is empty.
std::vector<std::string> keyed_ids(app::AppState& state) {
  std::vector<std::string> out;
  auto v = state.settings_get("providers_keyed");
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    // Elements that are not strings are skipped, and the ids around them still count.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Removes the provider's key. A provider that has no saved key (not in "providers_keyed") has
// nothing to remove, so a keyring that cannot be reached or read is no failure for it: only one
// with a key needs the keyring, which then keeps the key until it can be removed.
Status forget_key(app::AppState& state, const std::string& id) {
  // The removal is tried before the keyed list is consulted, so a key whose id is missing from
  // that list is still removed whenever the store works.
  Status s = secrets::remove(state, key_id(id));
  if (!s) {
    const std::vector<std::string> keyed = keyed_ids(state);
    if (std::find(keyed.begin(), keyed.end(), id) == keyed.end()) return {};
  }
  return s;
}

// Returns the first match as its own copy: the loop runs over a temporary list, so moving an
// element out of it does not touch the stored setting.
std::optional<ProviderConfig> find_provider(app::AppState& state, std::string_view id) {
  for (auto& p : stored_providers(state)) {
    if (p.id == id) return std::move(p);
  }
  return std::nullopt;
}

// The id becomes part of "provider:<id>", of the cache key "<id>|<url>" and of model ids
// "<id>::<model>". As neither ":" nor "|" is accepted, those texts keep a clear border. "my-api_2"
// passes; "MyApi" and an empty id do not.
bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool holds_white_space(std::string_view s) {
  // The loop has no step of its own because unicode::next moves pos past the character it reads.
  for (std::size_t pos = 0; pos < s.size();) {
    if (unicode::is_white_space(unicode::next(s, pos))) return true;
  }
  return false;
}

// The cleaned base URL, or nullopt when it is not an http(s) address with a host.
std::optional<std::string> clean_base_url(std::string_view sent) {
  std::string_view url = unicode::trim(sent);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return std::nullopt;
  if (rest.empty() || rest.front() == '/' || holds_white_space(rest)) return std::nullopt;
  return std::string(url);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  // The duration is cut to whole milliseconds, so 1999 microseconds give 1. The lower bound of 0
  // is applied before the cast, where a negative count would turn into a huge unsigned number.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

json::Ordered ProviderListing::to_json() const {
  json::Ordered o = config.to_json();
  o["has_key"] = has_key;
  return o;
}

json::Ordered ProviderTestResult::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["ok"] = ok;
  o["model_count"] = model_count;
  o["latency_ms"] = latency_ms;
  // The key is written even without an error, so every answer has the same four keys.
  o["error"] = json::or_null(error);
  return o;
}

// ---- helpers ---------------------------------------------------------------------------------

std::string propose_provider_id(std::string_view name, const std::vector<ProviderConfig>& existing) {
  // "My  API (v2)!" becomes "my-api-v2": a character outside a-z and 0-9 adds "-" only when base
  // is not empty and does not already end in one, and the last "-" is cut afterwards. The bytes of
  // a non-ASCII letter count as such characters too. The result holds nothing that valid_id would
  // refuse.
  std::string base;
  for (char c : unicode::to_lower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) base += c;
    else if (!base.empty() && base.back() != '-') base += '-';
  }
  while (!base.empty() && base.back() == '-') base.pop_back();
  if (base.empty()) base = "provider";
  const auto taken = [&](const std::string& id) {
    return std::any_of(existing.begin(), existing.end(), [&](const ProviderConfig& p) { return p.id == id; });
  };
  // With "openai" and "openai-2" taken, n goes from 2 to 3 and the answer is "openai-3". The loop
  // ends because the existing list is finite.
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);
  return id;
}

std::vector<ProviderListing> list_with_keys(app::AppState& state) {
  // Read once, so all providers are judged by the same list.
  const std::vector<std::string> keyed = keyed_ids(state);
  std::vector<ProviderListing> out;
  for (auto& p : stored_providers(state)) {
    // Worked out before the next line, which moves p.id away with the rest of p.
    const bool has = std::find(keyed.begin(), keyed.end(), p.id) != keyed.end();
    out.push_back(ProviderListing{std::move(p), has});
  }
  return out;
}

Status mark_keyed(app::AppState& state, std::string_view id, bool keyed) {
  std::vector<std::string> ids = keyed_ids(state);
  // Removing before appending keeps an id in the list at most once, however often its key is
  // saved. Marking "a" in ["a", "b"] gives ["b", "a"].
  std::erase(ids, std::string(id));
  if (keyed) ids.emplace_back(id);
  return state.settings_set("providers_keyed", json::Value(ids));
}

// Replaces the whole setting, so the caller must pass every provider and not just the changed one.
// The records are read back by key name, so the key order after to_sorted does not matter.
Status save_list(app::AppState& state, const std::vector<ProviderConfig>& list) {
  json::Ordered array = json::Ordered::array();
  for (const auto& p : list) array.push_back(p.to_json());
  return state.settings_set("providers", json::to_sorted(array));
}

// ---- commands --------------------------------------------------------------------------------

Status save_provider(app::AppState& state, ProviderConfig config, const std::optional<std::string>& api_key) {
  // Trimmed before any use, so the id that is checked is also the one compared with the stored ids
  // and built into the key's id.
  config.id = std::string(unicode::trim(config.id));
  config.name = std::string(unicode::trim(config.name));
  if (!valid_id(config.id)) return fail(ErrorCode::invalid, "Provider id must be lowercase letters, digits, - or _.");
  if (config.name.empty()) return fail(ErrorCode::invalid, "Give the provider a name.");
  auto base = clean_base_url(config.base_url);
  if (!base) {
    return fail(ErrorCode::invalid, "Invalid base URL \"" + config.base_url +
                                        "\": it must start with http:// or https:// and include a host.");
  }
  config.base_url = std::move(*base);
  // Blank lines are dropped: [" m1 ", "  "] is stored as ["m1"]. If nothing remains, the list is
  // stored empty, not turned into an absent one.
  if (config.manual_models) {
    std::vector<std::string> kept;
    for (const auto& m : *config.manual_models) {
      std::string_view t = unicode::trim(m);
      if (!t.empty()) kept.emplace_back(t);
    }
    config.manual_models = std::move(kept);
  }

  std::vector<ProviderConfig> list = stored_providers(state);
  const auto existing =
      std::find_if(list.begin(), list.end(), [&](const ProviderConfig& p) { return p.id == config.id; });
  // Kept as a bool because push_back below may invalidate the iterator, and the log line still
  // needs the answer.
  const bool existed = existing != list.end();

  if (api_key) {
    // A key of blanks is no key: it is removed, not stored as an empty secret marked as saved.
    const std::string_view key = unicode::trim(*api_key);
    const bool keyed = !key.empty();
    // The secret is changed first, and a failure returns before the id is marked, so has_key is
    // not switched on for a key that could not be stored.
    Status s = keyed ? secrets::set(state, key_id(config.id), key) : forget_key(state, config.id);
    if (!s) return s;
    // A failure here leaves the provider list as it was. Saving again repeats both key steps
    // without listing the id twice.
    if (Status m = mark_keyed(state, config.id, keyed); !m) return m;
  }

  // The cache key holds only the id and the base URL, so a new API key or new headers would
  // otherwise keep showing the old list until it expires. This must come before config is moved
  // away below.
  model_cache(state).remove(cache_key(config));

  // Copied for the log line, since config is moved from before it is written.
  const std::string name = config.name;
  // An updated provider keeps its place in the list; a new one goes to the end.
  if (existed) *existing = std::move(config);
  else list.push_back(std::move(config));
  if (Status s = save_list(state, list); !s) return s;

  state.activity_log("info", kSource, "Provider " + name + (existed ? " updated" : " added"));
  return {};
}

Status delete_provider(app::AppState& state, const std::string& id) {
  std::vector<ProviderConfig> list = stored_providers(state);
  // The id stands in for the name when no stored provider matches. That case is no error: the
  // steps below still run and clear any key left under the id.
  std::string name = id;
  if (auto it = std::find_if(list.begin(), list.end(), [&](const ProviderConfig& p) { return p.id == id; });
      it != list.end()) {
    name = it->name;
  }
  std::erase_if(list, [&](const ProviderConfig& p) { return p.id == id; });

  // Until save_list runs, the removal exists only in the local copy. If the keyring refuses to
  // give up a saved key, the provider is still listed and the deletion can be repeated.
  if (Status s = forget_key(state, id); !s) return s;
  if (Status s = mark_keyed(state, id, false); !s) return s;
  if (Status s = save_list(state, list); !s) return s;
  state.activity_log("info", kSource, "Provider " + name + " removed (API key deleted from the keyring)");
  return {};
}

// Failures leave in two ways: an unknown id fails the Result, while a server that cannot be
// reached or refuses gives a normal answer with ok false and the reason in error.
Result<ProviderTestResult> test_provider(app::AppState& state, const std::string& id) {
  auto provider = find_provider(state, id);
  if (!provider) return fail(ErrorCode::not_found, "That provider no longer exists.");
  ProviderTestResult r;

  // This preset has a probe of its own that counts image models. The branch needs no saved key
  // here and leaves the model cache alone.
  if (provider->preset == kPresetSdWebUi) {
    if (!state.web_client) return fail(ErrorCode::unavailable, "The program's HTTP client is not available.");
    const auto start = std::chrono::steady_clock::now();
    const images::LocalImageStatus probe = images::sdwebui_probe(*state.web_client, *provider);
    r.latency_ms = elapsed_ms(start);
    r.ok = probe.ok;
    r.model_count = probe.model_count;
    r.error = probe.error;
    if (probe.ok) {
      state.activity_log("info", kSource,
                         "Tested " + provider->name + ": " + std::to_string(probe.model_count) + " image models, " +
                             std::to_string(r.latency_ms) + " ms");
    } else {
      state.activity_log("warn", kSource, "Tested " + provider->name + ": failed (" + probe.error.value_or("") + ")");
    }
    return r;
  }

  // A custom provider may work without a key, so its test goes on. For other presets the answer is
  // given without a request, and latency_ms stays 0.
  if (!secrets::get(state, key_id(provider->id)) && provider->preset != kPresetCustom) {
    r.error = "No API key saved for " + provider->name + ".";
    return r;
  }

  const auto start = std::chrono::steady_clock::now();
  // Calls fetch_models and not list_models, because a cached list would let the test pass without
  // contacting the server.
  auto fetched = fetch_models(state, *provider);
  r.latency_ms = elapsed_ms(start);
  if (!fetched) {
    state.activity_log("warn", kSource, "Tested " + provider->name + ": failed (" + fetched.error() + ")");
    r.error = fetched.error();
    return r;
  }
  // Taken before the list is moved into the cache. It counts the entries left after the limit and
  // the removal of duplicates.
  const std::size_t count = fetched->size();
  model_cache(state).store(cache_key(*provider), model_cache(state).now(), std::move(fetched).value());
  state.activity_log(
      "info", kSource,
      "Tested " + provider->name + ": " + text::count_of(count, "model") + ", " + std::to_string(r.latency_ms) + " ms");
  r.ok = true;
  r.model_count = static_cast<std::uint32_t>(count);
  return r;
}

// Goes through list_models, so the ids may come from the cache and include those typed in by hand.
// A disabled provider is listed as well, since enabled is not looked at.
Result<std::vector<std::string>> provider_models(app::AppState& state, const std::string& id) {
  auto provider = find_provider(state, id);
  if (!provider) return fail(ErrorCode::not_found, "That provider no longer exists.");
  auto listed = list_models(state, *provider);
  if (!listed) return std::move(listed).take_error();
  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (const auto& m : *listed) ids.push_back(m.id);
  return ids;
}

// ---- registration ----------------------------------------------------------------------------

namespace {

using app::AppHandle;
using app::AppState;
using StatePtr = std::shared_ptr<AppState>;

// These adapters fit the functions above to the parameters that register_provider_commands
// describes.
std::vector<ProviderListing> list_providers_cmd(AppState& state) { return list_with_keys(state); }

Status save_provider_cmd(AppState& state, ProviderConfig config, const std::optional<std::string>& api_key) {
  return save_provider(state, std::move(config), api_key);
}

Status delete_provider_cmd(AppState& state, const std::string& id) { return delete_provider(state, id); }

// The closure owns a shared pointer and its own copy of the id, so both outlive this call while
// the blocking work waits or runs.
app::Later<ProviderTestResult> test_provider_cmd(const StatePtr& state, AppHandle& app, std::string id) {
  return app.runtime().on_blocking([state, id = std::move(id)] { return test_provider(*state, id); });
}

app::Later<std::vector<std::string>> provider_models_cmd(const StatePtr& state, AppHandle& app, std::string id) {
  return app.runtime().on_blocking([state, id = std::move(id)] { return provider_models(*state, id); });
}

app::Later<std::vector<ModelEntry>> list_all_models_cmd(const StatePtr& state, AppHandle& app) {
  return app.runtime().on_blocking([state] { return answer_all_models(*state); });
}

}  // namespace

// The descriptors after each handler stand in the order of its parameters, so a change to one
// needs the same change in the other. The quoted names are what callers send.
void register_provider_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.sync("list_providers", list_providers_cmd, state<AppState>());
  // apiKey is optional because save_provider tells an absent key (keep the saved one) from a blank
  // one (remove it).
  table.sync("save_provider", save_provider_cmd, state<AppState>(), arg<ProviderConfig>("config"),
             opt<std::string>("apiKey"));
  table.sync("delete_provider", delete_provider_cmd, state<AppState>(), arg<std::string>("id"));
  table.async("test_provider", test_provider_cmd, state<AppState>(), app_handle(), arg<std::string>("id"));
  table.async("provider_models", provider_models_cmd, state<AppState>(), app_handle(), arg<std::string>("id"));
  table.async("list_all_models", list_all_models_cmd, state<AppState>(), app_handle());
}

}  // namespace mv::providers
