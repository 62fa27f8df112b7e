/*
 * Fetches a provider's model list over HTTP, reads the several shapes such a list can have, and
 * keeps recent lists in a shared cache. list_models takes a fresh cached list if there is one;
 * otherwise fetch_models asks the server and the answer is stored. Ids typed in by hand are added
 * after that, so what it stores is only what the server sent. Cache methods lock for themselves
 * and no cache lock is held during a request, so two callers may fetch the same list at once, and
 * the later store replaces the earlier.
 */
#include "providers/model_lists.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "app/app_state.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "llm/errors.hpp"
#include "providers/secrets.hpp"

namespace mv::providers {

namespace {

// A JSON number, or a string that reads whole as a decimal floating-point number.
std::optional<double> number_of(const json::Ordered& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  return text::parse_decimal(v.get_ref<const std::string&>());
}

// A per-token price as a price per million tokens, kept to six decimal places.
std::optional<double> per_million(const json::Ordered& entry, const char* pointer) {
  const json::Ordered::json_pointer p(pointer);
  // The pointer test covers a missing level as well, so an entry without "pricing" simply has no
  // price.
  if (!entry.contains(p)) return std::nullopt;
  auto d = number_of(entry.at(p));
  // A value that is no number, not finite or below zero counts as no price.
  if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
  // The first factor turns the price into one per million, the second keeps six decimals through
  // the rounding. A price of 0.0000025 becomes 2.5, then 2500000, and after the division 2.5
  // again.
  return std::round(*d * 1e6 * 1e6) / 1e6;
}

// An unreadable price is not zero, so it cannot make a model count as free.
bool is_zero_price(const json::Ordered& v) {
  auto d = number_of(v);
  return d && *d == 0;
}

bool has_string(const json::Ordered& array, std::string_view s) {
  return std::any_of(array.begin(), array.end(),
                     [&](const json::Ordered& e) { return e.is_string() && e.get_ref<const std::string&>() == s; });
}

// A header value of visible ASCII (spaces and tabs allowed).
bool visible_ascii(std::string_view s) {
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7e). An empty text passes.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

// Only the id is known for a typed-in model; the other fields keep their defaults.
ProviderModel ProviderModel::manual(std::string id) {
  ProviderModel m;
  m.id = std::move(id);
  return m;
}

// ---- cache -----------------------------------------------------------------------------------

std::optional<std::vector<ProviderModel>> ModelListCache::fresh(const std::string& key, std::size_t* listed) const {
  // Read before locking, because now() takes m_ itself and would otherwise lock it a second time.
  const auto t = now();
  std::lock_guard lk(m_);
  auto it = entries_.find(key);
  // An entry whose age equals ttl_ is already stale. It is not erased here; the next store under
  // the key overwrites it. On a miss, listed is left untouched, so the caller has to set it
  // beforehand.
  if (it == entries_.end() || t - it->second.at >= ttl_) return std::nullopt;
  if (listed) *listed = it->second.listed;
  // Returns a copy, so the caller can go on using the list after the lock is released.
  return it->second.list;
}

bool ModelListCache::first_report(const std::string& note) {
  std::lock_guard lk(m_);
  if (reported_.count(note)) return false;
  // Emptying the set at the limit bounds its memory. The price is that an earlier note may be
  // reported once more.
  if (reported_.size() >= kModelListsKept) reported_.clear();
  reported_.insert(note);
  return true;
}

void ModelListCache::store(const std::string& key, Clock::time_point at, std::vector<ProviderModel> list,
                           std::size_t listed) {
  std::lock_guard lk(m_);
  // Keys come from the user's configurations: a new one past the bound takes the oldest's place.
  if (entries_.size() >= kModelListsKept && entries_.find(key) == entries_.end()) {
    // Replacing the list of a known key evicts nothing. The limit must be at least 1, or an empty
    // map could reach this point and leave no entry to erase.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    entries_.erase(oldest);
  }
  entries_[key] = Entry{at, std::move(list), listed};
}

void ModelListCache::remove(const std::string& key) {
  std::lock_guard lk(m_);
  entries_.erase(key);
}

// Tells whether an entry exists whatever its age, so it can be true where fresh() returns nothing.
bool ModelListCache::contains(const std::string& key) const {
  std::lock_guard lk(m_);
  return entries_.count(key) != 0;
}

ModelListCache::Clock::time_point ModelListCache::now() const {
  Now clock;
  {
    std::lock_guard lk(m_);
    // The clock is copied under the lock but called outside it, so a supplied clock may itself use
    // the cache without blocking.
    clock = now_;
  }
  return clock ? clock() : Clock::now();
}

void ModelListCache::set_clock(Now now) {
  std::lock_guard lk(m_);
  now_ = std::move(now);
}

void ModelListCache::set_ttl(Clock::duration ttl) {
  std::lock_guard lk(m_);
  ttl_ = ttl;
}

// Forgets the reported notes too, so each can be reported again. The clock and the lifetime stay
// as set.
void ModelListCache::clear() {
  std::lock_guard lk(m_);
  entries_.clear();
  reported_.clear();
}

// Callers with the same state share one cache. The reference is good only while state.parts holds
// the object.
ModelListCache& model_cache(app::AppState& state) {
  return *state.parts.get_or_manage<ModelListCache>([] { return std::make_shared<ModelListCache>(); });
}

// A changed address gets an entry of its own. The API key and the headers are not part of the key,
// so a change to them needs a remove(), as save_provider does.
std::string cache_key(const ProviderConfig& config) { return config.id + "|" + config.base_url; }

// ---- reading a listing -----------------------------------------------------------------------

std::optional<ProviderModel> parse_model_entry(const json::Ordered& entry) {
  ProviderModel m;
  if (entry.is_string()) {
    m.id = entry.get<std::string>();
  } else if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) {
    m.id = entry["id"].get<std::string>();
  } else {
    return std::nullopt;
  }
  // "models/" is 7 characters long, so "models/abc" becomes "abc" and matches an id typed without
  // the prefix.
  if (m.id.starts_with("models/")) m.id.erase(0, 7);
  if (!entry.is_object()) return m;

