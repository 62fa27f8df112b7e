#pragma once
// The record of this run's living children, kept in a file of the data folder so that the next
// start can end what a killed program left behind (see process::end_left_children). Used by the
// process module alone: a child is added once started and dropped once reaped. Thread-safe;
// nothing is recorded before end_left_children named the file.

#include <sys/types.h>

#include <string>
#include <vector>

namespace mv::process::record {

void started(pid_t pid, const std::vector<std::string>& argv);
void reaped(pid_t pid);
// Stops recording and forgets the entries, leaving the file as it is (for tests).
void stop();

}  // namespace mv::process::record
