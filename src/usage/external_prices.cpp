#include "usage/external_prices.hpp"

#include <mutex>
#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"

namespace mv::usage::pricing {

namespace {

struct SharedCopy {
  std::mutex m;
  SharedOrCache list;
};

// Never destroyed, so a task that still runs while the process ends finds it intact.
SharedCopy& shared() {
  static auto* s = new SharedCopy;
  return *s;
}

}  // namespace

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
      const json::Fields f(m);
      OrModel model;
      model.id = f.req<std::string>("id");
      model.input = f.req<double>("input");
      model.output = f.req<double>("output");
      model.cache_read = f.opt<double>("cache_read");
      out.models.push_back(std::move(model));
    }
    return out;
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

std::string write_cache(const OrCache& list) {
  json::Ordered models = json::Ordered::array();
  for (const auto& m : list.models) {
    json::Ordered o = json::Ordered::object();
    o["id"] = m.id;
    o["input"] = m.input;
    o["output"] = m.output;
    if (m.cache_read) o["cache_read"] = *m.cache_read;
    models.push_back(std::move(o));
  }
  json::Ordered doc = json::Ordered::object();
  doc["fetched_at"] = list.fetched_at;
  doc["models"] = std::move(models);
  return json::write(doc);
}

SharedOrCache load_cache(const std::filesystem::path& data_dir) {
  SharedCopy& s = shared();
  std::lock_guard lk(s.m);
  if (s.list) return s.list;
  auto text = files::read_file(data_dir / kCacheFileName);
  if (!text) return nullptr;
  auto parsed = parse_cache(*text);
  if (!parsed) return nullptr;
  s.list = std::make_shared<const OrCache>(std::move(*parsed));
  return s.list;
}

void replace_shared_cache(SharedOrCache list) {
  SharedCopy& s = shared();
  std::lock_guard lk(s.m);
  s.list = std::move(list);
}

void reset_shared_cache() { replace_shared_cache(nullptr); }

}  // namespace mv::usage::pricing
