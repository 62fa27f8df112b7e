#pragma once
// The record of this run's living children, kept in a file of the data folder so that the next
// start can end what a killed program left behind (see process::end_left_children). Used by the
// process module alone: a child is added once started and dropped once reaped. Thread-safe;
// nothing is recorded before end_left_children named the file.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mv::process::record {

// One start, from before the child exists until its entry is in. The record's lock is held
// throughout, shared with other starts (children asked for at once start at once) and never
// with a rewrite of the file; the child appends its own line to the file (`child_append`) before
// it runs its program, so a program killed at any moment after a child's program began leaves
// that child recorded. The caller's thread must not start another child meanwhile.
class Starting {
 public:
  explicit Starting(const std::vector<std::string>& argv);
  ~Starting();
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;
  // The file, open for appending (-1 when nothing is recorded), and the command's text.
  int fd() const { return fd_; }
  const std::string& label() const { return label_; }
  // The child runs its program: its entry joins the record.
  void started(pid_t pid);

 private:
  std::shared_lock<std::shared_mutex> lock_;
  int fd_ = -1;
  std::string label_;
};

// The child's side, between vfork and exec: appends "<pid> <start time> <label>" as one line
// to `fd`, with system calls and its own stack alone. Nothing happens when fd is -1.
void child_append(int fd, const char* label, std::size_t size) noexcept;

void reaped(pid_t pid);
// Stops recording and forgets the entries, leaving the file as it is (for tests).
void stop();

}  // namespace mv::process::record
