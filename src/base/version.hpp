#pragma once
// The program's version ("0.2.8"), written once: the build's project version (CMakeLists.txt),
// given to version.cpp alone so a new version rebuilds only what names it.

namespace mv {

// Set once at build time; valid for the life of the process.
extern const char* const kVersion;

}  // namespace mv
