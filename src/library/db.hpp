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
#include <vector>

#include "app/database.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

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
  std::mutex conn_mutex;
  std::unique_ptr<app::Connection> conn;  // empty until first opened
  std::unique_ptr<SearchCache> cache;
};

// What library work needs: the state, the library folder and the shared HTTP client.
struct LibraryContext {
  std::shared_ptr<LibraryState> state;
  std::filesystem::path folder;  // <data folder>/library
  std::optional<http::Client> client;
};

LibraryState& library_state(app::AppState& app);
LibraryContext library_context(app::AppState& app);

// "Library database error: {error}" (ErrorCode::io).
Error db_failure(const std::string& error);

struct LibrarySource {
  std::int64_t id = 0;
  std::string path;
  bool is_dir = false;
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(LibrarySource, (), (id, path, is_dir))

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

// The twelve docs columns doc_from_row reads, in order.
inline constexpr const char* kDocColumns =
    "id, collection_id, path, name, size, mtime, hash, status, error, chunks, pages, indexed_at";

namespace db {

// Creates the folder, opens library.sqlite, creates what is missing and turns documents left
// "indexing" by an earlier process back into "pending".
Result<std::unique_ptr<app::Connection>> open(const std::filesystem::path& folder);

// Runs f(Connection&) -> Result<R> under the slot's lock, opening the database first when the
// slot is empty. A SQLite exception thrown by f becomes "Library database error: ...".
template <class R>
Result<R> with_connection(const LibraryContext& ctx, const std::function<Result<R>(app::Connection&)>& f);

Result<std::vector<LibraryCollection>> list_collections(app::Connection& c);
// "That collection no longer exists." when no collection has exactly this id.
Result<LibraryCollection> get_collection(app::Connection& c, const std::string& id);
Status delete_collection(app::Connection& c, const std::string& id);
Result<std::vector<LibraryDoc>> list_docs(app::Connection& c, const std::string& collection_id);
Result<std::optional<std::string>> chunk_text_at(app::Connection& c, std::int64_t doc_id, std::int64_t ord);
Status set_doc_status(app::Connection& c, std::int64_t doc_id, const std::string& status,
                      const std::optional<std::string>& error);
Status set_doc_size_mtime(app::Connection& c, std::int64_t doc_id, std::int64_t size, std::int64_t mtime);
// Adds each path as a source (folder or file, read from the disk now); stops at the first path
// that does not exist with "Cannot find {path}", keeping the sources added before it. Returns
// the number of rows inserted. Takes the connection itself.
Result<std::size_t> add_sources(const LibraryContext& ctx, const std::string& collection_id,
                                const std::vector<std::string>& paths);

// A row of the twelve docs columns.
LibraryDoc doc_from_row(SQLite::Statement& st);

// Consecutive little-endian 32-bit floats; 1 to 3 trailing bytes are ignored.
std::vector<float> blob_to_vector(const void* data, std::size_t bytes);
std::string vector_to_blob(const std::vector<float>& v);

}  // namespace db

// ---- template ---------------------------------------------------------------------------------

namespace db {
Status ensure_open(LibraryState& state, const std::filesystem::path& folder);

template <class R>
Result<R> with_connection(const LibraryContext& ctx, const std::function<Result<R>(app::Connection&)>& f) {
  std::lock_guard lk(ctx.state->conn_mutex);
  if (auto st = ensure_open(*ctx.state, ctx.folder); !st) return std::move(st).take_error();
  try {
    return f(*ctx.state->conn);
  } catch (const std::exception& e) {
    return db_failure(e.what());
  }
}
}  // namespace db

}  // namespace mv::library
