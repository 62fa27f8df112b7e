/*
 * Converts the router's price list between its JSON text and memory, and hands out one shared list
 * per application state. load_cache gets the state's PriceListCopy, whose load returns the list it
 * holds or fills itself from the cache file through parse_cache. replace swaps in a newer list
 * under the same mutex, so a reader gets either the old list or the new one, whole.
 */
#include "usage/external_prices.hpp"

#include <mutex>
#include <utility>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace mv::usage::pricing {

std::optional<OrCache> parse_cache(std::string_view text) {
  auto doc = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!doc) return std::nullopt;
  try {
    const json::Fields top(*doc);
    OrCache out;
    out.fetched_at = top.req<std::int64_t>("fetched_at");
    const json::Ordered* models = top.find("models");
    if (!models) return std::nullopt;
    if (!models->is_array()) return std::nullopt;
    out.models.reserve(models->size());
    for (const auto& m : *models) {
      // A missing key or a wrong type throws out of the loop, so one bad model rejects the whole
      // file instead of leaving a partial list.
      const json::Fields f(m);
      OrModel model;
      model.id = f.req<std::string>("id");
      model.input = f.req<double>("input");
      model.output = f.req<double>("output");
      model.cache_read = f.opt<double>("cache_read");
      out.models.push_back(std::move(model));
    }
    return out;
  } catch (const json::DecodeError&) { return std::nullopt; }
}

std::string write_cache(const OrCache& list) {
  json::Ordered models = json::Ordered::array();
  for (const auto& m : list.models) {
    json::Ordered o = json::Ordered::object();
    o["id"] = m.id;
    o["input"] = m.input;
    o["output"] = m.output;
    // Left out when there is no such price; parse_cache reads the missing key back as an empty
    // optional.
    if (m.cache_read) o["cache_read"] = *m.cache_read;
    models.push_back(std::move(o));
  }
  json::Ordered doc = json::Ordered::object();
  doc["fetched_at"] = list.fetched_at;
  doc["models"] = std::move(models);
  return json::write(doc);
}

SharedOrCache PriceListCopy::load(const std::filesystem::path& data_dir) {
  std::lock_guard lk(m_);
  if (list_) return list_;
  auto text = files::read_file(data_dir / kCacheFileName, std::size_t{64} << 20);
  if (!text) return nullptr;
  auto parsed = parse_cache(*text);
  if (!parsed) return nullptr;
  list_ = std::make_shared<const OrCache>(std::move(*parsed));
  return list_;
}

void PriceListCopy::replace(SharedOrCache list) {
  std::lock_guard lk(m_);
  // A null list empties the copy, and the next load then goes back to the cache file.
  list_ = std::move(list);
}

std::shared_ptr<PriceListCopy> price_list_copy(app::AppState& state) {
  return state.parts.get_or_manage<PriceListCopy>([] { return std::make_shared<PriceListCopy>(); });
}

SharedOrCache load_cache(app::AppState& state) { return price_list_copy(state)->load(state.data_dir); }

}  // namespace mv::usage::pricing
