#pragma once
// Stopping the main database's opening at a quit. An older file's schema steps can take long at
// a start (an index over millions of rows); a quit asked meanwhile ends the step under way at
// once instead of waiting for it.

namespace mv::app {

// Asks the open under way, and any later one in this process, to stop: the step under way is
// undone, the file keeps the steps before it (the next start goes on from there), and db_open
// fails with ErrorCode::cancelled. Any thread (not a signal handler).
void stop_opening();

}  // namespace mv::app
