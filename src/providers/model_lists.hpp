#pragma once
// The model lists of cloud providers: the OpenAI-style listing ("<base_url>/models"), read into
// ProviderModel entries, with the models the user typed in by hand added, and a process-wide
// cache that keeps each fetched list for ten minutes so that the pickers do not ask the
// provider on every call.
//
// A provider of the "sdwebui" preset (a local image server) has an empty model list here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "providers/config.hpp"

namespace mv::app {
class AppState;
}

namespace mv::providers {

// How long a fetched list stays fresh.
inline constexpr std::chrono::seconds kModelListTtl{600};
// The limit on the whole listing request, reading of the reply included.
inline constexpr std::chrono::seconds kModelListTimeout{45};
// The most models kept of one provider's listing: a longer one is cut to its first (in the
// listing's order), and the cut is told (all_models).
inline constexpr std::size_t kModelsPerProvider = 2000;

// One model of one provider, as listed.
struct ProviderModel {
  std::string id;
  std::optional<std::uint64_t> context_length;  // absent for none, a non-integer or 0
  // Input and output price in US dollars per million tokens; both or neither.
  std::optional<std::pair<double, double>> prices;
  bool free = false;
  std::optional<bool> tools;
  std::optional<bool> output_text;

  // A model typed in by hand: its id and nothing else.
  static ProviderModel manual(std::string id);
  bool operator==(const ProviderModel&) const = default;
};

// The process-wide cache of fetched lists: key "<provider id>|<base URL>" -> (time stored, list).
// One lock guards the map for a look-up, a store or a removal, never across a request. Stale
// entries stay until they are replaced; at most kModelListsKept are kept, a new key taking the
// place of the one stored longest ago. The clock and the freshness limit can be replaced for
// tests.
inline constexpr std::size_t kModelListsKept = 64;

// The fetched model lists by key (see above); every method may be called from any thread.
class ModelListCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // One per application state; not copied.
  ModelListCache() = default;
  ModelListCache(const ModelListCache&) = delete;
  ModelListCache& operator=(const ModelListCache&) = delete;

  // A copy of the list stored under key when it is younger than the freshness limit, and in
  // `listed` how many the provider listed (0 when none were cut).
  std::optional<std::vector<ProviderModel>> fresh(const std::string& key, std::size_t* listed = nullptr) const;
  // Stores (at, list) under key, replacing any entry there; `listed` as fetch_models gives it.
  void store(const std::string& key, Clock::time_point at, std::vector<ProviderModel> list, std::size_t listed = 0);
  // True the first time a note is asked about (until the cache forgets it): a sentence about a
  // listing is told once, not on every look at the lists.
  bool first_report(const std::string& note);
  void remove(const std::string& key);
  bool contains(const std::string& key) const;

  // The cache's clock (the steady clock, or a test's).
  Clock::time_point now() const;

  // Tests: a clock of their own (nullptr: the steady clock), another freshness limit, an empty
  // map.
  void set_clock(Now now);
  void set_ttl(std::chrono::steady_clock::duration ttl);
  void clear();

 private:
  // A list and when it was stored; m_ guards entries_, now_ and ttl_.
  struct Entry {
    Clock::time_point at;
    std::vector<ProviderModel> list;
    std::size_t listed = 0;
  };
  mutable std::mutex m_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> reported_;  // at most kModelListsKept notes
  Now now_;
  Clock::duration ttl_ = kModelListTtl;
};

// The cache of this application state, made on first use (kept in AppState::parts).
ModelListCache& model_cache(app::AppState& state);

// "<id>|<base_url>", both exactly as configured.
std::string cache_key(const ProviderConfig& config);

// One listing entry (a string, or an object with a string "id"); nullopt skips it.
std::optional<ProviderModel> parse_model_entry(const json::Ordered& entry);

// Asks the provider now, with no cache. Every failure is one sentence naming the provider, with
// its key and any bearer token redacted. A listing of more than kModelsPerProvider models is
// cut to its first; `listed` (when given) is then set to how many it had, else to 0. Blocking.
Result<std::vector<ProviderModel>> fetch_models(app::AppState& state, const ProviderConfig& config,
                                                std::size_t* listed = nullptr);

// The provider's list: the cached one while fresh, else a fetch (stored when it succeeds), with
// the hand-typed models added; when the fetch fails, the hand-typed models alone, or the error
// when there are none. Does not look at `enabled`. `listed` as fetch_models sets it. Blocking.
Result<std::vector<ProviderModel>> list_models(app::AppState& state, const ProviderConfig& config,
                                               std::size_t* listed = nullptr);

}  // namespace mv::providers
