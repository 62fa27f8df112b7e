#pragma once
// The start-up repair of runs the last quit cut off.

#include "app/app_state.hpp"
#include "base/result.hpp"

namespace mv::runs {

// The note appended to a run found unfinished at start.
inline constexpr const char* kInterruptedNote = "Morrowvane closed while this run was in progress.";

// Every stored run that is not in a final state becomes "interrupted": its summary's state is
// set, then a note and a status "interrupted" are appended. The first failure ends the step
// (the rest stay as they are) and is reported once on standard error; it is also returned.
Status mark_interrupted_runs(app::AppState& app);

}  // namespace mv::runs
