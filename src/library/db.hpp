#pragma once
// The library's own database, `library/library.sqlite` in the data folder: collections, their
// sources, the documents found in them and the embedded passages of each document.
//
// One connection per process, opened on the first library operation and kept in the
// LibraryState's connection slot. Every use goes through with_connection(), which holds the
// slot's lock for the whole operation (opening the file first when the slot is empty). The
// search cache (search.hpp) has a lock of its own; no code holds both.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/database.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "library/chunk.hpp"

namespace mv::app {
class AppState;
}

namespace mv::library {

class SearchCache;

// The library's shared state: the connection slot and the search cache, each behind its own
// lock. Made on first use in AppState::parts.
struct LibraryState {
  LibraryState();
  ~LibraryState();
  std::mutex conn_mutex;                  // guards conn, and every use of the connection
  std::unique_ptr<app::Connection> conn;  // guarded by conn_mutex; empty until first opened
  std::unique_ptr<SearchCache> cache;     // made with the state; its own lock guards its entries
};

// What library work needs: the state, the library folder and the shared HTTP client.
struct LibraryContext {
  std::shared_ptr<LibraryState> state;
  std::filesystem::path folder;  // <data folder>/library
  std::optional<http::Client> client;
};

// The program's one LibraryState (made on first use), and a context over it with the data
// folder's library folder and the shared client. Safe from any thread.
LibraryState& library_state(app::AppState& app);
LibraryContext library_context(app::AppState& app);

// "Library database error: {error}" (ErrorCode::io).
Error db_failure(const std::string& error);

// A source of a collection: a folder or a file the user added.
struct LibrarySource {
  std::int64_t id = 0;
  std::string path;
  bool is_dir = false;
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(LibrarySource, (), (id, path, is_dir))

// A collection with its sources and its documents' counts (indexed files, their passages,
// failed and pending ones), as list_collections reads it.
struct LibraryCollection {
  std::string id;
  std::string name;
  std::string created_at;
  std::string embed_model;
  std::int64_t dim = 0;
  std::optional<std::string> indexed_at;
  std::vector<LibrarySource> roots;
  std::uint32_t files = 0;
  std::uint32_t chunks = 0;
  std::uint32_t failed = 0;
  std::uint32_t pending = 0;
  json::Ordered to_json() const;
};
// As a row: every member but `roots`, which comes from the sources table.
BOOST_DESCRIBE_STRUCT(LibraryCollection, (),
                      (id, name, created_at, embed_model, dim, indexed_at, roots, files, chunks, failed, pending))

// A document's row: its file, what the last run saw of it (size, mtime in ms, content hash) and
// how it ended (status "pending", "indexing", "indexed" or "failed", with the failure's sentence).
struct LibraryDoc {
  std::int64_t id = 0;
  std::string collection_id;
  std::string path;
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::string hash;
  std::string status;
  std::optional<std::string> error;
  std::uint32_t chunks = 0;
  std::uint32_t pages = 0;
  std::optional<std::string> indexed_at;
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(LibraryDoc, (),
                      (id, collection_id, path, name, size, mtime, hash, status, error, chunks, pages, indexed_at))

namespace db {

// A document's file as a run found it, for the row written for it.
struct DocFile {
  std::string collection_id;
  std::string path;  // invalid UTF-8 replaced, as the walk's text of it
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // ms since the epoch
};

// A document's indexed rows: its row and its passages with their vectors (one per passage,
// in order). The caller keeps what the references point to.
struct IndexedDoc {
  const DocFile& file;
  std::optional<std::int64_t> row;  // the row already written for this run, if any
  bool had_passages = false;        // passages of an earlier run may be stored under the row
  const std::string& hash;
  std::uint32_t pages = 0;
  const std::vector<TextChunk>& chunks;
  const std::vector<std::vector<float>>& vectors;
};

// One stored passage of an indexed document, as a search's fill reads it.
struct PassageRow {
  std::int64_t chunk_id = 0;
  std::int64_t doc_id = 0;
  std::string file;
  std::string path;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
  std::string text;
  std::vector<float> vec;
};

// A collection a search may read: it has indexed passages and the model they were embedded by.
struct SearchableCollection {
  std::string id;
  std::string model;
};

// Creates the folder, opens library.sqlite, creates what is missing and turns documents left
// "indexing" by an earlier process back into "pending".
Result<std::unique_ptr<app::Connection>> open(const std::filesystem::path& folder);

// Runs f(Connection&) -> Result<R> under the slot's lock, opening the database first when the
// slot is empty. A SQLite exception thrown by f becomes "Library database error: ...".
template <class R>
Result<R> with_connection(const LibraryContext& ctx, const std::function<Result<R>(app::Connection&)>& f);

// The functions below that take a Connection run under the caller's hold of conn_mutex (inside
// with_connection). Those answering a Result or Status turn a SQLite failure into
// "Library database error: ..." (ErrorCode::io); the others throw it, for with_connection to.

// Every collection by name (case folded), with its sources in the order they were added.
Result<std::vector<LibraryCollection>> list_collections(app::Connection& c);
// "That collection no longer exists." (ErrorCode::not_found) when no collection has this id.
Result<LibraryCollection> get_collection(app::Connection& c, const std::string& id);
// A new collection with no sources; its id is the caller's.
Status create_collection(app::Connection& c, const std::string& id, const std::string& name,
                         const std::string& created_at);
// "That collection no longer exists." (ErrorCode::not_found) when no row has this id.
Status rename_collection(app::Connection& c, const std::string& id, const std::string& name);
// Deletes the collection with its sources, documents and passages; no row is no error.
Status delete_collection(app::Connection& c, const std::string& id);
// Removes one source of the collection (its documents stay until the next run); none is no error.
Status remove_source(app::Connection& c, const std::string& collection_id, std::int64_t source_id);
// The collection's documents by name (case folded), then path.
Result<std::vector<LibraryDoc>> list_docs(app::Connection& c, const std::string& collection_id);
// The text of the document's passage `ord`, or nullopt when it has none there.
Result<std::optional<std::string>> chunk_text_at(app::Connection& c, std::int64_t doc_id, std::int64_t ord);
// A passage's place and text with its document's name and path (both empty when the document
// row is gone); nullopt when no passage has this id or its row cannot be read.
struct ChunkPlace {
  std::int64_t doc_id = 0, ord = 0;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
  std::string text, file, path;
};
std::optional<ChunkPlace> chunk_place(app::Connection& c, std::int64_t chunk_id);
// Sets a document's status and its failure's sentence (nullopt clears it).
Status set_doc_status(app::Connection& c, std::int64_t doc_id, const std::string& status,
                      const std::optional<std::string>& error);
Status set_doc_size_mtime(app::Connection& c, std::int64_t doc_id, std::int64_t size,
                          std::int64_t mtime);  // as seen now

// ---- what an index run writes (index.cpp); each throws on a SQLite failure ----

// Drops every passage of the collection and marks its documents "pending" with no hash, for a
// run that embeds everything again.
void reset_collection(app::Connection& c, const std::string& collection_id);
// Deletes the document's row with its passages.
void delete_doc(app::Connection& c, std::int64_t doc_id);
// Writes the document's row marked "indexing" (a new row, or the old one with its file's name,
// size and mtime, its error kept) and answers its id.
std::int64_t mark_doc_indexing(app::Connection& c, const DocFile& file);
// The vectors of the document's stored passages by their text, for a changed document to keep.
std::unordered_map<std::string, std::vector<float>> doc_vectors(app::Connection& c, std::int64_t doc_id);
// Writes the document indexed: its row (written once, or updated when `row` is set) and its
// passages in place of any it had, all or none: in a transaction of their own, or in a
// savepoint when `in_open_transaction` (the caller's transaction stays open either way).
void write_indexed_doc(app::Connection& c, const IndexedDoc& doc, bool in_open_transaction);
// Records the collection's model and vector size, with the time of this run's end.
void set_collection_indexed(app::Connection& c, const std::string& id, const std::string& model, std::int64_t dim);
// Opens the write transaction several documents' rows share (BEGIN IMMEDIATE).
void begin_write(app::Connection& c);
// Commits it; when the commit fails, rolls back and throws the commit's failure.
void commit_write(app::Connection& c);

// ---- what a search reads (search.cpp); each throws on a SQLite failure or a value out of range ----

// Calls `row` with each passage of the collection's indexed documents, by document, then order.
void for_each_indexed_passage(app::Connection& c, const std::string& collection_id,
                              const std::function<void(PassageRow&)>& row);
// The collections with a model and at least one indexed document with passages, by name.
std::vector<SearchableCollection> searchable_collections(app::Connection& c);

// Adds each path as a source (folder or file, read from the disk now); stops at the first path
// that does not exist with "Cannot find {path}", keeping the sources added before it. Returns
// the number of rows inserted. Takes the connection itself.
Result<std::size_t> add_sources(const LibraryContext& ctx, const std::string& collection_id,
                                const std::vector<std::string>& paths);

// Consecutive little-endian 32-bit floats; 1 to 3 trailing bytes are ignored.
std::vector<float> blob_to_vector(const void* data, std::size_t bytes);
std::string vector_to_blob(const std::vector<float>& v);  // the inverse: 4 bytes per float

}  // namespace db

// ---- template ---------------------------------------------------------------------------------

namespace db {
// Opens the database into the state's slot when it is empty. The caller holds conn_mutex.
Status ensure_open(LibraryState& state, const std::filesystem::path& folder);

// with_connection's body (declared and described above).
template <class R>
Result<R> with_connection(const LibraryContext& ctx, const std::function<Result<R>(app::Connection&)>& f) {
  std::lock_guard lk(ctx.state->conn_mutex);
  if (auto st = ensure_open(*ctx.state, ctx.folder); !st) return std::move(st).take_error();
  try {
    return f(*ctx.state->conn);
  } catch (const std::exception& e) { return db_failure(e.what()); }
}
}  // namespace db

}  // namespace mv::library
