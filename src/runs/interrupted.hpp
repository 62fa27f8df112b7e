#pragma once
// The start-up repair of runs the last quit cut off.

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"

namespace mv::runs {

// The note appended to a run found unfinished at start (and to a live run cut off by the exit).
inline constexpr const char* kInterruptedNote = "Morrowvane closed while this run was in progress.";

// Every stored run that is not in a final state becomes "interrupted": its summary's state is
// set, then a note and a status "interrupted" are appended. The first failure ends the step
// (the rest stay as they are) and is reported once on standard error; it is also returned
// (io, the database's sentence). Takes the database lock; for the start, before runs begin.
Status mark_interrupted_runs(app::AppState& app);

// At the program's exit, before its work is stopped: every live run not in a final state and
// not stopped by the user (working, or waiting for an approval) gets the note and the status
// "interrupted" that the start-up repair would give it. The stop that follows then records
// nothing more ("stopped" after a final state is dropped), so the run is offered for resume as
// after a kill; a run the user stopped keeps "stopped".
void interrupt_live_runs(LiveRuns& runs);

}  // namespace mv::runs
