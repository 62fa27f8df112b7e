/*
 * Defines kVersion from the MV_VERSION macro and stops the build without it.
 */
#include "base/version.hpp"

#ifndef MV_VERSION
#error "MV_VERSION is the project version, set by src/base/CMakeLists.txt"
#endif

namespace mv {

const char* const kVersion = MV_VERSION;

}  // namespace mv
