#pragma once
// The index job: brings one collection's documents and passages in line with its sources.
//
// The job's contract:
// - One run per collection at a time. The caller makes sure of it (library_index holds the
//   collection's cancel key for the whole run and refuses a second one); the run keeps the
//   collection's document rows it read at its start and relies on nobody else writing them.
// - The run takes the library's connection (LibraryState::conn_mutex) only for database work,
//   never while it reads a file or waits on the embedding runtime, so searches and listings go
//   on meanwhile. Several documents' rows may be written under one hold of the lock.
// - JobInput::cancelled is asked on the calling thread between documents and between embedding
//   requests (never during one); once it answers true the run stops at the next such point,
//   leaves the document it was on "pending" and ends with a "cancelled" event.
// - JobInput::emit is called on the calling thread only, never with the connection's lock
//   held, with the events in order: "scanning", "found", per document "file" events, then
//   "done" or "cancelled" with the summary. A document's events are sent once its rows are
//   committed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "library/db.hpp"
#include "library/walk.hpp"

namespace mv::library::index {

// What a run did, sent as the "done"/"cancelled" event's summary and returned to the caller.
struct LibraryIndexSummary {
  // Files the walk took, and how each ended: indexed anew, unchanged, failed; removed counts the
  // documents whose files are gone.
  std::uint64_t files = 0, indexed = 0, unchanged = 0, failed = 0, removed = 0;
  // Passages of the collection's documents after the run, and how many were embedded by it.
  std::uint32_t chunks_total = 0, chunks_embedded = 0;
  std::uint64_t ms = 0;    // the run's wall time
  bool cancelled = false;  // the run stopped before its last document
  // Files the walk left out at its file limit (counted up to walk::kWalkCountLimit;
  // left_out_more says there were more still), sent after the other keys so the page can say it.
  std::uint64_t left_out = 0;
  bool left_out_more = false;
  // The sources the user named that could not be taken (a FIFO, a device, a missing path), each
  // with its reason; sent as `left_out_sources` after left_out_more.
  std::vector<walk::LeftOutSource> left_out_sources;
  // The walk stopped at its file limit: for the activity entry only, never sent (the form's
  // `unsent`).
  bool walk_cut = false;
  json::Ordered to_json() const;  // the listed members, in this order
};
BOOST_DESCRIBE_STRUCT(LibraryIndexSummary, (),
                      (files, indexed, unchanged, failed, removed, chunks_total, chunks_embedded, ms, cancelled,
                       left_out, left_out_more, left_out_sources, walk_cut))
// The summary as the page reads it: every member but walk_cut.
constexpr json::Form json_form(const LibraryIndexSummary*) { return {.what = "a map", .unsent = "walk_cut"}; }

// One run's input; the run keeps references to it until it returns.
struct JobInput {
  LibraryContext ctx;         // the library's state, folder and HTTP client
  std::string collection_id;  // the collection to index
  std::string model;          // the embedding model, as the runtime names it
  std::string base;           // the runtime's address, "http://host:port"
  // Every document read and embedded again, its vectors asked anew; also what a changed model
  // implies.
  bool force = false;
  // Asked on the calling thread between documents and requests; true stops the run.
  std::function<bool()> cancelled;
  // Called on the calling thread with each event, in order, never under the connection's lock.
  std::function<void(const json::Ordered&)> emit;
  // Runs a task on another thread (the program's blocking pool), so the next embedding request
  // is on its way while the run writes and reads documents; the run waits for it before it
  // returns, and sends it itself when no thread has taken it by the time it needs the vectors.
  // Empty: every request is sent on the calling thread.
  std::function<void(std::function<void()>)> beside;
};

// The events other than a run's own: {"type":"error","message"} for a failure the page shows.
json::Ordered error_event(const std::string& message);

// Runs the job on the calling thread (blocking: the walk, reads, hashing, extraction and the
// embedding requests). Errors, the run stopping there: the collection is gone (ErrorCode::not_found,
// "That collection no longer exists."); the runtime cannot be reached or lacks the model
// (ErrorCode::unavailable, the embedder's sentence, after an "error" event); the model's vectors
// changed size (ErrorCode::invalid); the database failed (ErrorCode::io, "Library database
// error: ..."). A document's own failure (unreadable, no text, a refused request) fails only it.
Result<LibraryIndexSummary> index_collection(const JobInput& in);

}  // namespace mv::library::index
