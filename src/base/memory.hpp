#pragma once
// Giving freed memory back to the system. glibc keeps what a thread's arena has freed for that
// arena's next use (a large block too, once its sliding mmap threshold has grown past it), so
// after a burst of large requests or answers the program's resident memory would stay at the
// burst's peak. A server calls give_back() a moment after it handled something large.

#include <cstddef>

namespace mv::memory {

// A request or an answer this large is worth a give_back() once it is freed.
inline constexpr std::size_t kLarge = std::size_t{1} << 20;

// Returns the free memory of every arena to the system (malloc_trim). Takes each arena's lock in
// turn, a millisecond or so for a large heap: for after a burst, not for every call.
void give_back();

}  // namespace mv::memory
