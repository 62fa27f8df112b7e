/*
 * Turns texts into unit-length vectors through Ollama's embed endpoint, and picks the model that
 * does it. embed() cuts the texts into batches; for each, one_batch builds a request, sends it,
 * and either parses the vectors or turns the failure into a sentence for the user. The first batch
 * that fails ends the run. Model choice is a separate path: resolve_embed_model gathers the
 * setting and the installed names, and choose_embed_model decides from those values alone. Nothing
 * here keeps state between calls.
 */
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

// Only names that begin with "embeddinggemma" get a prefix; other models receive the text
// unchanged. For "cats" the prefix gives "task: search result | query: cats" as a query and
// "title: none | text: cats" as a passage, so the query flag changes the vector such a model
// returns.
std::string input_text(const std::string& model, const std::string& text, bool query) {
  if (model.rfind("embeddinggemma", 0) != 0) return text;
  return (query ? "task: search result | query: " : "title: none | text: ") + text;
}

// The request for one batch: the texts (with the model's task prefix) and the runtime's options.
http::Request batch_request(const std::string& base, const std::string& model, const std::vector<std::string>& batch,
                            bool query) {
  json::Ordered body = json::Ordered::object();
  body["model"] = model;
  json::Ordered input = json::Ordered::array();
  for (const auto& t : batch) input.push_back(input_text(model, t, query));
  body["input"] = std::move(input);
  // Ollama then shortens an input that exceeds the model's context instead of refusing the whole
  // batch.
  body["truncate"] = true;
  // Ollama keeps the model loaded for ten minutes after the request, so the next batch does not
  // wait for it to load again.
  body["keep_alive"] = "10m";
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/embed";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::write(body);
  req.total_timeout = kEmbedLimit;
  // 256 << 20 is 268,435,456 bytes, the most of a reply that is accepted.
  req.max_body = std::size_t{256} << 20;
  return req;
}

// A request that got no reply, as the user reads it. Not reaching the runtime at all keeps
// Fault::connect in its detail, so a caller can tell it from a failure of this one request.
Error transport_failure(const Error& f, const std::string& base) {
  const std::string shown = text::strip_url_credentials(base);
  // This test must come before the general timeout below: a timeout while connecting means the
  // runtime was not reached, and the later branch would report it as slow embedding. Setting the
  // fault to connect gives both cases the same mark for the caller.
  if (f.detail().fault == Fault::connect ||
      (f.code == ErrorCode::timed_out && f.detail().timeout == http::TimeoutKind::connect)) {
    ErrorDetail detail = f.detail();
    detail.fault = Fault::connect;
    return fail(ErrorCode::unavailable, "Could not connect to Ollama at " + shown + ". Is it running?",
                std::move(detail));
  }
  if (f.code == ErrorCode::timed_out)
    return fail(ErrorCode::timed_out,
                "Ollama at " + shown + " took too long to embed. Try again or choose a smaller embedding model.");
  std::string why = f.detail().cause.empty() ? f.text : f.detail().cause;
  // Everything from " for url" on is dropped, which takes the request's address out of the
  // sentence; the redaction below then works on what is left.
  if (auto cut = why.find(" for url"); cut != std::string::npos) why.resize(cut);
  return fail(ErrorCode::unavailable, redact::error_text("Embedding request failed: " + why, std::nullopt, base));
}

// A reply outside 2xx: a model the runtime lacks is ErrorCode::not_found, anything else
// ErrorCode::unavailable with the runtime's own message (redacted, cut at 200 characters).
Error status_failure(const http::Response& r, const std::string& base, const std::string& model) {
  std::string message;
  auto parsed = json::parse(r.body);
  // A JSON reply's "error" string is used as it stands. Any other body may hold arbitrary bytes,
  // so it is made valid UTF-8 before it is cut to 200 characters.
  if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
    message = (*parsed)["error"].get<std::string>();
  else message = unicode::truncate(unicode::lossy(r.body), 200);
  message = redact::error_text(message, std::nullopt, base);
  // The wording counts as well as the status: a reply with another code whose message contains
  // "not found" is also reported as a model to install.
  if (r.status == 404 || message.find("not found") != std::string::npos)
    return fail(ErrorCode::not_found, "The embedding model " + quoted(model) +
                                          " is not installed. Download it from the Library page (or run: ollama pull " +
                                          model + ").");
  return fail(ErrorCode::unavailable, "Ollama could not embed with " + quoted(model) + ": " + message + " (HTTP " +
                                          std::to_string(r.status) + ")");
}

// The reply's vectors, one per text of the batch, each scaled to unit length.
Result<std::vector<std::vector<float>>> parse_vectors(const std::string& body, const std::string& model,
                                                      std::size_t expected) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(ErrorCode::invalid, "Ollama sent an unreadable embedding reply.");
  const json::Ordered& v = *parsed;
  if (!v.is_object() || !v.contains("embeddings") || !v["embeddings"].is_array())
    return fail(ErrorCode::invalid, quoted(model) + " returned no vectors. Is it an embedding model?");
  const auto& arr = v["embeddings"];
  // embed() joins the batches by position, so a count that differs from the batch would pair
  // vectors with the wrong texts. The whole reply is refused instead.
  if (arr.size() != expected)
    return fail(ErrorCode::invalid, quoted(model) + " returned " + std::to_string(arr.size()) + " vectors for " +
                                        std::to_string(expected) + " passages.");
  std::vector<std::vector<float>> out;
  out.reserve(arr.size());
  for (const auto& e : arr) {
    std::vector<float> vec;
    // Checked before the reserve, so an oversized entry is refused before memory is set aside for
    // its floats.
    if (e.is_array() && e.size() > kMaxDimensions)
      return fail(ErrorCode::invalid, "The embedding model answers " + std::to_string(e.size()) +
                                          " numbers per passage; at most " + std::to_string(kMaxDimensions) +
                                          " are supported.");
    if (e.is_array()) {
      vec.reserve(e.size());
      for (const auto& x : e)
        if (x.is_number()) vec.push_back(static_cast<float>(x.get<double>()));
    }
    // Also catches an entry that is not an array, since vec then stays empty.
    if (vec.empty())
      return fail(ErrorCode::invalid, quoted(model) + " returned an empty vector. Is it an embedding model?");
    normalise(vec);
    out.push_back(std::move(vec));
  }
  return out;
}

