/*
 * Keeps the library's collections, sources, documents and passages in one SQLite file. Work enters
 * through a LibraryContext: with_connection locks the state, ensure_open fills the connection slot
 * on first use, and the functions here run one statement or a few on that connection. For a
 * document, mark_doc_indexing can first write its row; write_indexed_doc then replaces its
 * passages and marks it indexed in one atomic step. Once set_collection_indexed has recorded a
 * model, searchable_collections can list the collection and for_each_indexed_passage feeds its
 * passages to a search. Deletes lean on foreign-key cascades, which open() switches on for the
 * connection.
 */
#include "library/db.hpp"

#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include <SQLiteCpp/Transaction.h>

#include "app/app_state.hpp"
#include "app/rows.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "library/search.hpp"

namespace mv::library {

namespace fs = std::filesystem;

// Constructor and destructor are defined here because the header only forward-declares
// SearchCache, and unique_ptr needs the complete type to create and delete it.
LibraryState::LibraryState() : cache(std::make_unique<SearchCache>()) {}
LibraryState::~LibraryState() = default;

LibraryState& library_state(app::AppState& app) {
  return *app.parts.get_or_manage<LibraryState>([] { return std::make_shared<LibraryState>(); });
}

// Holds the state by shared_ptr, so a context handed to longer work keeps the connection slot and
// cache alive for as long as the context exists.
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

// The twelve docs columns doc_from_row reads, in order.
constexpr const char* kDocColumns =
    "id, collection_id, path, name, size, mtime, hash, status, error, chunks, pages, indexed_at";

LibraryDoc doc_from_row(SQLite::Statement& st) { return app::read_row<LibraryDoc>(st); }

// Narrows a stored integer, accepting 0 to 4294967295. Both -1 and 4294967296 throw, with `what`
// naming the value in the message, instead of wrapping to a plausible page or line.
std::uint32_t in_u32(std::int64_t v, const char* what) {
  if (v < 0 || v > UINT32_MAX) throw std::runtime_error(std::string(what) + " out of range");
  return static_cast<std::uint32_t>(v);
}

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
  if (auto made = files::make_private_dirs(folder); !made)
    return fail(ErrorCode::io, "Cannot create the Library folder: " + made.error());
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
    // Comes after the schema, since a new file has no docs table until then, and before the
    // connection is handed out, since it cannot tell a leftover "indexing" row from one a live run
    // has just marked.
    c->exec("UPDATE docs SET status = 'pending' WHERE status = 'indexing'");
    return c;
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

// The slot is filled only after open() has succeeded in full. After a failure it stays empty, so
// the next operation tries to open the database again.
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
      // The select list follows LibraryCollection's members without `roots`, so a change to one
      // needs the same change to the other. SUM over no rows is NULL, hence the COALESCE to 0.
      // With documents indexed at 4 and 6 passages, one failed and two pending, the counts read
      // files 2, chunks 10, failed 1, pending 2.
      auto q = c.statement(
          "SELECT c.id, c.name, c.created_at, c.embed_model, c.dim, c.indexed_at, "
          "(SELECT COUNT(*) FROM docs d WHERE d.collection_id = c.id AND d.status = 'indexed'), "
          "(SELECT COALESCE(SUM(chunks), 0) FROM docs d WHERE d.collection_id = c.id AND d.status = 'indexed'), "
          "(SELECT COUNT(*) FROM docs d WHERE d.collection_id = c.id AND d.status = 'failed'), "
          "(SELECT COUNT(*) FROM docs d WHERE d.collection_id = c.id AND d.status IN ('pending','indexing')) "
          "FROM collections c ORDER BY lower(c.name)");
      while (q->executeStep()) out.push_back(app::read_row<LibraryCollection>(*q));
    }
    // One statement serves all the collections in turn. Source ids grow with each insert, so
    // ordering by id gives the order in which they were added.
    auto s = c.statement("SELECT id, path, is_dir FROM sources WHERE collection_id = ?1 ORDER BY id");
    for (auto& col : out) {
      // A statement that has been stepped takes new bindings only after a reset.
      s->reset();
      s->clearBindings();
      s->bind(1, col.id);
      while (s->executeStep()) col.roots.push_back(app::read_row<LibrarySource>(*s));
    }
    return out;
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

