#include "library/index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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

// One embedding request sent beside the run: while it waits on the runtime, the run writes the
// documents before it and reads the ones after. Whoever comes first sends it: the thread it was
// handed to, or the run itself when it needs the vectors and no thread has taken it yet, so a
// busy pool never leaves the run waiting on a request nobody sends.
class RequestBeside {
 public:
  using Vectors = std::vector<std::vector<float>>;
  explicit RequestBeside(std::function<Result<Vectors>()> send) : send_(std::move(send)) {}

  // On the other thread: sends the request, unless the run took it or let it go first.
  void run() {
    if (claim()) settle(send_());
  }

  // The request's outcome, sent here when nobody has taken it yet.
  Result<Vectors> take() {
    if (claim()) settle(send_());
    std::unique_lock lk(m_);
    done_.wait(lk, [&] { return state_ == State::done; });
    return std::move(*outcome_);
  }

  // The run no longer needs it: not sent when not taken yet, waited for when on its way (so
  // nothing of a run goes on after it).
  void let_go() {
    std::unique_lock lk(m_);
    if (state_ == State::waiting) {
      state_ = State::done;
      outcome_.emplace(fail(ErrorCode::cancelled, "The request was not needed."));
      return;
    }
    done_.wait(lk, [&] { return state_ == State::done; });
  }

 private:
  enum class State { waiting, sending, done };
  bool claim() {
    std::lock_guard lk(m_);
    if (state_ != State::waiting) return false;
    state_ = State::sending;
    return true;
  }
  void settle(Result<Vectors> r) {
    std::lock_guard lk(m_);
    outcome_.emplace(std::move(r));
    state_ = State::done;
    done_.notify_all();
  }

  const std::function<Result<Vectors>()> send_;
  std::mutex m_;  // guards state_ and outcome_
  std::condition_variable done_;
  State state_ = State::waiting;
  std::optional<Result<Vectors>> outcome_;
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
  ~CollectionRun() {
    if (inflight_) inflight_->request->let_go();
  }
  CollectionRun(const CollectionRun&) = delete;
  CollectionRun& operator=(const CollectionRun&) = delete;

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
  // A request's texts and, per document, how many of its missing passages it carries.
  struct Batch {
    std::vector<std::string> texts;
    std::vector<std::pair<Prepared*, std::size_t>> owners;  // (document, passages carried)
  };
  void fill(Batch& b, Prepared& p) const;
  static void apply(const Batch& b, std::vector<std::vector<float>>& vectors);
  std::size_t carried_beside(const Prepared& p) const;
  Status send_beside();
  void read_ahead_beside();
  void collect_beside();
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
  // The request on its way beside the run, with what it carries (documents after the front;
  // their `sent` moves only when its vectors are taken).
  struct InFlight {
    std::shared_ptr<RequestBeside> request;
    Batch batch;
  };
  std::optional<InFlight> inflight_;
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
// the document whose passages caused it, as when each document asked on its own. Once the front
// has its vectors, the next request goes out beside the run (send_beside).
Status CollectionRun::embed_front(bool& stopped, std::optional<Error>& embed_error) {
  Prepared& front = ahead_.front();
  if (front.sent < front.missing.size()) {
    if (auto st = group_.end(); !st) return st;
    if (inflight_) {
      read_ahead_beside();
      collect_beside();
    }
  }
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
    Batch b;
    fill(b, front);
    for (std::size_t k = 1; !alone && b.texts.size() < kIndexEmbedBatch; ++k) {
      if (k == ahead_.size()) {
        if (prepared_up_to_ >= total_ || ahead_.size() > kMaxAhead) break;
        ahead_.push_back(prepare(++prepared_up_to_));
      }
      if (ahead_[k].kind == Prepared::Kind::embed) fill(b, ahead_[k]);
    }
    auto r = embed::embed(*ctx_.client, in_.base, in_.model, b.texts, false);
    if (!r) {
      if (b.owners.size() > 1) {
        alone = true;
        continue;
      }
      embed_error = std::move(r).take_error();
      return {};
    }
    apply(b, *r);
  }
  return send_beside();
}

// Adds the document's passages that still lack vectors, up to the request's size.
void CollectionRun::fill(Batch& b, Prepared& p) const {
  const std::size_t n = std::min(p.missing.size() - p.sent, kIndexEmbedBatch - b.texts.size());
  if (n == 0) return;
  b.owners.emplace_back(&p, n);
  for (std::size_t j = p.sent; j < p.sent + n; ++j) b.texts.push_back(p.chunks[p.missing[j]].text);
}

// Hands each document the vectors of the passages the request carried for it, in order.
void CollectionRun::apply(const Batch& b, std::vector<std::vector<float>>& vectors) {
  std::size_t at = 0;
  for (const auto& [p, n] : b.owners) {
    for (std::size_t j = p->sent; j < p->sent + n; ++j) {
      p->vecs[p->missing[j]] = std::move(vectors[at++]);
      p->have[p->missing[j]] = true;
    }
    p->sent += n;
  }
}

// How many of the document's passages the request on its way carries.
std::size_t CollectionRun::carried_beside(const Prepared& p) const {
  if (!inflight_) return 0;
  for (const auto& [q, n] : inflight_->batch.owners)
    if (q == &p) return n;
  return 0;
}

// The next request, on another thread, while the run writes the front document and reads the
// ones after: the passages of the documents read ahead (read further as needed, with the
// connection free). Its vectors are taken when the next document needs them.
Status CollectionRun::send_beside() {
  if (!in_.beside || inflight_ || !ctx_.client || in_.cancelled()) return {};
  Batch b;
  for (std::size_t k = 1; b.texts.size() < kIndexEmbedBatch; ++k) {
    if (k == ahead_.size()) {
      if (prepared_up_to_ >= total_ || ahead_.size() > kMaxAhead) break;
      if (auto st = group_.end(); !st) return st;
      ahead_.push_back(prepare(++prepared_up_to_));
    }
    if (ahead_[k].kind == Prepared::Kind::embed) fill(b, ahead_[k]);
  }
  if (b.texts.empty()) return {};
  auto request =
      std::make_shared<RequestBeside>([client = *ctx_.client, base = in_.base, model = in_.model, texts = b.texts] {
        return embed::embed(client, base, model, texts, false);
      });
  in_.beside([request] { request->run(); });
  inflight_ = InFlight{std::move(request), std::move(b)};
  return {};
}

// While the request beside is out: the documents the one after it will carry, read now rather
// than after it returns.
void CollectionRun::read_ahead_beside() {
  std::size_t waiting = 0;  // passages read ahead that no request carries yet
  for (std::size_t k = 1; k < ahead_.size(); ++k) {
    const Prepared& p = ahead_[k];
    if (p.kind == Prepared::Kind::embed) waiting += p.missing.size() - p.sent - carried_beside(p);
  }
  while (waiting < kIndexEmbedBatch && prepared_up_to_ < total_ && ahead_.size() <= kMaxAhead) {
    ahead_.push_back(prepare(++prepared_up_to_));
    const Prepared& p = ahead_.back();
    if (p.kind == Prepared::Kind::embed) waiting += p.missing.size() - p.sent;
  }
}

// The request beside, waited for (or sent here when no thread has taken it). A failure is
// dropped: its passages are asked again the usual way, where a refusal belongs to the document
// whose passages caused it.
void CollectionRun::collect_beside() {
  InFlight f = std::move(*inflight_);
  inflight_.reset();
  auto r = f.request->take();
  if (r) apply(f.batch, *r);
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
