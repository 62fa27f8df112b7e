#include "library/db.hpp"

#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include "app/app_state.hpp"
#include "app/rows.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"
#include "library/search.hpp"

namespace mv::library {

namespace fs = std::filesystem;

LibraryState::LibraryState() : cache(std::make_unique<SearchCache>()) {}
LibraryState::~LibraryState() = default;

LibraryState& library_state(app::AppState& app) {
  return *app.parts.get_or_manage<LibraryState>([] { return std::make_shared<LibraryState>(); });
}

LibraryContext library_context(app::AppState& app) {
  LibraryContext ctx;
  ctx.state = app.parts.get_or_manage<LibraryState>([] { return std::make_shared<LibraryState>(); });
  ctx.folder = app.data_dir / "library";
  ctx.client = app.web_client;
  return ctx;
}

Error db_failure(const std::string& error) { return fail(ErrorCode::io, "Library database error: " + error); }

json::Ordered LibrarySource::to_json() const { return json::write_record(*this); }
json::Ordered LibraryCollection::to_json() const { return json::write_record(*this); }
json::Ordered LibraryDoc::to_json() const { return json::write_record(*this); }

namespace db {

namespace {

constexpr const char* kSchema = R"SQL(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  embed_model TEXT NOT NULL DEFAULT '',
  dim INTEGER NOT NULL DEFAULT 0,
  indexed_at TEXT
);
CREATE TABLE IF NOT EXISTS sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  is_dir INTEGER NOT NULL DEFAULT 0,
  UNIQUE(collection_id, path)
);
CREATE TABLE IF NOT EXISTS docs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  hash TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  chunks INTEGER NOT NULL DEFAULT 0,
  pages INTEGER NOT NULL DEFAULT 0,
  indexed_at TEXT,
  UNIQUE(collection_id, path)
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_id INTEGER NOT NULL REFERENCES docs(id) ON DELETE CASCADE,
  collection_id TEXT NOT NULL,
  ord INTEGER NOT NULL,
  page INTEGER,
  line INTEGER NOT NULL DEFAULT 1,
  text TEXT NOT NULL,
  vec BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS chunks_doc ON chunks(doc_id, ord);
CREATE INDEX IF NOT EXISTS chunks_col ON chunks(collection_id);
)SQL";

}  // namespace

Result<std::unique_ptr<app::Connection>> open(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ErrorCode::io, "Cannot create the Library folder: " + os_error_text(ec));
  // The user's alone, as the main database is (a failure here is SQLite's to report).
  (void)files::make_private(folder);
  (void)files::prepare_private_database(folder / "library.sqlite");
  try {
    auto c = std::make_unique<app::Connection>((folder / "library.sqlite").string(),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    // As the main database: a commit appends to the log instead of syncing the file and a
    // journal, so an index run's many small commits cost no disk flush each. A crash loses at
    // most the commits since the last checkpoint, never the file's consistency.
    c->exec("PRAGMA journal_mode=WAL");
    c->exec("PRAGMA synchronous=NORMAL");
    c->exec(kSchema);
    c->exec("UPDATE docs SET status = 'pending' WHERE status = 'indexing'");
    return c;
  } catch (const std::exception& e) {
    return db_failure(e.what());
  }
}

Status ensure_open(LibraryState& state, const fs::path& folder) {
  if (state.conn) return {};
  auto c = open(folder);
  if (!c) return std::move(c).take_error();
  state.conn = std::move(*c);
  return {};
}

Result<std::vector<LibraryCollection>> list_collections(app::Connection& c) {
  try {
    std::vector<LibraryCollection> out;
    {
      auto q = c.statement(
          "SELECT c.id, c.name, c.created_at, c.embed_model, c.dim, c.indexed_at, "
          "(SELECT COUNT(*) FROM docs d WHERE d.collection_id = c.id AND d.status = 'indexed'), "
          "(SELECT COALESCE(SUM(chunks), 0) FROM docs d WHERE d.collection_id = c.id AND d.status = 'indexed'), "
          "(SELECT COUNT(*) FROM docs d WHERE d.collection_id = c.id AND d.status = 'failed'), "
          "(SELECT COUNT(*) FROM docs d WHERE d.collection_id = c.id AND d.status IN ('pending','indexing')) "
          "FROM collections c ORDER BY lower(c.name)");
      while (q->executeStep()) out.push_back(app::read_row<LibraryCollection>(*q));
    }
    auto s = c.statement("SELECT id, path, is_dir FROM sources WHERE collection_id = ?1 ORDER BY id");
    for (auto& col : out) {
      s->reset();
      s->clearBindings();
      s->bind(1, col.id);
      while (s->executeStep()) col.roots.push_back(app::read_row<LibrarySource>(*s));
    }
    return out;
  } catch (const std::exception& e) {
    return db_failure(e.what());
  }
}

