#pragma once
// Passage search: cosine similarity of the question's embedding with each stored passage
// (weight 0.75) plus a BM25 keyword score normalised to the collection's best (weight 0.25),
// over an in-memory PassageIndex per collection kept in a bounded cache.
//
// The cache holds at most its byte budget (vectors, texts and postings); the least recently
// used entries go first. Each collection has a generation that every eviction raises: a fill
// that read its rows before an eviction (an index run's commit) is not inserted, so it cannot
// hide passages written after it read.
#include <chrono>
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

#include "app/runtime.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "library/db.hpp"

namespace mv::library {

// A stored passage as the search holds it, with its document's name and path.
struct Passage {
  std::int64_t chunk_id = 0;
  std::int64_t doc_id = 0;
  std::string file;
  std::string path;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
  std::string text;
  std::uint32_t tokens = 0;  // its keyword tokens, for BM25's length term
};

// One keyword's count in one passage (capped at 65535).
struct Posting {
  std::uint32_t passage;  // index into PassageIndex::passages
  std::uint16_t count;
};

// One collection's passages in memory, built once by a fill and then only read (shared by the
// searches holding it, never changed, so no lock guards it).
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

// A search's hit: the passage, where it is, and its scores (score = the weighted sum).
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

// The cache's budget on a machine (or in a memory limit) of `memory` bytes: an eighth of it,
// between 32 and 768 MiB; 256 MiB when it is not known.
std::size_t search_cache_budget(std::optional<std::uint64_t> memory);

// The bounded cache of passage indexes. Every member function is safe from any thread: m_ guards
// all the state below. An entry handed out stays valid for its holder after it is evicted. Once
// given a timer (release_when_idle), the cache gives every entry back when no search has used
// it for its idle time, and re-arms that timer with each use.
class SearchCache {
 public:
  static constexpr std::size_t kDefaultBudget = std::size_t{768} << 20;  // bytes
  static constexpr std::chrono::milliseconds kIdleRelease{std::chrono::minutes(5)};
  // Runs a task once a delay has passed, unless the timer it gives is cancelled (the run time's).
  using After = std::function<app::Timer(std::chrono::milliseconds, std::function<void()>)>;
  explicit SearchCache(std::size_t budget = kDefaultBudget, std::chrono::milliseconds idle = kIdleRelease)
      : budget_(budget), idle_(idle) {}
  ~SearchCache();
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  // The collection's entry (now the most recently used), or null.
  std::shared_ptr<const PassageIndex> find(const std::string& id);
  // The collection's generation, to be handed back to insert().
  std::uint64_t generation(const std::string& id);
  // Inserts unless the collection was evicted since `generation` was read; then makes room by
  // dropping the least recently used other entries.
  void insert(const std::string& id, std::uint64_t generation, std::shared_ptr<const PassageIndex> entry);
  // Drops the collection's entry and raises its generation.
  void evict(const std::string& id);
  // A new budget, trimmed to at once.
  void set_budget(std::size_t bytes);
  // The timer the idle release is armed with (the first one given stays); armed at once.
  void release_when_idle(After after);
  // What the entries hold, and how many there are.
  std::size_t bytes() const;
  std::size_t size() const;

 private:
  // An entry and its place in lru_.
  struct Slot {
    std::shared_ptr<const PassageIndex> entry;
    std::list<std::string>::iterator lru;
  };
  // Drops least recently used entries other than `keep` until the budget holds; m_ held.
  void trim_locked(const std::string& keep);
  // Notes a use and re-arms the idle release; m_ held.
  void used_locked();
  // The timer's task: every entry dropped, and the freed memory handed back to the system,
  // when nothing used the cache since the use that armed it (`armed_at` of uses_).
  void release_idle(std::uint64_t armed_at);
  mutable std::mutex m_;  // guards every member below
  std::size_t budget_;
  const std::chrono::milliseconds idle_;
  After after_;
  app::Timer timer_;
  std::uint64_t uses_ = 0;  // finds and inserts so far
  // The timer's task holds this weakly: once the cache is gone, a late task does nothing.
  std::shared_ptr<SearchCache*> self_ = std::make_shared<SearchCache*>(this);
  std::size_t bytes_ = 0;
  std::map<std::string, Slot> entries_;
  std::list<std::string> lru_;  // most recent first
  std::map<std::string, std::uint64_t> generations_;
};

// Evicts the collection's cached index (after its rows changed). Safe from any thread.
void search_cache_evict(LibraryState& state, const std::string& collection_id);

namespace search {

// The weights of the cosine and of the normalised keyword score in a hit's score.
inline constexpr float kVectorWeight = 0.75f;
inline constexpr float kKeywordWeight = 0.25f;

// Lower-cased, split at every character that is not a letter or a number, pieces of two or
// more characters.
std::vector<std::string> tokenize(std::string_view text);

// Builds a collection's index from its rows (the fill). The caller holds the connection. A
// failure is "Library database error: ..." (ErrorCode::io).
Result<std::shared_ptr<PassageIndex>> build_index(app::Connection& c, const LibraryCollection& col);
// The best min(k, N) hits of one collection for the query vector and question.
std::vector<LibraryHit> score(const PassageIndex& index, const std::vector<float>& q, std::string_view question,
                              std::size_t k);
// The dot products of q with every passage vector (dim each), into out (n floats, the caller's).
void dot_all(const float* vectors, std::size_t n, std::size_t dim, const float* q, float* out);

// The question's vector for one embedding model, asked on the searching thread.
using QuestionVector = std::function<Result<std::vector<float>>(const std::string& model)>;

// The whole search. Blocking (embeds the question), on the calling thread; takes the connection
// only to read rows. Errors: "Type a question first." (ErrorCode::invalid); "Nothing is indexed
// yet in the selected collections. ..." (ErrorCode::not_found); the embedder's; the database's.
Result<std::vector<LibraryHit>> search(const LibraryContext& ctx, const std::string& base,
                                       const std::vector<std::string>& ids, const std::string& question, std::size_t k);
// The same with the question's vectors from `embed`, asked once per model of the selection.
Result<std::vector<LibraryHit>> search(const LibraryContext& ctx, const std::vector<std::string>& ids,
                                       const std::string& question, std::size_t k, const QuestionVector& embed);

}  // namespace search
}  // namespace mv::library
