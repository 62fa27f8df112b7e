#include "library/index.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include <SQLiteCpp/Transaction.h>

#include "base/os_error.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "library/chunk.hpp"
#include "library/embed.hpp"
#include "library/search.hpp"
#include "library/walk.hpp"

namespace mv::library::index {

namespace fs = std::filesystem;

json::Ordered LibraryIndexSummary::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["files"] = files;
  o["indexed"] = indexed;
  o["unchanged"] = unchanged;
  o["failed"] = failed;
  o["removed"] = removed;
  o["chunks_total"] = chunks_total;
  o["chunks_embedded"] = chunks_embedded;
  o["ms"] = ms;
  o["cancelled"] = cancelled;
  o["left_out"] = left_out;
  o["left_out_more"] = left_out_more;
  json::Ordered sources = json::Ordered::array();
  for (const auto& l : left_out_sources) {
    json::Ordered e = json::Ordered::object();
    e["path"] = l.path;
    e["reason"] = l.reason;
    sources.push_back(std::move(e));
  }
  o["left_out_sources"] = std::move(sources);
  return o;
}

json::Ordered file_event(std::uint64_t index, std::uint64_t total, const std::string& name, const std::string& state,
                         std::uint32_t chunks, const std::optional<std::string>& error) {
  json::Ordered o = json::Ordered::object();
  o["type"] = "file";
  o["index"] = index;
  o["total"] = total;
  o["name"] = name;
  o["state"] = state;
  o["chunks"] = chunks;
  o["error"] = json::or_null(error);
  return o;
}

json::Ordered error_event(const std::string& message) {
  json::Ordered o = json::Ordered::object();
  o["type"] = "error";
  o["message"] = message;
  return o;
}

namespace {

json::Ordered typed(const char* type) {
  json::Ordered o = json::Ordered::object();
  o["type"] = type;
  return o;
}

// Several documents' writes in one transaction, their events sent once it is committed: a
// transaction of its own cost each document some twenty page writes and as many locks. Only
// writes of documents that are read and embedded go in it (never a file read or a request), so
// the connection is held for database work alone. Nothing else uses the connection meanwhile.
class WriteGroup {
 public:
  static constexpr std::size_t kMaxDocs = 64;

  WriteGroup(const LibraryContext& ctx, const std::function<void(const json::Ordered&)>& emit) : ctx_(ctx), emit_(emit) {}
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
    if (!conn_) {
      std::unique_lock lk(ctx_.state->conn_mutex);
      if (!db::ensure_open(*ctx_.state, ctx_.folder)) return;
      try {
        ctx_.state->conn->exec("BEGIN IMMEDIATE");
      } catch (const std::exception&) {
        return;
      }
      lock_ = std::move(lk);
      conn_ = ctx_.state->conn.get();
      docs_ = 0;
    }
  }

