#include "base/memory.hpp"

#include <malloc.h>

namespace mv::memory {

void give_back() { ::malloc_trim(0); }

}  // namespace mv::memory