// Reads the whole list and picks one entry from it, so the counts and sources match what
// list_collections gives. The cost therefore grows with all collections, not just this one.
Result<LibraryCollection> get_collection(app::Connection& c, const std::string& id) {
  auto all = list_collections(c);
  if (!all) return std::move(all).take_error();
  for (auto& col : *all)
    if (col.id == id) return std::move(col);
  return fail(ErrorCode::not_found, "That collection no longer exists.");
}

// One DELETE is enough: the cascade removes the sources and documents, and each document takes its
// passages with it.
Status delete_collection(app::Connection& c, const std::string& id) {
  try {
    auto q = c.statement("DELETE FROM collections WHERE id = ?1");
    q->bind(1, id);
    q->exec();
    return {};
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

// The model starts empty and dim at 0 by the schema's defaults, which keeps the collection out of
// searchable_collections until set_collection_indexed names a model. An id already in use breaks
// the primary key and comes back as a database error.
Status create_collection(app::Connection& c, const std::string& id, const std::string& name,
                         const std::string& created_at) {
  try {
    auto q = c.statement("INSERT INTO collections(id, name, created_at) VALUES (?1, ?2, ?3)");
    q->bind(1, id);
    q->bind(2, name);
    q->bind(3, created_at);
    q->exec();
    return {};
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

Status rename_collection(app::Connection& c, const std::string& id, const std::string& name) {
  try {
    auto q = c.statement("UPDATE collections SET name = ?2 WHERE id = ?1");
    q->bind(1, id);
    q->bind(2, name);
    // SQLite counts matched rows, even when the value does not change, so renaming to the current
    // name still gives 1 and only an unknown id gives 0.
    if (q->exec() == 0) return fail(ErrorCode::not_found, "That collection no longer exists.");
    return {};
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

Status remove_source(app::Connection& c, const std::string& collection_id, std::int64_t source_id) {
  try {
    // Both ids must match, so a source id belonging to another collection removes nothing.
    auto q = c.statement("DELETE FROM sources WHERE collection_id = ?1 AND id = ?2");
    q->bind(1, collection_id);
    q->bind(2, source_id);
    q->exec();
    return {};
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

std::optional<ChunkPlace> chunk_place(app::Connection& c, std::int64_t chunk_id) {
  ChunkPlace out;
  try {
    auto q = c.statement("SELECT doc_id, ord, page, line, text FROM chunks WHERE id = ?1");
    q->bind(1, chunk_id);
    if (!q->executeStep()) return std::nullopt;
    out.doc_id = q->getColumn(0).getInt64();
    out.ord = q->getColumn(1).getInt64();
    if (!q->getColumn(2).isNull()) out.page = static_cast<std::uint32_t>(q->getColumn(2).getInt64());
    out.line = static_cast<std::uint32_t>(q->getColumn(3).getInt64());
    out.text = app::column_text(*q, 4);
  } catch (const std::exception&) { return std::nullopt; }
  // This lookup is outside the try block: a SQLite failure here is thrown to the caller, while one
  // in the passage query above gives nullopt.
  auto d = c.statement("SELECT name, path FROM docs WHERE id = ?1");
  d->bind(1, out.doc_id);
  if (d->executeStep()) {
    out.file = app::column_text(*d, 0);
    out.path = app::column_text(*d, 1);
  }
  return out;
}

Result<std::vector<LibraryDoc>> list_docs(app::Connection& c, const std::string& collection_id) {
  try {
    auto q = c.statement(std::string("SELECT ") + kDocColumns +
                         " FROM docs WHERE collection_id = ?1 ORDER BY lower(name), path");
    q->bind(1, collection_id);
    std::vector<LibraryDoc> out;
    while (q->executeStep()) out.push_back(doc_from_row(*q));
    return out;
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

Result<std::optional<std::string>> chunk_text_at(app::Connection& c, std::int64_t doc_id, std::int64_t ord) {
  try {
    auto q = c.statement("SELECT text FROM chunks WHERE doc_id = ?1 AND ord = ?2");
    q->bind(1, doc_id);
    q->bind(2, ord);
    // No such passage is a success holding nullopt, distinct from a database error. Passages are
    // numbered from 0, so ord -1 or one past the last ends up here.
    if (!q->executeStep()) return std::optional<std::string>{};
    return std::optional<std::string>{app::column_text(*q, 0)};
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

Status set_doc_status(app::Connection& c, std::int64_t doc_id, const std::string& status,
                      const std::optional<std::string>& error) {
  try {
    auto q = c.statement("UPDATE docs SET status = ?2, error = ?3 WHERE id = ?1");
    q->bind(1, doc_id);
    q->bind(2, status);
    if (error) q->bind(3, *error);
    else q->bind(3);
    // The changed-row count is not looked at: an id with no row is reported as success.
    q->exec();
    return {};
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

Status set_doc_size_mtime(app::Connection& c, std::int64_t doc_id, std::int64_t size, std::int64_t mtime) {
  try {
    auto q = c.statement("UPDATE docs SET size = ?2, mtime = ?3 WHERE id = ?1");
    q->bind(1, doc_id);
    q->bind(2, size);
    q->bind(3, mtime);
    q->exec();
    return {};
  } catch (const std::exception& e) { return db_failure(e.what()); }
}

// Document rows keep their ids, and also their pages and indexed_at values, which the update does
// not touch. The two statements open no transaction of their own; they are atomic together only
// inside one the caller has begun.
void reset_collection(app::Connection& c, const std::string& collection_id) {
  auto d = c.statement("DELETE FROM chunks WHERE collection_id = ?1");
  d->bind(1, collection_id);
  d->exec();
  auto u =
      c.statement("UPDATE docs SET status = 'pending', hash = '', chunks = 0, error = NULL WHERE collection_id = ?1");
  u->bind(1, collection_id);
  u->exec();
}

void delete_doc(app::Connection& c, std::int64_t doc_id) {
  auto q = c.statement("DELETE FROM docs WHERE id = ?1");
  q->bind(1, doc_id);
  q->exec();
}

// An upsert on (collection_id, path): a known path keeps its row id, and so its stored passages,
// hash and counts. While the status is "indexing", for_each_indexed_passage skips the document,
// yet doc_vectors can still read its old passages. RETURNING gives the id whether the row was
// inserted or updated.
std::int64_t mark_doc_indexing(app::Connection& c, const DocFile& file) {
  auto q = c.statement(
      "INSERT INTO docs(collection_id, path, name, size, mtime, status) VALUES (?1, ?2, ?3, ?4, ?5, 'indexing') "
      "ON CONFLICT(collection_id, path) DO UPDATE SET name = excluded.name, size = excluded.size, "
      "mtime = excluded.mtime, status = excluded.status RETURNING id");
  q->bind(1, file.collection_id);
  q->bind(2, file.path);
  q->bind(3, file.name);
  q->bind(4, file.size);
  q->bind(5, file.mtime);
  if (!q->executeStep()) throw std::runtime_error("the document row was not written");
  return q->getColumn(0).getInt64();
}

// Has to run before write_indexed_doc, which deletes the old passages. Passages with identical
// text share one entry, the last one read.
std::unordered_map<std::string, std::vector<float>> doc_vectors(app::Connection& c, std::int64_t doc_id) {
  std::unordered_map<std::string, std::vector<float>> out;
  auto q = c.statement("SELECT text, vec FROM chunks WHERE doc_id = ?1");
  q->bind(1, doc_id);
  while (q->executeStep()) {
    auto blob = q->getColumn(1);
    out[app::column_text(*q, 0)] = blob_to_vector(blob.getBlob(), static_cast<std::size_t>(blob.getBytes()));
  }
  return out;
}

namespace {

// The document's row indexed, answering its id: updated when the run wrote it already, else
// written once (new, or over the old row with its file's name, size and mtime).
std::int64_t write_indexed_row(app::Connection& c, const IndexedDoc& doc) {
  // The row was already written for this run, so only the outcome is updated here; name, size and
  // mtime stay as they are.
  if (doc.row) {
    auto up = c.statement(
        "UPDATE docs SET status = 'indexed', error = NULL, hash = ?2, pages = ?3, chunks = ?4, indexed_at = ?5 "
        "WHERE id = ?1");
    up->bind(1, *doc.row);
    up->bind(2, doc.hash);
    up->bind(3, static_cast<std::int64_t>(doc.pages));
    up->bind(4, static_cast<std::int64_t>(doc.chunks.size()));
    up->bind(5, time::now_rfc3339());
    up->exec();
    return *doc.row;
  }
  // With no row id, a single upsert writes the file's details and the outcome together. An older
  // row at the same path is overwritten but keeps its id.
  auto up = c.statement(
      "INSERT INTO docs(collection_id, path, name, size, mtime, status, error, hash, pages, chunks, indexed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'indexed', NULL, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(collection_id, path) DO UPDATE SET name = excluded.name, size = excluded.size, "
      "mtime = excluded.mtime, status = excluded.status, error = NULL, hash = excluded.hash, "
      "pages = excluded.pages, chunks = excluded.chunks, indexed_at = excluded.indexed_at RETURNING id");
  up->bind(1, doc.file.collection_id);
  up->bind(2, doc.file.path);
  up->bind(3, doc.file.name);
  up->bind(4, doc.file.size);
  up->bind(5, doc.file.mtime);
  up->bind(6, doc.hash);
  up->bind(7, static_cast<std::int64_t>(doc.pages));
  up->bind(8, static_cast<std::int64_t>(doc.chunks.size()));
  up->bind(9, time::now_rfc3339());
  if (!up->executeStep()) throw std::runtime_error("the document row was not written");
  return up->getColumn(0).getInt64();
}

}  // namespace

void write_indexed_doc(app::Connection& c, const IndexedDoc& doc, bool in_open_transaction) {
  // A document's rows go in together: its own transaction, or a savepoint of the caller's.
  std::optional<SQLite::Transaction> tx;
  // SQLite does not nest BEGIN, so inside the caller's transaction a savepoint gives the same
  // all-or-nothing effect for this document alone.
  if (in_open_transaction) c.exec("SAVEPOINT doc_rows");
  else tx.emplace(c);
  // Undoes the savepoint when an exception leaves the function early; in the other case
  // SQLite::Transaction rolls back by itself when destroyed uncommitted. ROLLBACK TO undoes the
  // changes but leaves the savepoint open, so RELEASE must follow. Failures are swallowed because
  // a destructor that throws during unwinding would end the program.
  struct UndoUnlessDone {
    app::Connection& c;
    bool savepoint, done = false;
    ~UndoUnlessDone() {
      if (done || !savepoint) return;
      try {
        c.exec("ROLLBACK TO doc_rows");
        c.exec("RELEASE doc_rows");
      } catch (const std::exception&) {}
    }
  } undo{c, in_open_transaction};
  // The row comes first: its id is what the passages refer to through their foreign key.
  const std::int64_t did = write_indexed_row(c, doc);
  // The delete is skipped when the caller says nothing is stored. A wrong `false` would leave old
  // passages beside the new ones, both numbered from 0.
  if (doc.had_passages) {
    auto del = c.statement("DELETE FROM chunks WHERE doc_id = ?1");
    del->bind(1, did);
    del->exec();
  }
  auto ins = c.statement(
      "INSERT INTO chunks(doc_id, collection_id, ord, page, line, text, vec) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  for (std::size_t i = 0; i < doc.chunks.size(); ++i) {
    const TextChunk& chunk = doc.chunks[i];
    ins->reset();
    ins->clearBindings();
    ins->bind(1, did);
    ins->bind(2, doc.file.collection_id);
    ins->bind(3, static_cast<std::int64_t>(i));
    if (chunk.page) ins->bind(4, static_cast<std::int64_t>(*chunk.page));
    else ins->bind(4);
    ins->bind(5, static_cast<std::int64_t>(chunk.line));
    ins->bind(6, chunk.text);
    // `vectors` must have an entry for each chunk; the index is not checked.
    const std::string blob = vector_to_blob(doc.vectors[i]);
    ins->bind(7, blob.data(), static_cast<int>(blob.size()));
    ins->exec();
  }
  if (tx) tx->commit();
  else c.exec("RELEASE doc_rows");
  // Set only after the commit or release went through, so a RELEASE that throws still gets rolled
  // back.
  undo.done = true;
}

void set_collection_indexed(app::Connection& c, const std::string& id, const std::string& model, std::int64_t dim) {
  auto q = c.statement("UPDATE collections SET embed_model = ?2, dim = ?3, indexed_at = ?4 WHERE id = ?1");
  q->bind(1, id);
  q->bind(2, model);
  q->bind(3, dim);
  q->bind(4, time::now_rfc3339());
  q->exec();
}

// IMMEDIATE takes the write lock now, so a conflict with another writer shows here and not halfway
// through the documents. Until commit_write, write_indexed_doc must be called with
// in_open_transaction set.
void begin_write(app::Connection& c) { c.exec("BEGIN IMMEDIATE"); }

// A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would then
// fail, hence the rollback. An error from the rollback itself is dropped so that the caller sees
// the commit's.
void commit_write(app::Connection& c) {
  try {
    c.exec("COMMIT");
  } catch (const std::exception&) {
    try {
      c.exec("ROLLBACK");
    } catch (const std::exception&) {}
    throw;
  }
}

void for_each_indexed_passage(app::Connection& c, const std::string& collection_id,
                              const std::function<void(PassageRow&)>& row) {
  auto q = c.statement(
      "SELECT k.id, k.doc_id, d.name, d.path, k.page, k.line, k.text, k.vec FROM chunks k JOIN docs d ON d.id = "
      "k.doc_id WHERE k.collection_id = ?1 AND d.status = 'indexed' ORDER BY k.doc_id, k.ord");
  q->bind(1, collection_id);
  // One row object is reused for all passages. The callback may move strings or the vector out of
  // it, as each field is assigned again before the next call, but must not keep a reference to it.
  PassageRow p;
  while (q->executeStep()) {
    p.chunk_id = q->getColumn(0).getInt64();
    p.doc_id = q->getColumn(1).getInt64();
    p.file = app::column_text(*q, 2);
    p.path = app::column_text(*q, 3);
    // Cleared for each row because a NULL page assigns nothing: without this, a passage with no
    // page after one on page 3 would report page 3.
    p.page = std::nullopt;
    if (!q->getColumn(4).isNull()) p.page = in_u32(q->getColumn(4).getInt64(), "page");
    p.line = in_u32(q->getColumn(5).getInt64(), "line");
    p.text = app::column_text(*q, 6);
    const auto blob = q->getColumn(7);
    p.vec = blob_to_vector(blob.getBlob(), static_cast<std::size_t>(blob.getBytes()));
    row(p);
  }
}

std::vector<SearchableCollection> searchable_collections(app::Connection& c) {
  auto q = c.statement(
      "SELECT c.id, c.embed_model FROM collections c WHERE c.embed_model <> '' AND EXISTS (SELECT 1 FROM docs d "
      "WHERE d.collection_id = c.id AND d.status = 'indexed' AND d.chunks > 0) ORDER BY lower(c.name)");
  std::vector<SearchableCollection> out;
  while (q->executeStep()) out.push_back({app::column_text(*q, 0), app::column_text(*q, 1)});
  return out;
}

Result<std::size_t> add_sources(const LibraryContext& ctx, const std::string& collection_id,
                                const std::vector<std::string>& paths) {
  // with_connection locks conn_mutex, which is not recursive, so add_sources must not be called
  // from inside another with_connection.
  return with_connection<std::size_t>(ctx, [&](app::Connection& c) -> Result<std::size_t> {
    // Checked first so that an unknown collection gives the not_found sentence and not a
    // foreign-key failure from the insert.
    auto col = get_collection(c, collection_id);
    if (!col) return std::move(col).take_error();
    std::size_t added = 0;
    for (const auto& p : paths) {
      struct stat st {};
      // stat gets the path's original bytes, while the stored text has invalid UTF-8 replaced. It
      // follows symbolic links, so a link to a folder is recorded as a folder.
      if (::stat(p.c_str(), &st) != 0) return fail(ErrorCode::not_found, "Cannot find " + unicode::lossy(p));
      auto q = c.statement("INSERT OR IGNORE INTO sources(collection_id, path, is_dir) VALUES (?1, ?2, ?3)");
      q->bind(1, collection_id);
      q->bind(2, unicode::lossy(p));
      q->bind(3, S_ISDIR(st.st_mode) ? 1 : 0);
      // A path already in the collection is ignored and adds 0: new paths a, b, a give 2.
      added += static_cast<std::size_t>(q->exec());
    }
    return added;
  });
}

std::vector<float> blob_to_vector(const void* data, std::size_t bytes) {
  // Integer division drops a partial float: 10 bytes give 2 floats, and 8 bytes are copied. SQLite
  // returns a null pointer for an empty blob, which the check below keeps away from memcpy.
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
