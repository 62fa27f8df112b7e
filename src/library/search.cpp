/*
 * Answers a question with the passages that match it best, across collections that may use
 * different embedding models. A search groups the chosen collections by model, gets one question
 * vector per model, takes each collection's index from the shared cache or builds it from the
 * database, scores it, and merges the partial results. Scoring adds a vector product to a keyword
 * score, both computed from arrays and postings that share the passage's position as their key.
 * The cache is the only state that searches share: its lock covers bookkeeping alone, while
 * building and scoring run outside it. A fill must read the collection's generation before its
 * rows, or a stale index could be kept.
 */
#include "library/search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <set>
#include <utility>

#include <malloc.h>
#include <utf8proc.h>

#include "base/unicode.hpp"
#include "library/embed.hpp"

namespace mv::library {

json::Ordered LibraryHit::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["chunk_id"] = chunk_id;
  o["doc_id"] = doc_id;
  o["collection_id"] = collection_id;
  o["collection_name"] = collection_name;
  o["file"] = file;
  o["path"] = path;
  o["page"] = page ? json::Ordered(*page) : json::Ordered(nullptr);
  o["line"] = line;
  o["score"] = json::f32_value(score);
  o["cosine"] = json::f32_value(cosine);
  o["keyword"] = json::f32_value(keyword);
  o["text"] = text;
  return o;
}

// ---- the cache -----------------------------------------------------------------------------

std::size_t search_cache_budget(std::optional<std::uint64_t> memory) {
  constexpr std::uint64_t kLeast = std::uint64_t{32} << 20;
  if (!memory) return std::size_t{256} << 20;
  // For example, 4 GiB gives 512 MiB, 16 GiB would give 2 GiB and is held to 768 MiB, and 128 MiB
  // would give 16 MiB and is raised to 32 MiB.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*memory / 8, kLeast, SearchCache::kDefaultBudget));
}

SearchCache::~SearchCache() {
  // The lock is taken because used_locked() replaces timer_ under it.
  std::lock_guard lk(m_);
  timer_.cancel();
}

void SearchCache::release_when_idle(After after) {
  std::lock_guard lk(m_);
  if (after_ || !after) return;
  after_ = std::move(after);
  // Counts as a use so that entries cached before the timer was given are released too, even if no
  // search follows.
  used_locked();
}

// Each use cancels the pending timer and arms a new one carrying the current use count. Cancelling
// may come too late for a task that has already started, so the count lets release_idle()
// recognise that it is out of date.
void SearchCache::used_locked() {
  ++uses_;
  if (!after_) return;
  timer_.cancel();
  std::weak_ptr<SearchCache*> self = self_;
  timer_ = after_(idle_, [self, armed_at = uses_] {
    if (auto s = self.lock()) (*s)->release_idle(armed_at);
  });
}

void SearchCache::release_idle(std::uint64_t armed_at) {
  {
    std::lock_guard lk(m_);
    // If use 7 armed this task and use 8 took the lock first, 8 differs from 7 and the entries
    // stay; use 8 armed a timer of its own.
    if (uses_ != armed_at || entries_.empty()) return;
    // Only the cache's share of each index goes; a search still holding one keeps it alive.
    // Generations stay as they are, since no rows changed and a fill under way may still be
    // inserted.
    entries_.clear();
    lru_.clear();
    bytes_ = 0;
  }
  // The vectors of a large collection are freed to the allocator; hand what it keeps back.
  ::malloc_trim(0);
}

std::shared_ptr<const PassageIndex> SearchCache::find(const std::string& id) {
  std::lock_guard lk(m_);
  // A miss counts as a use as well, because a fill and an insert usually follow it.
  used_locked();
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  // Splicing moves the list node without invalidating iterators, so the one stored in the slot
  // still points at this id.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.entry;
}

std::uint64_t SearchCache::generation(const std::string& id) {
  std::lock_guard lk(m_);
  // A collection asked about for the first time starts at generation 0.
  return generations_[id];
}