Result<LibraryCollection> get_collection(app::Connection& c, const std::string& id) {
  auto all = list_collections(c);
  if (!all) return std::move(all).take_error();
  for (auto& col : *all)
    if (col.id == id) return std::move(col);
  return fail(ErrorCode::not_found, "That collection no longer exists.");
}

Status delete_collection(app::Connection& c, const std::string& id) {
  try {
    auto q = c.statement("DELETE FROM collections WHERE id = ?1");
    q->bind(1, id);
    q->exec();
    return {};
  } catch (const std::exception& e) {
    return db_failure(e.what());
  }
}

LibraryDoc doc_from_row(SQLite::Statement& st) { return app::read_row<LibraryDoc>(st); }

Result<std::vector<LibraryDoc>> list_docs(app::Connection& c, const std::string& collection_id) {
  try {
    auto q = c.statement(std::string("SELECT ") + kDocColumns +
                         " FROM docs WHERE collection_id = ?1 ORDER BY lower(name), path");
    q->bind(1, collection_id);
    std::vector<LibraryDoc> out;
    while (q->executeStep()) out.push_back(doc_from_row(*q));
    return out;
  } catch (const std::exception& e) {
    return db_failure(e.what());
  }
}

Result<std::optional<std::string>> chunk_text_at(app::Connection& c, std::int64_t doc_id, std::int64_t ord) {
  try {
    auto q = c.statement("SELECT text FROM chunks WHERE doc_id = ?1 AND ord = ?2");
    q->bind(1, doc_id);
    q->bind(2, ord);
    if (!q->executeStep()) return std::optional<std::string>{};
    return std::optional<std::string>{app::column_text(*q, 0)};
  } catch (const std::exception& e) {
    return db_failure(e.what());
  }
}

Status set_doc_status(app::Connection& c, std::int64_t doc_id, const std::string& status,
                      const std::optional<std::string>& error) {
  try {
    auto q = c.statement("UPDATE docs SET status = ?2, error = ?3 WHERE id = ?1");
    q->bind(1, doc_id);
    q->bind(2, status);
    if (error) q->bind(3, *error);
    else q->bind(3);
    q->exec();
    return {};
  } catch (const std::exception& e) {
    return db_failure(e.what());
  }
}

Status set_doc_size_mtime(app::Connection& c, std::int64_t doc_id, std::int64_t size, std::int64_t mtime) {
  try {
    auto q = c.statement("UPDATE docs SET size = ?2, mtime = ?3 WHERE id = ?1");
    q->bind(1, doc_id);
    q->bind(2, size);
    q->bind(3, mtime);
    q->exec();
    return {};
  } catch (const std::exception& e) {
    return db_failure(e.what());
  }
}

Result<std::size_t> add_sources(const LibraryContext& ctx, const std::string& collection_id,
                                const std::vector<std::string>& paths) {
  return with_connection<std::size_t>(ctx, [&](app::Connection& c) -> Result<std::size_t> {
    auto col = get_collection(c, collection_id);
    if (!col) return std::move(col).take_error();
    std::size_t added = 0;
    for (const auto& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return fail(ErrorCode::not_found, "Cannot find " + unicode::lossy(p));
      auto q = c.statement("INSERT OR IGNORE INTO sources(collection_id, path, is_dir) VALUES (?1, ?2, ?3)");
      q->bind(1, collection_id);
      q->bind(2, unicode::lossy(p));
      q->bind(3, S_ISDIR(st.st_mode) ? 1 : 0);
      added += static_cast<std::size_t>(q->exec());
    }
    return added;
  });
}

std::vector<float> blob_to_vector(const void* data, std::size_t bytes) {
  std::vector<float> v(bytes / 4);
  if (!v.empty()) std::memcpy(v.data(), data, v.size() * 4);  // the program runs on little-endian machines
  return v;
}

std::string vector_to_blob(const std::vector<float>& v) {
  std::string b(v.size() * 4, '\0');
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

}  // namespace db

}  // namespace mv::library