  if (auto it = entry.find("context_length"); it != entry.end()) {
    // Zero, negative and fractional lengths leave the field unset. The second branch takes
    // positive numbers that are held as signed integers.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() != 0) m.context_length = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() > 0)
      m.context_length = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }

  // Without this array the field keeps its default; with it, a missing "tools" is a definite no.
  if (auto it = entry.find("supported_parameters"); it != entry.end() && it->is_array())
    m.tools = has_string(*it, "tools");

  const auto prompt = per_million(entry, "/pricing/prompt");
  const auto completion = per_million(entry, "/pricing/completion");
  // Prices are kept only as a pair, so one readable price alone is dropped.
  if (prompt && completion) m.prices = std::make_pair(*prompt, *completion);

  if (auto it = entry.find("pricing"); it != entry.end() && it->is_object()) {
    const json::Ordered& p = *it;
    // Both prices must be present and zero in the raw entry. The rounded ones would not do:
    // 0.0000000000001 per token rounds to 0 per million but is not free.
    bool free = p.contains("prompt") && p.contains("completion") && is_zero_price(p["prompt"]) &&
                is_zero_price(p["completion"]);
    // Other charges count only when listed: a "request" price of 0.01 makes a model with zero
    // token prices not free.
    for (const char* other : {"request", "image", "web_search"}) {
      if (free && p.contains(other)) free = is_zero_price(p[other]);
    }
    m.free = free;
  }

