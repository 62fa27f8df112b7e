#include "library/index.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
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

template <class R>
Result<R> with_db(const LibraryContext& ctx, const std::function<Result<R>(app::Connection&)>& f) {
  return db::with_connection<R>(ctx, f);
}

Status with_db_status(const LibraryContext& ctx, const std::function<Status(app::Connection&)>& f) {
  auto r = db::with_connection<bool>(ctx, [&](app::Connection& c) -> Result<bool> {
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
  {
    auto docs = with_db<std::vector<LibraryDoc>>(ctx, [&](app::Connection& c) { return db::list_docs(c, id); });
    if (!docs) return std::move(docs).take_error();
    for (const auto& d : *docs) {
      if (walked_set.count(d.path)) continue;
      if (walked.cut && exists(d.path)) continue;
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

  for (std::uint64_t i = 1; i <= total; ++i) {
    if (in.cancelled()) {
      sum.cancelled = true;
      break;
    }
    const fs::path& path = walked.files[i - 1];
    const std::string path_text = unicode::lossy(path.string());
    const std::string name = file_name(path);
    auto emit_file = [&](const char* state, std::uint32_t chunks, const std::optional<std::string>& err) {
      in.emit(file_event(i, total, name, state, chunks, err));
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      ++sum.failed;
      emit_file("failed", 0, "Cannot read file: " + os_error_text(errno));
      continue;
    }
    const std::int64_t size = st.st_size;
    const std::int64_t secs = st.st_mtim.tv_sec;
    const std::int64_t mtime = secs < 0 ? 0 : secs * 1000 + st.st_mtim.tv_nsec / 1'000'000;

    auto existing = with_db<std::optional<LibraryDoc>>(ctx, [&](app::Connection& c) -> Result<std::optional<LibraryDoc>> {
      auto q = c.statement(std::string("SELECT ") + kDocColumns + " FROM docs WHERE collection_id = ?1 AND path = ?2");
      q->bind(1, id);
      q->bind(2, path_text);
      if (!q->executeStep()) return std::optional<LibraryDoc>{};
      return std::optional<LibraryDoc>{db::doc_from_row(*q)};
    });
    if (!existing) return std::move(existing).take_error();
    const std::optional<LibraryDoc>& old = *existing;
    if (old && !full && old->status == "indexed" && old->size == size && old->mtime == mtime) {
      ++sum.unchanged;
      sum.chunks_total += old->chunks;
      emit_file("unchanged", old->chunks, std::nullopt);
      continue;
    }
    emit_file("extracting", 0, std::nullopt);
    auto doc_id = with_db<std::int64_t>(ctx, [&](app::Connection& c) -> Result<std::int64_t> {
      auto q = c.statement(
          "INSERT INTO docs(collection_id, path, name, size, mtime, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
          "ON CONFLICT(collection_id, path) DO UPDATE SET name = excluded.name, size = excluded.size, "
          "mtime = excluded.mtime, status = excluded.status");
      q->bind(1, id);
      q->bind(2, path_text);
      q->bind(3, name);
      q->bind(4, size);
      q->bind(5, mtime);
      q->bind(6, "indexing");
      q->exec();
      auto s = c.statement("SELECT id FROM docs WHERE collection_id = ?1 AND path = ?2");
      s->bind(1, id);
      s->bind(2, path_text);
      if (!s->executeStep()) return db_failure("the document row was not written");
      return s->getColumn(0).getInt64();
    });
    if (!doc_id) return std::move(doc_id).take_error();
    const std::int64_t did = *doc_id;
    auto mark = [&](const std::string& status, const std::optional<std::string>& err) {
      return with_db_status(ctx, [&](app::Connection& c) { return db::set_doc_status(c, did, status, err); });
    };
    auto fail_file = [&](const std::string& reason) -> Status {
      ++sum.failed;
      if (auto s = mark("failed", reason); !s) return s;
      emit_file("failed", 0, reason);
      return {};
    };

    auto hashed = hash_and_extract(path);
    if (!hashed) {
      if (auto s = fail_file(hashed.error()); !s) return std::move(s).take_error();
      continue;
    }
    if (old && !full && old->status == "indexed" && old->hash == hashed->hash) {
      auto s = with_db_status(ctx, [&](app::Connection& c) -> Status {
        if (auto r = db::set_doc_size_mtime(c, did, size, mtime); !r) return r;
        return db::set_doc_status(c, did, "indexed", std::nullopt);
      });
      if (!s) return std::move(s).take_error();
      ++sum.unchanged;
      sum.chunks_total += old->chunks;
      emit_file("unchanged", old->chunks, std::nullopt);
      continue;
    }
    const auto pages = static_cast<std::uint32_t>(hashed->pages.size());
    std::vector<TextChunk> chunks = chunk::chunk_pages(std::move(hashed->pages));
    if (chunks.empty()) {
      if (auto s = fail_file("Too little text to index"); !s) return std::move(s).take_error();
      continue;
    }
    emit_file("embedding", static_cast<std::uint32_t>(chunks.size()), std::nullopt);

    std::unordered_map<std::string, std::vector<float>> reuse;
    if (!full) {
      (void)with_db_status(ctx, [&](app::Connection& c) -> Status {
        auto q = c.statement("SELECT text, vec FROM chunks WHERE doc_id = ?1");
        q->bind(1, did);
        while (q->executeStep()) {
          auto blob = q->getColumn(1);
          reuse[app::column_text(*q, 0)] = db::blob_to_vector(blob.getBlob(), static_cast<std::size_t>(blob.getBytes()));
        }
        return {};
      });
    }
    std::vector<std::vector<float>> vecs(chunks.size());
    std::vector<bool> have(chunks.size(), false);
    std::vector<std::size_t> missing;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      if (auto it = reuse.find(chunks[c].text); it != reuse.end()) {
        vecs[c] = it->second;
        have[c] = true;
      } else {
        missing.push_back(c);
      }
    }
    std::optional<std::string> embed_error;
    bool stopped = false;
    for (std::size_t b = 0; b < missing.size(); b += kIndexEmbedBatch) {
      if (in.cancelled()) {
        stopped = true;
        break;
      }
      const std::size_t e = std::min(missing.size(), b + kIndexEmbedBatch);
      std::vector<std::string> texts;
      for (std::size_t j = b; j < e; ++j) texts.push_back(chunks[missing[j]].text);
      if (!ctx.client) {
        embed_error = "The HTTP client is not available.";
        break;
      }
      auto r = embed::embed(*ctx.client, in.base, in.model, texts, false);
      if (!r) {
        embed_error = r.error();
        break;
      }
      for (std::size_t j = b; j < e; ++j) {
        vecs[missing[j]] = std::move((*r)[j - b]);
        have[missing[j]] = true;
      }
      sum.chunks_embedded += static_cast<std::uint32_t>(e - b);
    }
    if (embed_error) {
      const std::string& err = *embed_error;
      if (err.rfind("Could not connect", 0) == 0 || err.find("is not installed") != std::string::npos) {
        if (auto s = mark("pending", std::nullopt); !s) return std::move(s).take_error();
        in.emit(error_event(err));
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
      SQLite::Transaction tx(c);
      auto del = c.statement("DELETE FROM chunks WHERE doc_id = ?1");
      del->bind(1, did);
      del->exec();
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
      auto up = c.statement(
          "UPDATE docs SET status = 'indexed', error = NULL, hash = ?2, pages = ?3, chunks = ?4, indexed_at = ?5 "
          "WHERE id = ?1");
      up->bind(1, did);
      up->bind(2, hashed->hash);
      up->bind(3, static_cast<std::int64_t>(pages));
      up->bind(4, static_cast<std::int64_t>(chunks.size()));
      up->bind(5, time::now_rfc3339());
      up->exec();
      tx.commit();
      return {};
    });
    if (!stored) return std::move(stored).take_error();
    ++sum.indexed;
    sum.chunks_total += static_cast<std::uint32_t>(chunks.size());
    emit_file("indexed", static_cast<std::uint32_t>(chunks.size()), std::nullopt);
  }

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
