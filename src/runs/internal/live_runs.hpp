#pragma once
// What the live runs' own files share beyond their public header.

#include <cstdint>

#include "runs/live_runs.hpp"

namespace mv::runs {

// The store wrote the events of seqs [first, end): the run drops them from memory as far as the
// written seqs run on without a gap from its first held one, so an event the store lacks (its
// write failed) stays readable, and everything after it.
void forget_stored(LiveRun& run, std::int64_t first, std::int64_t end);

}  // namespace mv::runs