// Sorts the outcome into three: no reply goes to transport_failure, a status outside 200 to 299 to
// status_failure, and only a 2xx body is parsed. The batch size goes along as the number of
// vectors to expect.
Result<std::vector<std::vector<float>>> one_batch(const http::Client& client, const std::string& base,
                                                  const std::string& model, const std::vector<std::string>& batch,
                                                  bool query) {
  auto r = client.send(batch_request(base, model, batch, query));
  if (!r) return transport_failure(r.failure(), base);
  if (r->status < 200 || r->status > 299) return status_failure(*r, base, model);
  return parse_vectors(r->body, model, batch.size());
}

}  // namespace

void normalise(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // The floor keeps an all-zero vector from dividing 0 by 0, which would fill it with NaN. For {3,
  // 4} the sum is 25 and the norm 5, giving {0.6, 0.8}.
  const float norm = std::max(std::sqrt(sum), 1e-12f);
  for (float& x : v) x /= norm;
}

Result<std::vector<std::vector<float>>> embed(const http::Client& client, const std::string& base,
                                              const std::string& model, const std::vector<std::string>& texts,
                                              bool query) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // With 40 texts and batches of 16 the slices are 0-16, 16-32 and 32-40; std::min stops the last
  // one at the end. An empty list sends no request and returns an empty result.
  for (std::size_t i = 0; i < texts.size(); i += kEmbedBatch) {
    std::vector<std::string> batch(
        texts.begin() + static_cast<std::ptrdiff_t>(i),
        texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + kEmbedBatch)));
    auto r = one_batch(client, base, model, batch, query);
    // Vectors of earlier batches are discarded with out, so the caller gets a vector for each text
    // or an error, not a partial list.
    if (!r) return std::move(r).take_error();
    for (auto& v : *r) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace embed

namespace {
// Order is rank: choose_embed_model takes the first entry that is installed.
constexpr std::array<std::string_view, 7> kPreferred = {
    "embeddinggemma:300m",    "embeddinggemma", "nomic-embed-text", "mxbai-embed-large", "bge-m3",
    "snowflake-arctic-embed", "all-minilm"};
// Matched anywhere in the lowercased name, so entries must be lowercase. The array size must equal
// the number of entries: a spare slot would be an empty string, which is found in every name.
constexpr std::array<std::string_view, 8> kFragments = {
    "embed", "minilm", "bge-", "bge:", "gte-", "e5-", "arctic-embed", "granite-embedding"};

// "nomic-embed-text:latest" becomes "nomic-embed-text", while "embeddinggemma:300m" keeps its tag
// and so differs from plain "embeddinggemma".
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

json::Ordered LibraryStatus::to_json() const { return json::write_record(*this); }

LibraryStatus choose_embed_model(const std::optional<std::string>& setting,
                                 const Result<std::vector<std::string>>& installed) {
  LibraryStatus s;
  if (!installed) {
    s.error = installed.error();
    // Without a listing the model is still named, from the setting or the default;
    // ollama_connected and embed_installed stay false and both lists stay empty.
    s.embed_model = setting.value_or(kDefaultEmbedModel);
    return s;
  }
  s.ollama_connected = true;
  const auto& names = *installed;
  if (setting) {
    // The setting wins even when that model is not installed; embed_installed then stays false.
    s.embed_model = *setting;
  } else {
    // Preferences are the outer loop, so their rank beats the order of the listing. With
    // "all-minilm:latest" and "nomic-embed-text:latest" installed, the second is chosen. The
    // installed name is stored, tag included.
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
  // The split goes by name alone, so a model set by the user whose name has no known fragment
  // lands in other_models even while it is the one chosen.
  for (const auto& n : names) (is_embedding_model(n) ? s.embedders : s.other_models).push_back(n);
  for (const auto& n : names)
    if (same_model(n, s.embed_model)) s.embed_installed = true;
  return s;
}

LibraryStatus resolve_embed_model(app::AppState& state) {
  std::optional<std::string> setting;
  if (auto v = state.settings_get("library_embed_model"); v && v->is_string()) {
    std::string t = v->get<std::string>();
    // A blank setting, or one that is not a string, leaves the optional empty and so starts the
    // automatic choice.
    if (!unicode::trim(t).empty()) setting = t;
  }
  auto tags = ollama::list_tags(state);
  if (!tags) return choose_embed_model(setting, Result<std::vector<std::string>>(tags.failure()));
  std::vector<std::string> names;
  for (const auto& m : *tags) names.push_back(m.name);
  return choose_embed_model(setting, names);
}

}  // namespace mv::library