  // Commits what the group wrote, then sends its events in order.
  Status end() {
    if (!conn_) return {};
    Status st;
    try {
      conn_->exec("COMMIT");
    } catch (const std::exception& e) {
      try {
        conn_->exec("ROLLBACK");
      } catch (const std::exception&) {
      }
      st = db_failure(e.what());
    }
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

// The group's connection while one is open, else the connection taken for this call alone.
thread_local WriteGroup* tl_group = nullptr;

template <class R>
Result<R> with_db(const LibraryContext& ctx, const std::function<Result<R>(app::Connection&)>& f) {
  if (tl_group && tl_group->held()) {
    try {
      return f(*tl_group->held());
    } catch (const std::exception& e) {
      return db_failure(e.what());
    }
  }
  return db::with_connection<R>(ctx, f);
}

Status with_db_status(const LibraryContext& ctx, const std::function<Status(app::Connection&)>& f) {
  auto r = with_db<bool>(ctx, [&](app::Connection& c) -> Result<bool> {
    if (auto s = f(c); !s) return std::move(s).take_error();
    return true;
  });
  if (!r) return std::move(r).take_error();
  return {};
}

std::string file_name(const fs::path& p) {
  const std::string name = p.filename().string();
  return unicode::lossy(name.empty() ? p.string() : name);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<LibraryIndexSummary> run(const JobInput& in) {
  const auto started = std::chrono::steady_clock::now();
  const LibraryContext& ctx = in.ctx;
  const std::string& id = in.collection_id;
  auto col = with_db<LibraryCollection>(ctx, [&](app::Connection& c) { return db::get_collection(c, id); });
  if (!col) return std::move(col).take_error();
  const bool full = in.force || (!col->embed_model.empty() && col->embed_model != in.model);
  if (full) {
    auto st = with_db_status(ctx, [&](app::Connection& c) -> Status {
      auto d = c.statement("DELETE FROM chunks WHERE collection_id = ?1");
      d->bind(1, id);
      d->exec();
      auto u = c.statement(
          "UPDATE docs SET status = 'pending', hash = '', chunks = 0, error = NULL WHERE collection_id = ?1");
      u->bind(1, id);
      u->exec();
      return {};
    });
    if (!st) return std::move(st).take_error();
  }
  search_cache_evict(*ctx.state, id);
  in.emit(typed("scanning"));

  std::vector<std::string> roots;
  for (const auto& r : col->roots) roots.push_back(r.path);
  const WalkResult walked = walk_sources(roots);
  std::set<std::string> walked_set;
  for (const auto& p : walked.files) walked_set.insert(unicode::lossy(p.string()));

  // Vanished documents. After a walk cut at its limit, a document whose file still exists is
  // kept: it was only not reached this time.
  std::uint64_t removed = 0;
  // The collection's rows as they stand, read once: nothing else writes them while this run
  // holds the collection's key, so a document's row is found here rather than read again.
  std::unordered_map<std::string, LibraryDoc> known;
  {
    auto docs = with_db<std::vector<LibraryDoc>>(ctx, [&](app::Connection& c) { return db::list_docs(c, id); });
    if (!docs) return std::move(docs).take_error();
    for (auto& d : *docs) {
      if (walked_set.count(d.path) || (walked.cut && exists(d.path))) {
        std::string path = d.path;
        known.emplace(std::move(path), std::move(d));
        continue;
      }
      auto st = with_db_status(ctx, [&](app::Connection& c) -> Status {
        auto q = c.statement("DELETE FROM docs WHERE id = ?1");
        q->bind(1, d.id);
        q->exec();
        return {};
      });
      if (!st) return std::move(st).take_error();
      ++removed;
    }
  }
  const std::uint64_t total = walked.files.size();
  {
    json::Ordered f = typed("found");
    f["total"] = total;
    f["removed"] = removed;
    in.emit(f);
  }
  LibraryIndexSummary sum;
  sum.files = total;
  sum.removed = removed;
  sum.walk_cut = walked.cut;
  sum.left_out = walked.left_out;
  sum.left_out_more = walked.left_out_more;
  sum.left_out_sources = walked.sources_left_out;
  std::uint32_t known_dim = full ? 0 : static_cast<std::uint32_t>(std::max<std::int64_t>(col->dim, 0));

  // What a document needs before its rows change: read, extracted and cut into passages, with
  // the vectors it keeps. Documents are read ahead of the one being written, so that one request
  // embeds passages of several; their events and writes still come one document at a time, in
  // order, exactly as if each had been read at its turn.
  struct Prepared {
    enum class Kind { unreadable, unchanged, extract_failed, same_hash, too_little, embed };
    Kind kind = Kind::embed;
    std::uint64_t index = 0;
    std::string path_text, name, error;
    std::int64_t size = 0, mtime = 0;
    std::uint32_t pages = 0;
    std::optional<LibraryDoc> old;
    std::optional<HashedFile> hashed;
    std::vector<TextChunk> chunks;
    std::vector<std::vector<float>> vecs;
    std::vector<bool> have;
    std::vector<std::size_t> missing;
    std::size_t sent = 0;  // how many of `missing` have their vectors
  };
  auto prepare = [&](std::uint64_t i) {
    Prepared p;
    p.index = i;
    const fs::path& path = walked.files[i - 1];
    p.path_text = unicode::lossy(path.string());
    p.name = file_name(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      p.kind = Prepared::Kind::unreadable;
      p.error = "Cannot read file: " + os_error_text(errno);
      return p;
    }
    p.size = st.st_size;
    const std::int64_t secs = st.st_mtim.tv_sec;
    p.mtime = secs < 0 ? 0 : secs * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (auto it = known.find(p.path_text); it != known.end()) p.old = it->second;
    const std::optional<LibraryDoc>& old = p.old;
    if (old && !full && old->status == "indexed" && old->size == p.size && old->mtime == p.mtime) {
      p.kind = Prepared::Kind::unchanged;
      return p;
    }
    auto hashed = hash_and_extract(path);
    if (!hashed) {
      p.kind = Prepared::Kind::extract_failed;
      p.error = hashed.error();
      return p;
    }
    if (old && !full && old->status == "indexed" && old->hash == hashed->hash) {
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
    // A document's row keeps its id when it is written again, so its old passages are found by it.
    std::unordered_map<std::string, std::vector<float>> reuse;
    if (!full && old) {
      (void)with_db_status(ctx, [&](app::Connection& c) -> Status {
        auto q = c.statement("SELECT text, vec FROM chunks WHERE doc_id = ?1");
        q->bind(1, old->id);
        while (q->executeStep()) {
          auto blob = q->getColumn(1);
          reuse[app::column_text(*q, 0)] = db::blob_to_vector(blob.getBlob(), static_cast<std::size_t>(blob.getBytes()));
        }
        return {};
      });
    }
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
    return p;
  };
  WriteGroup group(ctx, in.emit);
  struct GroupOfThisThread {
    explicit GroupOfThisThread(WriteGroup* g) { tl_group = g; }
    ~GroupOfThisThread() { tl_group = nullptr; }
  } group_of_this_thread(&group);
  // ahead.front() is the document being written; the rest were read ahead of it.
  std::deque<Prepared> ahead;
  std::uint64_t prepared_up_to = 0;
  // At most this many documents are read ahead of the one written (documents with nothing to
  // embed do not fill a request, so a run of them is passed over up to this bound).
  constexpr std::size_t kMaxAhead = 64;

  // Embeds the rest of the front document's passages: each request is filled with passages of
  // the documents after it, read ahead as needed. A request that fails while it carries other
  // documents' passages is made again with the front document's alone, so a failure belongs to
  // the document whose passages caused it, as when each document asked on its own.
  auto embed_front = [&](bool& stopped, std::optional<std::string>& embed_error) -> Status {
    Prepared& front = ahead.front();
    if (front.sent < front.missing.size())
      if (auto st = group.end(); !st) return st;
    bool alone = false;
    while (front.sent < front.missing.size()) {
      if (in.cancelled()) {
        stopped = true;
        return {};
      }
      if (!ctx.client) {
        embed_error = "The HTTP client is not available.";
        return {};
      }
      std::vector<std::string> texts;
      std::vector<std::pair<Prepared*, std::size_t>> owners;  // (document, its count sent before)
      const std::size_t cap = kIndexEmbedBatch;
      auto take = [&](Prepared& p) {
        const std::size_t n = std::min(p.missing.size() - p.sent, cap - texts.size());
        if (n == 0) return;
        owners.emplace_back(&p, n);
        for (std::size_t j = p.sent; j < p.sent + n; ++j) texts.push_back(p.chunks[p.missing[j]].text);
      };
      take(front);
      for (std::size_t k = 1; !alone && texts.size() < cap; ++k) {
        if (k == ahead.size()) {
          if (prepared_up_to >= total || ahead.size() > kMaxAhead) break;
          ahead.push_back(prepare(++prepared_up_to));
        }
        if (ahead[k].kind == Prepared::Kind::embed) take(ahead[k]);
      }
      auto r = embed::embed(*ctx.client, in.base, in.model, texts, false);
      if (!r) {
        if (owners.size() > 1) {
          alone = true;
          continue;
        }
        embed_error = r.error();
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
  };

  for (std::uint64_t i = 1; i <= total; ++i) {
    if (in.cancelled()) {
      sum.cancelled = true;
      break;
    }
    if (ahead.empty()) {
      // A file is read with the connection free.
      if (auto st = group.end(); !st) return std::move(st).take_error();
      ahead.push_back(prepare(++prepared_up_to));
    }
    if (auto st = group.begin_document(); !st) return std::move(st).take_error();
    Prepared& p = ahead.front();
    struct PopFront {
      std::deque<Prepared>& q;
      ~PopFront() { q.pop_front(); }
    } pop_front{ahead};
    const std::string& name = p.name;
    auto emit_file = [&](const char* state, std::uint32_t chunks, const std::optional<std::string>& err) {
      group.emit(file_event(i, total, name, state, chunks, err));
    };
    if (p.kind == Prepared::Kind::unreadable) {
      ++sum.failed;
      emit_file("failed", 0, p.error);
      continue;
    }
    const std::optional<LibraryDoc>& old = p.old;
    if (p.kind == Prepared::Kind::unchanged) {
      ++sum.unchanged;
      sum.chunks_total += old->chunks;
      emit_file("unchanged", old->chunks, std::nullopt);
      continue;
    }
    emit_file("extracting", 0, std::nullopt);
    // The row is written marked "indexing" only when the document waits on a request (so a
    // crash meanwhile leaves it pending); one whose vectors are all here is written once, indexed.
    std::optional<std::int64_t> row;
    auto ensure_row = [&]() -> Status {
      if (row) return {};
      auto r = with_db<std::int64_t>(ctx, [&](app::Connection& c) -> Result<std::int64_t> {
        auto q = c.statement(
            "INSERT INTO docs(collection_id, path, name, size, mtime, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(collection_id, path) DO UPDATE SET name = excluded.name, size = excluded.size, "
            "mtime = excluded.mtime, status = excluded.status RETURNING id");
        q->bind(1, id);
        q->bind(2, p.path_text);
        q->bind(3, name);
        q->bind(4, p.size);
        q->bind(5, p.mtime);
        q->bind(6, "indexing");
        if (!q->executeStep()) return db_failure("the document row was not written");
        return q->getColumn(0).getInt64();
      });
      if (!r) return std::move(r).take_error();
      row = *r;
      return {};
    };
    auto mark = [&](const std::string& status, const std::optional<std::string>& err) -> Status {
      if (auto st = ensure_row(); !st) return st;
      return with_db_status(ctx, [&](app::Connection& c) { return db::set_doc_status(c, *row, status, err); });
    };
    auto fail_file = [&](const std::string& reason) -> Status {
      ++sum.failed;
      if (auto s = mark("failed", reason); !s) return s;
      emit_file("failed", 0, reason);
      return {};
    };

    if (p.kind == Prepared::Kind::extract_failed) {
      if (auto s = fail_file(p.error); !s) return std::move(s).take_error();
      continue;
    }
    if (p.kind == Prepared::Kind::same_hash) {
      if (auto st = ensure_row(); !st) return std::move(st).take_error();
      auto s = with_db_status(ctx, [&](app::Connection& c) -> Status {
        if (auto r = db::set_doc_size_mtime(c, *row, p.size, p.mtime); !r) return r;
        return db::set_doc_status(c, *row, "indexed", std::nullopt);
      });
      if (!s) return std::move(s).take_error();
      ++sum.unchanged;
      sum.chunks_total += old->chunks;
      emit_file("unchanged", old->chunks, std::nullopt);
      continue;
    }
    if (p.kind == Prepared::Kind::too_little) {
      if (auto s = fail_file("Too little text to index"); !s) return std::move(s).take_error();
      continue;
    }
    const std::uint32_t pages = p.pages;
    const std::vector<TextChunk>& chunks = p.chunks;
    emit_file("embedding", static_cast<std::uint32_t>(chunks.size()), std::nullopt);

    if (p.sent < p.missing.size())
      if (auto st = ensure_row(); !st) return std::move(st).take_error();
    std::optional<std::string> embed_error;
    bool stopped = false;
    if (auto st = embed_front(stopped, embed_error); !st) return std::move(st).take_error();
    group.open();
    sum.chunks_embedded += static_cast<std::uint32_t>(p.sent);
    const std::vector<std::vector<float>>& vecs = p.vecs;
    const std::vector<bool>& have = p.have;
    if (embed_error) {
      const std::string& err = *embed_error;
      if (err.rfind("Could not connect", 0) == 0 || err.find("is not installed") != std::string::npos) {
        if (auto s = mark("pending", std::nullopt); !s) return std::move(s).take_error();
        group.emit(error_event(err));
        if (auto st = group.end(); !st) return std::move(st).take_error();
        return fail(ErrorCode::unavailable, err);
      }
      if (auto s = fail_file(err); !s) return std::move(s).take_error();
      continue;
    }
    if (stopped || std::find(have.begin(), have.end(), false) != have.end()) {
      if (auto s = mark("pending", std::nullopt); !s) return std::move(s).take_error();
      sum.cancelled = true;
      break;
    }
    const auto d = static_cast<std::uint32_t>(vecs.front().size());
    if (d != 0 && known_dim != 0 && known_dim != d) {
      if (auto s = mark("pending", std::nullopt); !s) return std::move(s).take_error();
      return fail(ErrorCode::invalid, "The embedding model changed size (" + std::to_string(known_dim) + " -> " +
                                          std::to_string(d) + "); run a full re-index.");
    }
    if (d != 0 && known_dim == 0) known_dim = d;
    auto stored = with_db_status(ctx, [&](app::Connection& c) -> Status {
      // A document's rows go in together: its own transaction, or a savepoint of the group's.
      std::optional<SQLite::Transaction> tx;
      if (group.held()) c.exec("SAVEPOINT doc_rows");
      else tx.emplace(c);
      struct UndoUnlessDone {
        app::Connection& c;
        bool savepoint, done = false;
        ~UndoUnlessDone() {
          if (done || !savepoint) return;
          try {
            c.exec("ROLLBACK TO doc_rows");
            c.exec("RELEASE doc_rows");
          } catch (const std::exception&) {
          }
        }
      } undo{c, group.held() != nullptr};
      std::int64_t did = 0;
      if (row) {
        did = *row;
        auto up = c.statement(
            "UPDATE docs SET status = 'indexed', error = NULL, hash = ?2, pages = ?3, chunks = ?4, indexed_at = ?5 "
            "WHERE id = ?1");
        up->bind(1, did);
        up->bind(2, p.hashed->hash);
        up->bind(3, static_cast<std::int64_t>(pages));
        up->bind(4, static_cast<std::int64_t>(chunks.size()));
        up->bind(5, time::now_rfc3339());
        up->exec();
      } else {
        auto up = c.statement(
            "INSERT INTO docs(collection_id, path, name, size, mtime, status, error, hash, pages, chunks, indexed_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'indexed', NULL, ?6, ?7, ?8, ?9) "
            "ON CONFLICT(collection_id, path) DO UPDATE SET name = excluded.name, size = excluded.size, "
            "mtime = excluded.mtime, status = excluded.status, error = NULL, hash = excluded.hash, "
            "pages = excluded.pages, chunks = excluded.chunks, indexed_at = excluded.indexed_at RETURNING id");
        up->bind(1, id);
        up->bind(2, p.path_text);
        up->bind(3, name);
        up->bind(4, p.size);
        up->bind(5, p.mtime);
        up->bind(6, p.hashed->hash);
        up->bind(7, static_cast<std::int64_t>(pages));
        up->bind(8, static_cast<std::int64_t>(chunks.size()));
        up->bind(9, time::now_rfc3339());
        if (!up->executeStep()) throw std::runtime_error("the document row was not written");
        did = up->getColumn(0).getInt64();
      }
      if (p.old) {
        auto del = c.statement("DELETE FROM chunks WHERE doc_id = ?1");
        del->bind(1, did);
        del->exec();
      }
      auto ins = c.statement(
          "INSERT INTO chunks(doc_id, collection_id, ord, page, line, text, vec) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      for (std::size_t c2 = 0; c2 < chunks.size(); ++c2) {
        ins->reset();
        ins->clearBindings();
        ins->bind(1, did);
        ins->bind(2, id);
        ins->bind(3, static_cast<std::int64_t>(c2));
        if (chunks[c2].page) ins->bind(4, static_cast<std::int64_t>(*chunks[c2].page));
        else ins->bind(4);
        ins->bind(5, static_cast<std::int64_t>(chunks[c2].line));
        ins->bind(6, chunks[c2].text);
        const std::string blob = db::vector_to_blob(vecs[c2]);
        ins->bind(7, blob.data(), static_cast<int>(blob.size()));
        ins->exec();
      }
      if (tx) tx->commit();
      else c.exec("RELEASE doc_rows");
      undo.done = true;
      return {};
    });
    if (!stored) return std::move(stored).take_error();
    ++sum.indexed;
    sum.chunks_total += static_cast<std::uint32_t>(chunks.size());
    emit_file("indexed", static_cast<std::uint32_t>(chunks.size()), std::nullopt);
  }

  if (auto st = group.end(); !st) return std::move(st).take_error();
  auto fin = with_db_status(ctx, [&](app::Connection& c) -> Status {
    auto q = c.statement("UPDATE collections SET embed_model = ?2, dim = ?3, indexed_at = ?4 WHERE id = ?1");
    q->bind(1, id);
    q->bind(2, in.model);
    q->bind(3, static_cast<std::int64_t>(known_dim));
    q->bind(4, time::now_rfc3339());
    q->exec();
    return {};
  });
  if (!fin) return std::move(fin).take_error();
  search_cache_evict(*ctx.state, id);
  sum.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  json::Ordered end = typed(sum.cancelled ? "cancelled" : "done");
  end["summary"] = sum.to_json();
  in.emit(end);
  return sum;
}

}  // namespace mv::library::index
