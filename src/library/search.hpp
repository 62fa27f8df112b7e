#pragma once
// Passage search: cosine similarity of the question's embedding with each stored passage
// (weight 0.75) plus a BM25 keyword score normalised to the collection's best (weight 0.25),
// over an in-memory PassageIndex per collection kept in a bounded cache.
//
// The cache holds at most its byte budget (vectors, texts and postings); the least recently
// used entries go first. Each collection has a generation that every eviction raises: a fill
// that read its rows before an eviction (an index run's commit) is not inserted, so it cannot
// hide passages written after it read.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "library/db.hpp"

namespace mv::library {

struct Passage {
  std::int64_t chunk_id = 0;
  std::int64_t doc_id = 0;
  std::string file;
  std::string path;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
  std::string text;
  std::uint32_t tokens = 0;
};

struct Posting {
  std::uint32_t passage;
  std::uint16_t count;
};

struct PassageIndex {
  std::string collection_id;
  std::string collection_name;
  std::string embed_model;
  std::vector<Passage> passages;
  std::vector<float> vectors;  // passage i at [i * dim, (i + 1) * dim)
  std::unordered_map<std::string, std::vector<Posting>> postings;
  std::int64_t dim = 0;
  float mean_length = 1.0f;
  std::size_t bytes = 0;  // what the entry holds, for the cache's budget
};

struct LibraryHit {
  std::int64_t chunk_id = 0;
  std::int64_t doc_id = 0;
  std::string collection_id;
  std::string collection_name;
  std::string file;
  std::string path;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
  float score = 0, cosine = 0, keyword = 0;
  std::string text;
  json::Ordered to_json() const;
};

class SearchCache {
 public:
  static constexpr std::size_t kDefaultBudget = std::size_t{768} << 20;
  explicit SearchCache(std::size_t budget = kDefaultBudget) : budget_(budget) {}

  std::shared_ptr<const PassageIndex> find(const std::string& id);
  // The collection's generation, to be handed back to insert().
  std::uint64_t generation(const std::string& id);
  // Inserts unless the collection was evicted since `generation` was read; then makes room by
  // dropping the least recently used other entries.
  void insert(const std::string& id, std::uint64_t generation, std::shared_ptr<const PassageIndex> entry);
  void evict(const std::string& id);
  void set_budget(std::size_t bytes);
  std::size_t bytes() const;
  std::size_t size() const;

 private:
  struct Slot {
    std::shared_ptr<const PassageIndex> entry;
    std::list<std::string>::iterator lru;
  };
  void trim_locked(const std::string& keep);
  mutable std::mutex m_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::map<std::string, Slot> entries_;
  std::list<std::string> lru_;  // most recent first
  std::map<std::string, std::uint64_t> generations_;
};

void search_cache_evict(LibraryState& state, const std::string& collection_id);

namespace search {

inline constexpr float kVectorWeight = 0.75f;
inline constexpr float kKeywordWeight = 0.25f;

// Lower-cased, split at every character that is not a letter or a number, pieces of two or
// more characters.
std::vector<std::string> tokenize(std::string_view text);
bool is_stop_word(std::string_view token);

// Builds a collection's index from its rows (the fill). The caller holds the connection.
Result<std::shared_ptr<PassageIndex>> build_index(app::Connection& c, const LibraryCollection& col);
// The best min(k, N) hits of one collection for the query vector and question.
std::vector<LibraryHit> score(const PassageIndex& index, const std::vector<float>& q, std::string_view question,
                              std::size_t k);
// The dot products of q with every passage vector (dim each), into out.
void dot_all(const float* vectors, std::size_t n, std::size_t dim, const float* q, float* out);

// The question's vector for one embedding model.
using QuestionVector = std::function<Result<std::vector<float>>(const std::string& model)>;

// The whole search. Blocking (embeds the question).
Result<std::vector<LibraryHit>> search(const LibraryContext& ctx, const std::string& base,
                                       const std::vector<std::string>& ids, const std::string& question,
                                       std::size_t k);
// The same with the question's vectors from `embed`, asked once per model of the selection.
Result<std::vector<LibraryHit>> search(const LibraryContext& ctx, const std::vector<std::string>& ids,
                                       const std::string& question, std::size_t k, const QuestionVector& embed);

}  // namespace search
}  // namespace mv::library
