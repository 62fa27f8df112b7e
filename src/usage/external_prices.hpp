#pragma once
// The external price list: the public model list of the OpenRouter model router, reduced to
// per-million-token prices, kept in the cache file "openrouter-prices.json" in the application
// data folder and in one shared copy per application state (a module state in AppState::parts,
// `PriceListCopy`).
//
// The shared copy is immutable and shared by reference counting: a reader keeps the version it
// got alive after a refresh has published a newer one. It has a lock of its own; lock order is
// the database lock first, then this one (callers holding the database lock may call
// load_cache; nothing takes the database lock while holding this one).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::app {
class AppState;
}

namespace mv::usage::pricing {

// One model of the router's list; prices in US dollars per million tokens, six decimals.
struct OrModel {
  std::string id;  // exactly as the router gave it
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;  // prompt tokens read from the provider's cache
};

// The router's price list as fetched and cached on disk.
struct OrCache {
  std::int64_t fetched_at = 0;  // Unix seconds (UTC) at which the router's reply was received
  std::vector<OrModel> models;  // in the router's order; ids are not de-duplicated
};

// Shared and never changed once made: readers keep theirs while a refresh replaces it.
using SharedOrCache = std::shared_ptr<const OrCache>;

// The cache file's name in the data folder.
inline constexpr std::string_view kCacheFileName = "openrouter-prices.json";

// The shared copy of one application state. A background refresh keeps the shared_ptr alive.
class PriceListCopy {
 public:
  // The shared copy; when it is still empty, the cache file of `data_dir` is read and parsed
  // (under the copy's lock, so concurrent first callers read it once) and becomes the shared
  // copy. A missing or unusable file gives nullptr and is tried again on the next call. Once the
  // copy is filled the file is not read again. Never fails; any thread.
  SharedOrCache load(const std::filesystem::path& data_dir);
  // Publishes a new list as the shared copy (the refresh does this after a successful download).
  void replace(SharedOrCache list);

 private:
  // Guards list_.
  std::mutex m_;
  SharedOrCache list_;
};

// The state's copy, made on first use.
std::shared_ptr<PriceListCopy> price_list_copy(app::AppState& state);

// price_list_copy(state)->load(state.data_dir).
SharedOrCache load_cache(app::AppState& state);

// Reads the cache file's text. Keys in any order, unknown keys ignored; nullopt (unusable) when
// the text is not JSON, a key occurs twice, "fetched_at" is not an integer in the signed 64-bit
// range, "models" is not an array, a model lacks "id", "input" or "output" or has a value of the
// wrong type, or anything but white space follows. "cache_read" may be missing or null.
std::optional<OrCache> parse_cache(std::string_view text);

// The file form: one compact object {"fetched_at":N,"models":[{"id","input","output",
// "cache_read" only when present}]}.
std::string write_cache(const OrCache& list);

}  // namespace mv::usage::pricing
