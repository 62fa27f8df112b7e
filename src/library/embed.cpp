#include "library/embed.hpp"

#include <array>
#include <cmath>

#include "app/app_state.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "ollama/local_runtime.hpp"

namespace mv::library {

namespace embed {

namespace {

std::string quoted(const std::string& model) { return "\"" + model + "\""; }

std::string input_text(const std::string& model, const std::string& text, bool query) {
  if (model.rfind("embeddinggemma", 0) != 0) return text;
  return (query ? "task: search result | query: " : "title: none | text: ") + text;
}

Result<std::vector<std::vector<float>>> one_batch(const http::Client& client, const std::string& base,
                                                  const std::string& model, const std::vector<std::string>& batch,
                                                  bool query) {
  json::Ordered body = json::Ordered::object();
  body["model"] = model;
  json::Ordered input = json::Ordered::array();
  for (const auto& t : batch) input.push_back(input_text(model, t, query));
  body["input"] = std::move(input);
  body["truncate"] = true;
  body["keep_alive"] = "10m";
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/embed";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::write(body);
  req.total_timeout = kEmbedLimit;
  req.max_body = std::size_t{256} << 20;
  const std::string shown = text::strip_url_credentials(base);
  auto r = client.send(req);
  if (!r) {
    const auto& f = r.failure();
    if (f.detail().fault == Fault::connect ||
        (f.code == ErrorCode::timed_out && f.detail().timeout == http::TimeoutKind::connect))
      return fail(ErrorCode::unavailable, "Could not connect to Ollama at " + shown + ". Is it running?");
    if (f.code == ErrorCode::timed_out)
      return fail(ErrorCode::timed_out, "Ollama at " + shown +
                                            " took too long to embed. Try again or choose a smaller embedding model.");
    std::string why = f.detail().cause.empty() ? f.text : f.detail().cause;
    if (auto cut = why.find(" for url"); cut != std::string::npos) why.resize(cut);
    return fail(ErrorCode::unavailable, redact::error_text("Embedding request failed: " + why, std::nullopt, base));
  }
  if (r->status < 200 || r->status > 299) {
    std::string message;
    auto parsed = json::parse(r->body);
    if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
      message = (*parsed)["error"].get<std::string>();
    else
      message = unicode::truncate(unicode::lossy(r->body), 200);
    message = redact::error_text(message, std::nullopt, base);
    if (r->status == 404 || message.find("not found") != std::string::npos)
      return fail(ErrorCode::not_found, "The embedding model " + quoted(model) +
                                            " is not installed. Download it from the Library page (or run: ollama pull " +
                                            model + ").");
    return fail(ErrorCode::unavailable, "Ollama could not embed with " + quoted(model) + ": " + message + " (HTTP " +
                                            std::to_string(r->status) + ")");
  }
  auto parsed = json::parse(r->body);
  if (!parsed) return fail(ErrorCode::invalid, "Ollama sent an unreadable embedding reply.");
  const json::Ordered& v = *parsed;
  if (!v.is_object() || !v.contains("embeddings") || !v["embeddings"].is_array())
    return fail(ErrorCode::invalid, quoted(model) + " returned no vectors. Is it an embedding model?");
  const auto& arr = v["embeddings"];
  if (arr.size() != batch.size())
    return fail(ErrorCode::invalid, quoted(model) + " returned " + std::to_string(arr.size()) + " vectors for " +
                                        std::to_string(batch.size()) + " passages.");
  std::vector<std::vector<float>> out;
  out.reserve(arr.size());
  for (const auto& e : arr) {
    std::vector<float> vec;
    if (e.is_array()) {
      vec.reserve(e.size());
      for (const auto& x : e)
        if (x.is_number()) vec.push_back(static_cast<float>(x.get<double>()));
    }
    if (vec.empty()) return fail(ErrorCode::invalid, quoted(model) + " returned an empty vector. Is it an embedding model?");
    normalise(vec);
    out.push_back(std::move(vec));
  }
  return out;
}

}  // namespace

void normalise(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::max(std::sqrt(sum), 1e-12f);
  for (float& x : v) x /= norm;
}

Result<std::vector<std::vector<float>>> embed(const http::Client& client, const std::string& base,
                                              const std::string& model, const std::vector<std::string>& texts,
                                              bool query) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); i += kEmbedBatch) {
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(i),
                                   texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + kEmbedBatch)));
    auto r = one_batch(client, base, model, batch, query);
    if (!r) return std::move(r).take_error();
    for (auto& v : *r) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace embed

namespace {
constexpr std::array<std::string_view, 7> kPreferred = {"embeddinggemma:300m", "embeddinggemma", "nomic-embed-text",
                                                        "mxbai-embed-large",   "bge-m3",         "snowflake-arctic-embed",
                                                        "all-minilm"};
constexpr std::array<std::string_view, 8> kFragments = {"embed", "minilm", "bge-", "bge:",
                                                        "gte-",  "e5-",    "arctic-embed", "granite-embedding"};

std::string_view without_latest(std::string_view s) {
  constexpr std::string_view k = ":latest";
  if (s.size() >= k.size() && s.substr(s.size() - k.size()) == k) s.remove_suffix(k.size());
  return s;
}
}  // namespace

bool is_embedding_model(std::string_view name) {
  const std::string lower = unicode::to_lower(name);
  for (auto f : kFragments)
    if (lower.find(f) != std::string::npos) return true;
  return false;
}

bool same_model(std::string_view a, std::string_view b) { return without_latest(a) == without_latest(b); }

json::Ordered LibraryStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["ollama_connected"] = ollama_connected;
  o["error"] = json::or_null(error);
  o["embed_model"] = embed_model;
  o["embed_installed"] = embed_installed;
  o["embedders"] = embedders;
  o["other_models"] = other_models;
  o["default_model"] = default_model;
  return o;
}

LibraryStatus choose_embed_model(const std::optional<std::string>& setting,
                                 const Result<std::vector<std::string>>& installed) {
  LibraryStatus s;
  if (!installed) {
    s.error = installed.error();
    s.embed_model = setting.value_or(kDefaultEmbedModel);
    return s;
  }
  s.ollama_connected = true;
  const auto& names = *installed;
  if (setting) {
    s.embed_model = *setting;
  } else {
    for (auto pref : kPreferred) {
      for (const auto& n : names)
        if (same_model(n, pref)) {
          s.embed_model = n;
          break;
        }
      if (!s.embed_model.empty()) break;
    }
    if (s.embed_model.empty())
      for (const auto& n : names)
        if (is_embedding_model(n)) {
          s.embed_model = n;
          break;
        }
    if (s.embed_model.empty()) s.embed_model = kDefaultEmbedModel;
  }
  for (const auto& n : names) (is_embedding_model(n) ? s.embedders : s.other_models).push_back(n);
  for (const auto& n : names)
    if (same_model(n, s.embed_model)) s.embed_installed = true;
  return s;
}

LibraryStatus resolve_embed_model(app::AppState& state) {
  std::optional<std::string> setting;
  if (auto v = state.settings_get("library_embed_model"); v && v->is_string()) {
    std::string t = v->get<std::string>();
    if (!unicode::trim(t).empty()) setting = t;
  }
  auto tags = ollama::list_tags(state);
  if (!tags) return choose_embed_model(setting, Result<std::vector<std::string>>(tags.failure()));
  std::vector<std::string> names;
  for (const auto& m : *tags) names.push_back(m.name);
  return choose_embed_model(setting, names);
}

}  // namespace mv::library
