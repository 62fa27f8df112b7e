#include "library/index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <set>
#include <unordered_map>

#include "base/os_error.hpp"
#include "base/unicode.hpp"
#include "library/chunk.hpp"
#include "library/embed.hpp"
#include "library/search.hpp"
#include "library/walk.hpp"

namespace mv::library::index {

namespace fs = std::filesystem;

json::Ordered LibraryIndexSummary::to_json() const { return json::write_record(*this); }

json::Ordered error_event(const std::string& message) {
  json::Ordered o = json::Ordered::object();
  o["type"] = "error";
  o["message"] = message;
  return o;
}

namespace {

// Texts handed to one embed::embed call: three requests of embed::kEmbedBatch.
constexpr std::size_t kIndexEmbedBatch = 48;
// At most this many documents are read ahead of the one written (documents with nothing to
// embed do not fill a request, so a run of them is passed over up to this bound).
constexpr std::size_t kMaxAhead = 64;

json::Ordered typed(const char* type) {
  json::Ordered o = json::Ordered::object();
  o["type"] = type;
  return o;
}

json::Ordered file_event(std::uint64_t index, std::uint64_t total, const std::string& name, const std::string& state,
                         std::uint32_t chunks, const std::optional<std::string>& error) {
  json::Ordered o = typed("file");
  o["index"] = index;
  o["total"] = total;
  o["name"] = name;
  o["state"] = state;
  o["chunks"] = chunks;
  o["error"] = json::or_null(error);
  return o;
}

std::string file_name(const fs::path& p) {
  const std::string name = p.filename().string();
  return unicode::lossy(name.empty() ? p.string() : name);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An embedding failure that no other document would escape (the runtime cannot be reached, or
// lacks the model) ends the run; any other fails only the document that asked.
bool ends_the_run(const Error& e) { return e.code == ErrorCode::not_found || e.detail().fault == Fault::connect; }

// Several documents' writes in one transaction, their events sent once it is committed: a
// transaction of its own cost each document some twenty page writes and as many locks. Only
// writes of documents that are read and embedded go in it (never a file read or a request), so
// the connection is held for database work alone. Nothing else uses the connection meanwhile.
class WriteGroup {
 public:
  static constexpr std::size_t kMaxDocs = 64;

  WriteGroup(const LibraryContext& ctx, const std::function<void(const json::Ordered&)>& emit)
      : ctx_(ctx), emit_(emit) {}
  ~WriteGroup() { (void)end(); }
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;

  app::Connection* held() const { return conn_; }

  // Opens the group for one more document; when it cannot be opened, writes go one by one.
  Status begin_document() {
    if (conn_ && docs_ >= kMaxDocs)
      if (auto st = end(); !st) return st;
    open();
    ++docs_;
    return {};
  }

  // Opens the group again after an end within a document.
  void open() {
    if (conn_) return;
    std::unique_lock lk(ctx_.state->conn_mutex);
    if (!db::ensure_open(*ctx_.state, ctx_.folder)) return;
    try {
      db::begin_write(*ctx_.state->conn);
    } catch (const std::exception&) { return; }
    lock_ = std::move(lk);
    conn_ = ctx_.state->conn.get();
    docs_ = 0;
  }

  // Commits what the group wrote, then sends its events in order.
  Status end() {
    if (!conn_) return {};
    Status st;
    try {
      db::commit_write(*conn_);
    } catch (const std::exception& e) { st = db_failure(e.what()); }
    conn_ = nullptr;
    lock_.unlock();
    std::vector<json::Ordered> events = std::move(events_);
    events_.clear();
    if (st)
      for (const auto& e : events) emit_(e);
    return st;
  }

  void emit(const json::Ordered& e) {
    if (conn_) events_.push_back(e);
    else emit_(e);
  }

 private:
  const LibraryContext& ctx_;
  const std::function<void(const json::Ordered&)>& emit_;
  std::unique_lock<std::mutex> lock_;
  app::Connection* conn_ = nullptr;
  std::size_t docs_ = 0;
  std::vector<json::Ordered> events_;
};

// What a document needs before its rows change: read, extracted and cut into passages, with
// the vectors it keeps. Documents are read ahead of the one being written, so that one request
// embeds passages of several; their events and writes still come one document at a time, in
// order, exactly as if each had been read at its turn.
struct Prepared {
  enum class Kind { unreadable, unchanged, extract_failed, same_hash, too_little, embed };
  Kind kind = Kind::embed;
  std::uint64_t index = 0;
  db::DocFile file;
  std::string error;
  std::uint32_t pages = 0;
  std::optional<LibraryDoc> old;
  std::optional<walk::HashedFile> hashed;
  std::vector<TextChunk> chunks;
  std::vector<std::vector<float>> vecs;
  std::vector<bool> have;
  std::vector<std::size_t> missing;
  std::size_t sent = 0;  // how many of `missing` have their vectors
};

// How a document's turn ended.
enum class Turn { next, stop };

// One run over one collection: the steps of index_collection, in the order it takes them.
class CollectionRun {
 public:
  explicit CollectionRun(const JobInput& in) : in_(in), ctx_(in.ctx), id_(in.collection_id), group_(ctx_, in.emit) {}

  Result<LibraryIndexSummary> run();

 private:
  template <class R>
  Result<R> with_db(const std::function<Result<R>(app::Connection&)>& f);
  Status with_db_status(const std::function<void(app::Connection&)>& f);

  Status reset_if_full();
  Status walk_and_prune();
  Prepared prepare(std::uint64_t i);
  void reuse_vectors(Prepared& p);
  Status embed_front(bool& stopped, std::optional<Error>& embed_error);
  Result<Turn> index_document();
  Result<Turn> embed_and_store(Prepared& p, std::optional<std::int64_t>& row);
  Status finish();

  // The row written marked "indexing" for this turn's document, when it has one.
  Status ensure_row(const Prepared& p, std::optional<std::int64_t>& row);
  Status mark(const Prepared& p, std::optional<std::int64_t>& row, const std::string& status,
              const std::optional<std::string>& error);
  Status fail_file(const Prepared& p, std::optional<std::int64_t>& row, const std::string& reason);
  void emit_file(const Prepared& p, const char* state, std::uint32_t chunks, const std::optional<std::string>& err) {
    group_.emit(file_event(p.index, total_, p.file.name, state, chunks, err));
  }

  const JobInput& in_;
  const LibraryContext& ctx_;
  const std::string& id_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  LibraryCollection col_;
  bool full_ = false;
  std::uint32_t known_dim_ = 0;
  walk::WalkResult walked_;
  std::uint64_t total_ = 0;
  // The collection's rows as they stand, read once: nothing else writes them while this run
  // holds the collection's key, so a document's row is found here rather than read again.
  std::unordered_map<std::string, LibraryDoc> known_;
  LibraryIndexSummary sum_;
  WriteGroup group_;
  // ahead_.front() is the document being written; the rest were read ahead of it.
  std::deque<Prepared> ahead_;
  std::uint64_t prepared_up_to_ = 0;
};

// The group's connection while one is open, else the connection taken for this call alone.
template <class R>
Result<R> CollectionRun::with_db(const std::function<Result<R>(app::Connection&)>& f) {
  if (app::Connection* c = group_.held()) {
    try {
      return f(*c);
    } catch (const std::exception& e) { return db_failure(e.what()); }
  }
  return db::with_connection<R>(ctx_, f);
}

Status CollectionRun::with_db_status(const std::function<void(app::Connection&)>& f) {
  auto r = with_db<bool>([&](app::Connection& c) -> Result<bool> {
    f(c);
    return true;
  });
  if (!r) return std::move(r).take_error();
  return {};
}

// A forced run, or one with another model than the collection's, embeds everything again.
Status CollectionRun::reset_if_full() {
  auto col = with_db<LibraryCollection>([&](app::Connection& c) { return db::get_collection(c, id_); });
  if (!col) return std::move(col).take_error();
  col_ = std::move(*col);
  full_ = in_.force || (!col_.embed_model.empty() && col_.embed_model != in_.model);
  known_dim_ = full_ ? 0 : static_cast<std::uint32_t>(std::max<std::int64_t>(col_.dim, 0));
  if (full_)
    if (auto st = with_db_status([&](app::Connection& c) { db::reset_collection(c, id_); }); !st) return st;
  search_cache_evict(*ctx_.state, id_);
  return {};
}

// The walk, then the rows of vanished documents deleted. After a walk cut at its limit, a
// document whose file still exists is kept: it was only not reached this time.
Status CollectionRun::walk_and_prune() {
  in_.emit(typed("scanning"));
  std::vector<std::string> roots;
  for (const auto& r : col_.roots) roots.push_back(r.path);
  walked_ = walk::walk_sources(roots);
  std::set<std::string> walked_set;
  for (const auto& p : walked_.files) walked_set.insert(unicode::lossy(p.string()));
  std::uint64_t removed = 0;
  auto docs = with_db<std::vector<LibraryDoc>>([&](app::Connection& c) { return db::list_docs(c, id_); });
  if (!docs) return std::move(docs).take_error();
  for (auto& d : *docs) {
    if (walked_set.count(d.path) || (walked_.cut && exists(d.path))) {
      std::string path = d.path;
      known_.emplace(std::move(path), std::move(d));
      continue;
    }
    if (auto st = with_db_status([&](app::Connection& c) { db::delete_doc(c, d.id); }); !st) return st;
    ++removed;
  }
  total_ = walked_.files.size();
  json::Ordered f = typed("found");
  f["total"] = total_;
  f["removed"] = removed;
  in_.emit(f);
  sum_.files = total_;
  sum_.removed = removed;
  sum_.walk_cut = walked_.cut;
  sum_.left_out = walked_.left_out;
  sum_.left_out_more = walked_.left_out_more;
  sum_.left_out_sources = walked_.sources_left_out;
  return {};
}

// Document i (from 1): its stat compared with its row, then read, hashed, extracted and cut
// when it changed. Never fails: what went wrong is the document's kind.
Prepared CollectionRun::prepare(std::uint64_t i) {
  Prepared p;
  p.index = i;
  const fs::path& path = walked_.files[i - 1];
  p.file.collection_id = id_;
  p.file.path = unicode::lossy(path.string());
  p.file.name = file_name(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    p.kind = Prepared::Kind::unreadable;
    p.error = "Cannot read file: " + os_error_text(errno);
    return p;
  }
  p.file.size = st.st_size;
  const std::int64_t secs = st.st_mtim.tv_sec;
  p.file.mtime = secs < 0 ? 0 : secs * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  if (auto it = known_.find(p.file.path); it != known_.end()) p.old = it->second;
  const std::optional<LibraryDoc>& old = p.old;
  const bool was_indexed = old && !full_ && old->status == "indexed";
  if (was_indexed && old->size == p.file.size && old->mtime == p.file.mtime) {
    p.kind = Prepared::Kind::unchanged;
    return p;
  }
  auto hashed = walk::hash_and_extract(path);
  if (!hashed) {
    p.kind = Prepared::Kind::extract_failed;
    p.error = hashed.error();
    return p;
  }
  if (was_indexed && old->hash == hashed->hash) {
    p.kind = Prepared::Kind::same_hash;
    return p;
  }
  p.hashed = std::move(*hashed);
  p.pages = static_cast<std::uint32_t>(p.hashed->pages.size());
  p.chunks = chunk::chunk_pages(std::move(p.hashed->pages));
  if (p.chunks.empty()) {
    p.kind = Prepared::Kind::too_little;
    return p;
  }
  reuse_vectors(p);
  return p;
}

// The vectors of passages whose text the document had before; the rest are `missing`. A
// document's row keeps its id when it is written again, so its old passages are found by it.
void CollectionRun::reuse_vectors(Prepared& p) {
  std::unordered_map<std::string, std::vector<float>> reuse;
  if (!full_ && p.old) (void)with_db_status([&](app::Connection& c) { reuse = db::doc_vectors(c, p.old->id); });
  p.vecs.resize(p.chunks.size());
  p.have.assign(p.chunks.size(), false);
  for (std::size_t c = 0; c < p.chunks.size(); ++c) {
    if (auto it = reuse.find(p.chunks[c].text); it != reuse.end()) {
      p.vecs[c] = it->second;
      p.have[c] = true;
    } else {
      p.missing.push_back(c);
    }
  }
}

// Embeds the rest of the front document's passages: each request is filled with passages of
// the documents after it, read ahead as needed. A request that fails while it carries other
// documents' passages is made again with the front document's alone, so a failure belongs to
// the document whose passages caused it, as when each document asked on its own.
Status CollectionRun::embed_front(bool& stopped, std::optional<Error>& embed_error) {
  Prepared& front = ahead_.front();
  if (front.sent < front.missing.size())
    if (auto st = group_.end(); !st) return st;
  bool alone = false;
  while (front.sent < front.missing.size()) {
    if (in_.cancelled()) {
      stopped = true;
      return {};
    }
    if (!ctx_.client) {
      embed_error = fail(ErrorCode::unavailable, "The HTTP client is not available.");
      return {};
    }
    std::vector<std::string> texts;
    std::vector<std::pair<Prepared*, std::size_t>> owners;  // (document, its count sent before)
    auto take = [&](Prepared& p) {
      const std::size_t n = std::min(p.missing.size() - p.sent, kIndexEmbedBatch - texts.size());
      if (n == 0) return;
      owners.emplace_back(&p, n);
      for (std::size_t j = p.sent; j < p.sent + n; ++j) texts.push_back(p.chunks[p.missing[j]].text);
    };
    take(front);
    for (std::size_t k = 1; !alone && texts.size() < kIndexEmbedBatch; ++k) {
      if (k == ahead_.size()) {
        if (prepared_up_to_ >= total_ || ahead_.size() > kMaxAhead) break;
        ahead_.push_back(prepare(++prepared_up_to_));
      }
      if (ahead_[k].kind == Prepared::Kind::embed) take(ahead_[k]);
    }
    auto r = embed::embed(*ctx_.client, in_.base, in_.model, texts, false);
    if (!r) {
      if (owners.size() > 1) {
        alone = true;
        continue;
      }
      embed_error = std::move(r).take_error();
      return {};
    }
    std::size_t at = 0;
    for (auto& [p, n] : owners) {
      for (std::size_t j = p->sent; j < p->sent + n; ++j) {
        p->vecs[p->missing[j]] = std::move((*r)[at++]);
        p->have[p->missing[j]] = true;
      }
      p->sent += n;
    }
  }
  return {};
}

Status CollectionRun::ensure_row(const Prepared& p, std::optional<std::int64_t>& row) {
  if (row) return {};
  auto r = with_db<std::int64_t>(
      [&](app::Connection& c) -> Result<std::int64_t> { return db::mark_doc_indexing(c, p.file); });
  if (!r) return std::move(r).take_error();
  row = *r;
  return {};
}

Status CollectionRun::mark(const Prepared& p, std::optional<std::int64_t>& row, const std::string& status,
                           const std::optional<std::string>& error) {
  if (auto st = ensure_row(p, row); !st) return st;
  auto r = with_db<bool>([&](app::Connection& c) -> Result<bool> {
    if (auto s = db::set_doc_status(c, *row, status, error); !s) return std::move(s).take_error();
    return true;
  });
  if (!r) return std::move(r).take_error();
  return {};
}

Status CollectionRun::fail_file(const Prepared& p, std::optional<std::int64_t>& row, const std::string& reason) {
  ++sum_.failed;
  if (auto s = mark(p, row, "failed", reason); !s) return s;
  emit_file(p, "failed", 0, reason);
  return {};
}

// The next document's turn: its events and rows, in order after the documents before it.
Result<Turn> CollectionRun::index_document() {
  if (in_.cancelled()) {
    sum_.cancelled = true;
    return Turn::stop;
  }
  if (ahead_.empty()) {
    // A file is read with the connection free.
    if (auto st = group_.end(); !st) return std::move(st).take_error();
    ahead_.push_back(prepare(++prepared_up_to_));
  }
  if (auto st = group_.begin_document(); !st) return std::move(st).take_error();
  struct PopFront {
    std::deque<Prepared>& q;
    ~PopFront() { q.pop_front(); }
  } pop_front{ahead_};
  Prepared& p = ahead_.front();
  using Kind = Prepared::Kind;
  if (p.kind == Kind::unreadable) {
    ++sum_.failed;
    emit_file(p, "failed", 0, p.error);
    return Turn::next;
  }
  if (p.kind == Kind::unchanged) {
    ++sum_.unchanged;
    sum_.chunks_total += p.old->chunks;
    emit_file(p, "unchanged", p.old->chunks, std::nullopt);
    return Turn::next;
  }
  emit_file(p, "extracting", 0, std::nullopt);
  // The row is written marked "indexing" only when the document waits on a request (so a
  // crash meanwhile leaves it pending); one whose vectors are all here is written once, indexed.
  std::optional<std::int64_t> row;
  if (p.kind == Kind::extract_failed || p.kind == Kind::too_little) {
    if (auto s = fail_file(p, row, p.kind == Kind::too_little ? "Too little text to index" : p.error); !s)
      return std::move(s).take_error();
    return Turn::next;
  }
  if (p.kind == Kind::same_hash) {
    if (auto st = ensure_row(p, row); !st) return std::move(st).take_error();
    auto s = with_db<bool>([&](app::Connection& c) -> Result<bool> {
      if (auto r = db::set_doc_size_mtime(c, *row, p.file.size, p.file.mtime); !r) return std::move(r).take_error();
      if (auto r = db::set_doc_status(c, *row, "indexed", std::nullopt); !r) return std::move(r).take_error();
      return true;
    });
    if (!s) return std::move(s).take_error();
    ++sum_.unchanged;
    sum_.chunks_total += p.old->chunks;
    emit_file(p, "unchanged", p.old->chunks, std::nullopt);
    return Turn::next;
  }
  return embed_and_store(p, row);
}

// The document's vectors, then its rows: or the run's end when the runtime cannot embed, the
// run was cancelled, or the model's vectors changed size.
Result<Turn> CollectionRun::embed_and_store(Prepared& p, std::optional<std::int64_t>& row) {
  const std::vector<TextChunk>& chunks = p.chunks;
  emit_file(p, "embedding", static_cast<std::uint32_t>(chunks.size()), std::nullopt);
  if (p.sent < p.missing.size())
    if (auto st = ensure_row(p, row); !st) return std::move(st).take_error();
  std::optional<Error> embed_error;
  bool stopped = false;
  if (auto st = embed_front(stopped, embed_error); !st) return std::move(st).take_error();
  group_.open();
  sum_.chunks_embedded += static_cast<std::uint32_t>(p.sent);
  if (embed_error) {
    if (ends_the_run(*embed_error)) {
      if (auto s = mark(p, row, "pending", std::nullopt); !s) return std::move(s).take_error();
      group_.emit(error_event(embed_error->text));
      if (auto st = group_.end(); !st) return std::move(st).take_error();
      return fail(ErrorCode::unavailable, embed_error->text);
    }
    if (auto s = fail_file(p, row, embed_error->text); !s) return std::move(s).take_error();
    return Turn::next;
  }
  if (stopped || std::find(p.have.begin(), p.have.end(), false) != p.have.end()) {
    if (auto s = mark(p, row, "pending", std::nullopt); !s) return std::move(s).take_error();
    sum_.cancelled = true;
    return Turn::stop;
  }
  const auto d = static_cast<std::uint32_t>(p.vecs.front().size());
  if (d != 0 && known_dim_ != 0 && known_dim_ != d) {
    if (auto s = mark(p, row, "pending", std::nullopt); !s) return std::move(s).take_error();
    return fail(ErrorCode::invalid, "The embedding model changed size (" + std::to_string(known_dim_) + " -> " +
                                        std::to_string(d) + "); run a full re-index.");
  }
  if (d != 0 && known_dim_ == 0) known_dim_ = d;
  const db::IndexedDoc doc{p.file, row, p.old.has_value(), p.hashed->hash, p.pages, chunks, p.vecs};
  auto stored = with_db_status([&](app::Connection& c) { db::write_indexed_doc(c, doc, group_.held() != nullptr); });
  if (!stored) return std::move(stored).take_error();
  ++sum_.indexed;
  sum_.chunks_total += static_cast<std::uint32_t>(chunks.size());
  emit_file(p, "indexed", static_cast<std::uint32_t>(chunks.size()), std::nullopt);
  return Turn::next;
}

// The last commit, the collection's model and size, and the end event with the summary.
Status CollectionRun::finish() {
  if (auto st = group_.end(); !st) return st;
  auto fin = with_db_status([&](app::Connection& c) {
    db::set_collection_indexed(c, id_, in_.model, static_cast<std::int64_t>(known_dim_));
  });
  if (!fin) return fin;
  search_cache_evict(*ctx_.state, id_);
  sum_.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  json::Ordered end = typed(sum_.cancelled ? "cancelled" : "done");
  end["summary"] = sum_.to_json();
  in_.emit(end);
  return {};
}

Result<LibraryIndexSummary> CollectionRun::run() {
  if (auto st = reset_if_full(); !st) return std::move(st).take_error();
  if (auto st = walk_and_prune(); !st) return std::move(st).take_error();
  for (std::uint64_t i = 1; i <= total_; ++i) {
    auto turn = index_document();
    if (!turn) return std::move(turn).take_error();
    if (*turn == Turn::stop) break;
  }
  if (auto st = finish(); !st) return std::move(st).take_error();
  return sum_;
}

}  // namespace

Result<LibraryIndexSummary> index_collection(const JobInput& in) { return CollectionRun(in).run(); }

}  // namespace mv::library::index