void SearchCache::insert(const std::string& id, std::uint64_t generation, std::shared_ptr<const PassageIndex> entry) {
  std::lock_guard lk(m_);
  used_locked();
  if (generations_[id] != generation) return;  // evicted while the fill read: stale
  // Two searches can miss the same collection and both fill it. The later insert replaces the
  // earlier entry, whose bytes must be taken off first or they would be counted twice.
  if (auto it = entries_.find(id); it != entries_.end()) {
    bytes_ -= it->second.entry->bytes;
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
  if (entry->bytes > budget_) return;  // would push out everything and still not fit
  lru_.push_front(id);
  // The size is read before the next line moves `entry` away.
  bytes_ += entry->bytes;
  entries_.emplace(id, Slot{std::move(entry), lru_.begin()});
  trim_locked(id);
}

void SearchCache::trim_locked(const std::string& keep) {
  while (bytes_ > budget_ && !lru_.empty()) {
    const std::string victim = lru_.back();
    // `keep` was just put at the front, so meeting it at the back means that no other entry is
    // left to drop.
    if (victim == keep) break;
    auto it = entries_.find(victim);
    bytes_ -= it->second.entry->bytes;
    lru_.pop_back();
    entries_.erase(it);
  }
}

void SearchCache::evict(const std::string& id) {
  std::lock_guard lk(m_);
  // Raised even when nothing is cached, since a fill may be reading the old rows right now. If it
  // noted generation 3, this makes it 4 and its insert is refused.
  ++generations_[id];
  if (auto it = entries_.find(id); it != entries_.end()) {
    bytes_ -= it->second.entry->bytes;
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
}

void SearchCache::set_budget(std::size_t bytes) {
  std::lock_guard lk(m_);
  budget_ = bytes;
  trim_locked({});
}

std::size_t SearchCache::bytes() const {
  std::lock_guard lk(m_);
  return bytes_;
}

std::size_t SearchCache::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

void search_cache_evict(LibraryState& state, const std::string& collection_id) { state.cache->evict(collection_id); }

namespace search {

namespace {

// Compared with lower-cased tokens, so entries must be lower-case. Single letters need no entry
// because tokenize() drops them. Only the question is filtered: postings and passage lengths still
// include these words.
constexpr std::array<std::string_view, 76> kStopWords = {
    "the",   "and",   "for",   "are",  "but",  "not",  "you",  "all",  "any",   "can",   "had",    "her",  "was",
    "one",   "our",   "out",   "has",  "how",  "who",  "what", "when", "where", "why",   "which",  "with", "this",
    "that",  "these", "those", "from", "have", "does", "did",  "into", "about", "than",  "then",   "them", "they",
    "their", "there", "its",   "his",  "she",  "him",  "were", "been", "would", "could", "should", "will", "your",
    "mine",  "tell",  "is",    "of",   "to",   "in",   "on",   "it",   "as",    "at",    "be",     "by",   "do",
    "an",    "or",    "if",    "so",   "we",   "he",   "me",   "my",   "no",    "up",    "us"};

// Punctuation, underscores and combining marks fall outside these categories and so split words:
// "snake_case" gives "snake" and "case". Ideographs are letters (LO), so an unspaced run of them
// stays one token.
bool alphanumeric(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// Moves the strings out of the row but leaves row.vec for the caller; afterwards the text must be
// read from the passage, not from the row.
Passage passage_of(db::PassageRow& row) {
  Passage p;
  p.chunk_id = row.chunk_id;
  p.doc_id = row.doc_id;
  p.file = std::move(row.file);
  p.path = std::move(row.path);
  p.page = row.page;
  p.line = row.line;
  p.text = std::move(row.text);
  return p;
}

bool is_stop_word(std::string_view token) {
  return std::find(kStopWords.begin(), kStopWords.end(), token) != kStopWords.end();
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  std::vector<std::string> out;
  std::string cur;
  std::size_t chars = 0, pos = 0;
  // Counts characters, not bytes, so a lone two-byte "é" is dropped. "Wi-Fi 6E, a" yields "wi",
  // "fi" and "6e".
  auto flush = [&] {
    if (chars >= 2) out.push_back(std::move(cur));
    cur.clear();
    chars = 0;
  };
  while (pos < lower.size()) {
    const std::size_t at = pos;
    const char32_t c = unicode::next(lower, pos);
    if (alphanumeric(c)) {
      cur.append(lower, at, pos - at);
      ++chars;
    } else {
      flush();
    }
  }
  // The text may end inside a word, with no separator to flush it.
  flush();
  return out;
}

// Passages, vectors and postings are filled together in row order. The position a passage gets
// here is what ties the three together in score().
Result<std::shared_ptr<PassageIndex>> build_index(app::Connection& c, const LibraryCollection& col) {
  auto idx = std::make_shared<PassageIndex>();
  idx->collection_id = col.id;
  idx->collection_name = col.name;
  idx->embed_model = col.embed_model;
  idx->dim = col.dim;
  const auto dim = static_cast<std::size_t>(std::max<std::int64_t>(col.dim, 0));
  try {
    std::uint64_t total_tokens = 0;
    // Kept outside the callback so that its storage is reused from one passage to the next.
    std::unordered_map<std::string, std::uint32_t> counts;
    db::for_each_indexed_passage(c, col.id, [&](db::PassageRow& row) {
      Passage p = passage_of(row);
      std::vector<float>& vec = row.vec;
      const auto i = static_cast<std::uint32_t>(idx->passages.size());
      auto tokens = tokenize(p.text);
      p.tokens = static_cast<std::uint32_t>(tokens.size());
      total_tokens += tokens.size();
      counts.clear();
      for (auto& t : tokens) ++counts[std::move(t)];
      for (auto& [t, n] : counts)
        idx->postings[t].push_back({i, static_cast<std::uint16_t>(std::min<std::uint32_t>(n, UINT16_MAX))});
      // Pads a short vector with zeros and cuts a long one, so that passage i always starts at i *
      // dim. One row of another length would otherwise shift every passage after it.
      vec.resize(dim, 0.0f);
      idx->vectors.insert(idx->vectors.end(), vec.begin(), vec.end());
      idx->bytes += p.text.size() + p.file.size() + p.path.size() + sizeof(Passage);
      idx->passages.push_back(std::move(p));
    });
    if (!idx->passages.empty())
      idx->mean_length = std::max(1.0f, static_cast<float>(total_tokens) / static_cast<float>(idx->passages.size()));
  } catch (const std::exception& e) { return db_failure(e.what()); }
  // The size is an estimate from element counts, used for the cache's budget; the passages' own
  // share was added row by row above.
  idx->bytes += idx->vectors.size() * sizeof(float);
  for (const auto& [t, list] : idx->postings) idx->bytes += t.size() + 48 + list.size() * sizeof(Posting);
  idx->passages.shrink_to_fit();
  idx->vectors.shrink_to_fit();
  return idx;
}

namespace {
// Eight lanes; the unaligned type lets a load start at any float.
typedef float Lanes __attribute__((vector_size(32)));
typedef float LanesAt __attribute__((vector_size(32), aligned(4)));
inline const LanesAt& lanes(const float* p) { return *reinterpret_cast<const LanesAt*>(p); }
}  // namespace

// Four independent sums of eight lanes each, so the adds do not wait on one another; built for
// x86-64-v3 (AVX2 and FMA) and the baseline, chosen at load time. Not under ThreadSanitizer:
// the choosing function runs while the program is loaded, before the sanitizer's runtime is up,
// and its instrumented entry crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(MV_SANITIZE_THREAD)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void dot_all(const float* vectors, std::size_t n, std::size_t dim, const float* q, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float* v = vectors + i * dim;
    Lanes a0{}, a1{}, a2{}, a3{};
    std::size_t j = 0;
    // With dim 300, nine rounds here cover 288 floats, one round of eight reaches 296, and the
    // scalar loop below adds the last four.
    for (; j + 32 <= dim; j += 32) {
      a0 += lanes(v + j) * lanes(q + j);
      a1 += lanes(v + j + 8) * lanes(q + j + 8);
      a2 += lanes(v + j + 16) * lanes(q + j + 16);
      a3 += lanes(v + j + 24) * lanes(q + j + 24);
    }
    for (; j + 8 <= dim; j += 8) a0 += lanes(v + j) * lanes(q + j);
    const Lanes a = (a0 + a1) + (a2 + a3);
    float s = ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
    for (; j < dim; ++j) s += v[j] * q[j];
    out[i] = s;
  }
}

std::vector<LibraryHit> score(const PassageIndex& index, const std::vector<float>& q, std::string_view question,
                              std::size_t k) {
  const std::size_t n = index.passages.size();
  // A question vector of another length gives no hits; without this check dot_all() would read
  // past its end.
  if (index.dim <= 0 || n == 0 || static_cast<std::int64_t>(q.size()) != index.dim) return {};
  const auto dim = static_cast<std::size_t>(index.dim);
  std::vector<float> cosine(n), raw(n, 0.0f);
  // Nothing here divides by the vectors' lengths, so the product is a true cosine only when stored
  // and question vectors have unit length.
  dot_all(index.vectors.data(), n, dim, q.data(), cosine.data());
  std::set<std::string> seen;
  for (auto& term : tokenize(unicode::trim(question))) {
    // A word repeated in the question counts once.
    if (is_stop_word(term) || !seen.insert(term).second) continue;
    auto it = index.postings.find(term);
    if (it == index.postings.end()) continue;
    const float df = static_cast<float>(it->second.size());
    // The added 1 keeps the logarithm above zero even for a word found in every passage. With 100
    // passages, a word in one of them weighs about 4.21 and a word in all of them about 0.005.
    const float idf = std::log((static_cast<float>(n) - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (const auto& post : it->second) {
      const float tf = post.count;
      const float len = static_cast<float>(index.passages[post.passage].tokens);
      // BM25 with k1 = 1.5 and b = 0.75. In a passage of mean length, one occurrence gives a
      // factor of 1 and four give about 1.82, never reaching 2.5. At twice the mean length, one
      // occurrence gives about 0.69.
      raw[post.passage] += idf * tf * 2.5f / (tf + 1.5f * (0.25f + 0.75f * len / index.mean_length));
    }
  }
  float best = 0.0f;
  for (float r : raw)
    if (!std::isnan(r) && r > best) best = r;
  std::vector<float> total(n), keyword(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // Raw scores 6 and 3 become 1 and 0.5; with cosine 0.8 the second totals 0.6 + 0.125 = 0.725.
    // When no keyword matches, best is 0, the division is skipped and the cosine part stands
    // alone.
    if (best > 0.0f) keyword[i] = raw[i] / best;
    total[i] = kVectorWeight * cosine[i] + kKeywordWeight * keyword[i];
  }
  const std::size_t take = std::min(k, n);
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Ties go to the earlier passage. Neither sort below is stable, so this makes the order the same
  // on every run.
  auto better = [&](std::uint32_t a, std::uint32_t b) {
    return total[a] > total[b] || (total[a] == total[b] && a < b);
  };
  if (take < n) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(), better);
    order.resize(take);
  } else {
    std::sort(order.begin(), order.end(), better);
  }
  std::vector<LibraryHit> hits;
  hits.reserve(take);
  for (auto i : order) {
    const auto& p = index.passages[i];
    hits.push_back({p.chunk_id, p.doc_id, index.collection_id, index.collection_name, p.file, p.path, p.page, p.line,
                    total[i], cosine[i], keyword[i], p.text});
  }
  return hits;
}

Result<std::vector<LibraryHit>> search(const LibraryContext& ctx, const std::string& base,
                                       const std::vector<std::string>& ids, const std::string& question,
                                       std::size_t k) {
  const std::string trimmed(unicode::trim(question));
  // The callback captures locals by reference, which holds because the search calls it only before
  // returning.
  return search(ctx, ids, question, k, [&](const std::string& model) -> Result<std::vector<float>> {
    if (!ctx.client) return fail(ErrorCode::unavailable, "The HTTP client is not available.");
    auto q = embed::embed(*ctx.client, base, model, {trimmed}, true);
    if (!q) return std::move(q).take_error();
    return std::move(q->front());
  });
}

// The connection is held for the listing and for each fill separately, never while `embed` runs or
// passages are scored.
Result<std::vector<LibraryHit>> search(const LibraryContext& ctx, const std::vector<std::string>& ids,
                                       const std::string& question, std::size_t k, const QuestionVector& embed) {
  const std::string trimmed(unicode::trim(question));
  if (trimmed.empty()) return fail(ErrorCode::invalid, "Type a question first.");
  auto cols = db::with_connection<std::vector<db::SearchableCollection>>(
      ctx, [](app::Connection& c) -> Result<std::vector<db::SearchableCollection>> {
        return db::searchable_collections(c);
      });
  if (!cols) return std::move(cols).take_error();
  std::map<std::string, std::vector<std::string>> groups;
  std::set<std::string> taken;
  for (const auto& col : *cols) {
    // Ids that are unknown or have nothing searchable are passed over silently; the search fails
    // only when none remain.
    if (std::find(ids.begin(), ids.end(), col.id) == ids.end()) continue;
    if (!taken.insert(col.id).second) continue;
    groups[col.model].push_back(col.id);
  }
  if (groups.empty())
    return fail(ErrorCode::not_found,
                "Nothing is indexed yet in the selected collections. Add documents and press Index.");
  std::vector<LibraryHit> hits;
  for (const auto& [model, members] : groups) {
    auto q = embed(model);
    if (!q) return std::move(q).take_error();
    const std::vector<float>& qv = *q;
    for (const auto& id : members) {
      auto entry = ctx.state->cache->find(id);
      if (!entry) {
        // Must come before the rows are read. If an index run evicts the collection during the
        // fill, insert() refuses the result, though this search still uses it.
        const std::uint64_t gen = ctx.state->cache->generation(id);
        auto built = db::with_connection<std::shared_ptr<PassageIndex>>(
            ctx, [&](app::Connection& c) -> Result<std::shared_ptr<PassageIndex>> {
              // Read again under the same hold as the passages, since the collection may have
              // changed after the listing. A failure here ends the whole search.
              auto col = db::get_collection(c, id);
              if (!col) return std::move(col).take_error();
              return build_index(c, *col);
            });
        if (!built) return std::move(built).take_error();
        entry = *built;
        ctx.state->cache->insert(id, gen, entry);
      }
      // Asks each collection for k hits, because the best k overall may all lie in one of them.
      auto part = score(*entry, qv, trimmed, k);
      hits.insert(hits.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
  }
  // Equal scores keep the order in which the collections were searched. Keyword scores are
  // relative to each collection's own best, so a weak best match still gets the full 0.25 there.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const LibraryHit& a, const LibraryHit& b) { return a.score > b.score; });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace search
}  // namespace mv::library