  const json::Ordered::json_pointer modalities("/architecture/output_modalities");
  if (entry.contains(modalities) && entry.at(modalities).is_array())
    m.output_text = has_string(entry.at(modalities), "text");
  return m;
}

// ---- requests --------------------------------------------------------------------------------

Result<std::vector<ProviderModel>> fetch_models(app::AppState& state, const ProviderConfig& config,
                                                std::size_t* listed) {
  // Set at once, so that every early return leaves a defined value.
  if (listed) *listed = 0;
  const std::optional<std::string> key = secrets::get(state, key_id(config.id));
  // The key, and a user name and password in the base address, wherever a text quotes them.
  const auto redact = [&](const std::string& text) {
    return redact::error_text(text, key ? std::optional<std::string_view>(*key) : std::nullopt, config.base_url);
  };

  // key is passed as a copy, since redact still needs it for the error texts further down.
  auto resolved = default_headers(config, key, "");
  if (!resolved) return fail(redact(resolved.error()));
  if (!state.web_client) return fail(ErrorCode::unavailable, "The program's HTTP client is not available.");

  http::Request req;
  req.method = "GET";
  req.url = request_url(resolved->base_url, "/models");
  req.headers = request_headers(*resolved);
  req.total_timeout = std::chrono::duration_cast<http::Duration>(kModelListTimeout);
  auto out = state.web_client->send(req);
  if (!out) {
    const Error& f = out.failure();
    // Without a response head the failure is described as a failed HTTP call; after it, the
    // connection had worked and only reading the list broke off.
    if (!f.detail().head_received) return fail(redact(llm::http_error_text(config.name, f)));
    return fail(redact("Reading " + config.name +
                       "'s model list failed: " + (f.detail().cause.empty() ? f.text : f.detail().cause)));
  }

  std::optional<std::string_view> retry_after;
  // The value comes from the server and may be quoted in the error text, so it is used only when
  // it is visible ASCII. The view points into out, which must stay alive until then.
  if (const std::string* h = out->header("retry-after"); h && visible_ascii(*h)) retry_after = *h;
  if (out->status < 200 || out->status > 299) {
    return fail(redact(
        llm::provider_error_text(config.name, static_cast<std::uint16_t>(out->status), out->body, retry_after, "")));
  }

  auto parsed = json::parse(out->body);
  if (!parsed) return fail(config.name + " sent a model list that is not JSON.");
  const json::Ordered& v = *parsed;
  // Points into parsed, so that must outlive the loop below. "data" is tried before "models", and
  // a bare array comes last.
  const json::Ordered* entries = nullptr;
  if (v.is_object() && v.contains("data") && v["data"].is_array()) entries = &v["data"];
  else if (v.is_object() && v.contains("models") && v["models"].is_array()) entries = &v["models"];
  else if (v.is_array()) entries = &v;

  std::vector<ProviderModel> list;
  // JSON of any other shape is an empty list and not an error.
  if (!entries) return list;
  std::size_t valid = 0;
  for (const auto& e : *entries) {
    if (auto m = parse_model_entry(e)) {
      // Counting goes on past the limit while adding stops. The limit applies before the sort, so
      // the first entries in the server's order are kept.
      if (++valid <= kModelsPerProvider) list.push_back(std::move(*m));
    }
  }
  // Stays 0 unless entries were left out. Duplicates are still included in valid, as they are
  // removed only below.
  if (listed && valid > kModelsPerProvider) *listed = valid;
  // unique removes only neighbours, so equal ids must be brought together first. The stable sort
  // keeps the server's first entry of each id in front, and that one survives.
  std::stable_sort(list.begin(), list.end(),
                   [](const ProviderModel& a, const ProviderModel& b) { return a.id < b.id; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const ProviderModel& a, const ProviderModel& b) { return a.id == b.id; }),
             list.end());
  return list;
}

Result<std::vector<ProviderModel>> list_models(app::AppState& state, const ProviderConfig& config,
                                               std::size_t* listed_count) {
  std::size_t count = 0;
  if (listed_count) *listed_count = 0;
  // Answered before the cache and the network are touched, as this preset has no chat models to
  // list.
  if (config.preset == kPresetSdWebUi) return std::vector<ProviderModel>{};

  ModelListCache& cache = model_cache(state);
  const std::string key = cache_key(config);
  std::optional<std::vector<ProviderModel>> listed = cache.fresh(key, &count);
  std::optional<Error> fetch_error;
  if (!listed) {
    auto fetched = fetch_models(state, config, &count);
    if (fetched) {
      // The cache gets a copy because the list itself is moved out on the next line. Failures are
      // not stored, so the next call asks the server again.
      cache.store(key, cache.now(), *fetched, count);
      listed = std::move(fetched).value();
    } else {
      fetch_error = std::move(fetched).take_error();
    }
  }

  std::vector<ProviderModel> manual;
  if (config.manual_models) {
    for (const std::string& id : *config.manual_models) manual.push_back(ProviderModel::manual(id));
  }

  if (!listed) {
    // Ids typed in by hand keep the provider usable when its listing fails; the fetch error is
    // returned only when there are none.
    if (!manual.empty()) return manual;
    return std::move(*fetch_error);
  }
  if (listed_count) *listed_count = count;
  std::vector<ProviderModel> out = std::move(*listed);
  std::set<std::string> seen;
  for (const auto& m : out) seen.insert(m.id);
  for (auto& m : manual) {
    // insert reports whether the id is new, so a fetched entry, which may carry prices and limits,
    // wins over a typed one, and a repeated typed id is added once. Typed ids follow the sorted
    // ones in their own order.
    if (seen.insert(m.id).second) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace mv::providers
