#pragma once
// Giving freed memory back to the system. By default glibc raises its mmap threshold to the size
// of each large block freed (up to 32 MiB) and its trim threshold to twice that, and it never
// trims the top of a thread's own arena from malloc_trim: after a burst of large requests or
// answers every thread's arena would keep tens of megabytes it no longer uses, and the program's
// resident memory would stay at the burst's peak.

#include <cstddef>

namespace mv::memory {

// A request or an answer this large is worth a give_back() once it is freed.
inline constexpr std::size_t kLarge = std::size_t{1} << 20;

// Fixes the thresholds, once, before the program's threads start (the entry point): a block of
// kLarge or more is mapped on its own and unmapped when freed, and an arena whose free top
// passes 2 MiB gives it back at the free. Small blocks are not affected.
void bound_arenas();

// Returns the free memory held in every arena's bins to the system (malloc_trim). Takes each
// arena's lock in turn, a millisecond or so for a large heap: for after a burst, not for every
// call.
void give_back();

}  // namespace mv::memory
