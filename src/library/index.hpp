#pragma once
// The index job: brings one collection's documents and passages in line with its sources.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "library/db.hpp"
#include "library/walk.hpp"

namespace mv::library::index {

inline constexpr std::size_t kIndexEmbedBatch = 48;

struct LibraryIndexSummary {
  std::uint64_t files = 0, indexed = 0, unchanged = 0, failed = 0, removed = 0;
  std::uint32_t chunks_total = 0, chunks_embedded = 0;
  std::uint64_t ms = 0;
  bool cancelled = false;
  // Files the walk left out at its file limit (counted up to kWalkCountLimit; left_out_more
  // says there were more still), sent after the other keys so the page can say it.
  std::uint64_t left_out = 0;
  bool left_out_more = false;
  // The sources the user named that could not be taken (a FIFO, a device, a missing path), each
  // with its reason; sent as `left_out_sources` after left_out_more.
  std::vector<LeftOutSource> left_out_sources;
  // The walk stopped at its file limit.
  bool walk_cut = false;
  json::Ordered to_json() const;
};

struct JobInput {
  LibraryContext ctx;
  std::string collection_id;
  std::string model;
  std::string base;
  bool force = false;
  std::function<bool()> cancelled;
  std::function<void(const json::Ordered&)> emit;
};

// The events: {"type":"scanning"}, {"type":"found",...}, {"type":"file",...}, done/cancelled
// with the summary, {"type":"error","message"}.
json::Ordered file_event(std::uint64_t index, std::uint64_t total, const std::string& name, const std::string& state,
                         std::uint32_t chunks, const std::optional<std::string>& error);
json::Ordered error_event(const std::string& message);

// Blocking: the walk, hashing and extraction run on the calling thread.
Result<LibraryIndexSummary> run(const JobInput& in);

}  // namespace mv::library::index
