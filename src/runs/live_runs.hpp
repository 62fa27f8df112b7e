#pragma once
// The live-run registry (stand-in: knows no runs yet).

#include <string>

namespace mv::runs {
class LiveRuns {};  // the live-run registry; one per program, registered in the StateRegistry
// True while a registered run that has not set its `finished` flag works in, below or above `folder`.
bool folder_has_active_run(const LiveRuns& runs, const std::string& folder);
}  // namespace mv::runs
