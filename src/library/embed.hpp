#pragma once
// Embeddings by the local runtime (POST {base}/api/embed), and the choice of the embedding model.
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}

namespace mv::library {

namespace embed {

// Texts per request, and the time one request may take (ms).
inline constexpr std::size_t kEmbedBatch = 16;
// The most numbers a passage's vector may have: every search holds a collection's vectors in
// memory, and a model answering millions per passage would fill it with one document.
inline constexpr std::size_t kMaxDimensions = 8192;
inline constexpr http::Duration kEmbedLimit{300'000};

// One unit-length vector per text, in order; 16 texts per request, one request at a time, on
// the calling thread (blocking); the caller owns the vectors. Failures are sentences (an address
// in them has its credentials removed): the runtime not reached, "Could not connect to Ollama at
// {base}. Is it running?" (ErrorCode::unavailable, Fault::connect in its detail); the model
// missing, "The embedding model "{model}" is not installed. ..." (ErrorCode::not_found); a
// request that failed or was refused (ErrorCode::unavailable), took too long
// (ErrorCode::timed_out), or a reply without one vector per text or with vectors longer than
// kMaxDimensions, "The embedding model answers {n} numbers per passage; at most 8192 are
// supported." (ErrorCode::invalid).
Result<std::vector<std::vector<float>>> embed(const http::Client& client, const std::string& base,
                                              const std::string& model, const std::vector<std::string>& texts,
                                              bool query);

// Scales the vector to unit length (all zeros stay zeros).
void normalise(std::vector<float>& v);

}  // namespace embed

// The model chosen when the setting is empty and no installed embedder is preferred.
inline constexpr const char* kDefaultEmbedModel = "embeddinggemma:300m";

// By its name: it contains one of the embedders' name fragments ("embed", "minilm", "bge-", ...).
bool is_embedding_model(std::string_view name);
// Equal once one trailing ":latest" is cut from each.
bool same_model(std::string_view a, std::string_view b);

// What library_status answers: the runtime reached (or why not), the model chosen and whether
// it is installed, and the installed models split into embedders and the others.
struct LibraryStatus {
  bool ollama_connected = false;
  std::optional<std::string> error;
  std::string embed_model;
  bool embed_installed = false;
  std::vector<std::string> embedders;
  std::vector<std::string> other_models;
  std::string default_model = kDefaultEmbedModel;
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(LibraryStatus, (),
                      (ollama_connected, error, embed_model, embed_installed, embedders, other_models, default_model))

// The model choice over an installed-model listing (nullopt: the listing failed with error).
LibraryStatus choose_embed_model(const std::optional<std::string>& setting,
                                 const Result<std::vector<std::string>>& installed);
// Reads the setting and the runtime's model list. Never fails. Blocking.
LibraryStatus resolve_embed_model(app::AppState& state);

}  // namespace mv::library
