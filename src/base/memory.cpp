/*
 * Tunes glibc's malloc: mallopt sets the thresholds, malloc_trim releases free pages with no
 * padding.
 */
#include "base/memory.hpp"

#include <malloc.h>

namespace mv::memory {

void bound_arenas() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLarge));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLarge));
}

void give_back() { ::malloc_trim(0); }

}  // namespace mv::memory
