#pragma once
// Process jobs: a child process that the program watches from several threads (a preview's dev
// server): one thread waits for it, others read its output, and anyone may cancel it.
//
// The job's pid is recorded under its child lock from the start until the reap, and the reap
// itself happens under that lock. So `process_job_cancel`, which kills under the same lock and
// only while a pid is recorded, never signals a reaped process: the group id it kills still
// belongs to the job's child (alive, or a zombie that keeps the id from being reused).

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/process.hpp"
#include "base/result.hpp"

namespace mv::process {

// The shared record of one watched child. Subsystems keep their own fields beside it (as a
// member or by deriving from it).
class ProcessJob {
 public:
  ProcessJob() = default;
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;
  virtual ~ProcessJob() = default;

  // Set (for good) when the job is cancelled. Whoever watches the job reads it.
  std::atomic<bool> cancelled{false};

  // How the process ended: nothing while it has not; a status with or without an exit code
  // once it has (read under the state lock).
  std::optional<ExitStatus> exit() const;
  bool ended() const { return exit().has_value(); }
  // The child's pid, which is also its process group id: nothing before the child started and
  // after it was reaped (read under the child lock).
  std::optional<pid_t> child() const;

 private:
  friend class JobProcess;
  friend void process_job_cancel(ProcessJob& job);

  // Guards exit_.
  mutable std::mutex state_mutex_;
  std::optional<ExitStatus> exit_;  // state lock

  // Guards child_ and started_; held while the child's group is killed, so no signal reaches a reused pid.
  mutable std::mutex child_mutex_;
  std::optional<pid_t> child_;  // child lock
  bool started_ = false;        // child lock
};

// Cancels a job: sets its cancelled flag; then, when no exit is recorded yet and a child is
// running, kills the child's whole process group. A job that has ended, or whose child has not
// started, is only flagged. Never fails. Takes the state lock and then the child lock, never
// both at once; the kill is sent while the child lock is held.
void process_job_cancel(ProcessJob& job);

// The child of a job: starts it, records its pid in the job, and records its end. One child per
// job.
class JobProcess {
 public:
  // Starts `cmd` for `job` and records the pid. A job that was cancelled before its child was
  // recorded has the child killed at once (its watcher then sees it end).
  static Result<JobProcess> start(std::shared_ptr<ProcessJob> job, const Command& cmd);

  // Moves once, into the thread that watches it; never assigned.
  JobProcess(JobProcess&&) noexcept = default;
  JobProcess& operator=(JobProcess&&) = delete;
  // When `watch` never ran: kills the child's group, reaps it and records its end.
  ~JobProcess();

  // The child's pid (also its group id) and the job it belongs to; valid while this object lives.
  pid_t pid() const { return child_.pid(); }
  const std::shared_ptr<ProcessJob>& job() const { return job_; }

  // The child's output readers, once each (nothing the second time); see Child::take_stdout.
  std::optional<LineReader> take_stdout(std::size_t max_line = LineReader::kDefaultMaxLine) {
    return child_.take_stdout(max_line);
  }
  std::optional<LineReader> take_stderr(std::size_t max_line = LineReader::kDefaultMaxLine) {
    return child_.take_stderr(max_line);
  }
  std::optional<StdinPipe> take_stdin() { return child_.take_stdin(); }

  // Waits (without limit) for the child to end. Then, under the job's child lock, kills what is
  // left of its group, reaps it and clears the job's pid; runs `before_record` (with the child
  // lock released) and records the exit under the state lock. Returns the exit; a second call
  // returns it at once.
  ExitStatus watch(const std::function<void(const ExitStatus&)>& before_record = {});

 private:
  // Made by start() alone.
  JobProcess(std::shared_ptr<ProcessJob> job, Child child) : job_(std::move(job)), child_(std::move(child)) {}

  // Kills the group, reaps the child and forgets its pid, all under the child lock.
  ExitStatus end_child();
  void record(const ExitStatus& status);

  // Used by the one thread that owns this object; the job's shared state has its own locks.
  std::shared_ptr<ProcessJob> job_;
  Child child_;
  std::optional<ExitStatus> watched_;
};

}  // namespace mv::process
