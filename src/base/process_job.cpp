/*
 * Carries a job's child from launch to recorded exit while other threads may cancel it. Starting
 * claims the job, launches the child and publishes its pid; watching or destruction then clears
 * the pid and records the exit. Cancel sets its flag before looking for a pid, and start publishes
 * the pid before reading the flag, so one of them sends the kill.
 */
#include "base/process_job.hpp"

#include <signal.h>

namespace mv::process {

std::optional<ExitStatus> ProcessJob::exit() const {
  std::lock_guard lk(state_mutex_);
  return exit_;
}

std::optional<pid_t> ProcessJob::child() const {
  std::lock_guard lk(child_mutex_);
  return child_;
}

void process_job_cancel(ProcessJob& job) {
  job.cancelled.exchange(true, std::memory_order_seq_cst);
  bool ended;
  {
    std::lock_guard lk(job.state_mutex_);
    ended = job.exit_.has_value();
  }
  if (ended) return;
  std::lock_guard lk(job.child_mutex_);
  // Between the reap and the recorded exit, ended is still false, but child_ is already empty, so
  // nothing is signalled.
  if (job.child_) ::kill(-*job.child_, SIGKILL);
}

Result<JobProcess> JobProcess::start(std::shared_ptr<ProcessJob> job, const Command& cmd) {
  if (!job) return fail("Cannot start a process without its job.");
  {
    std::lock_guard lk(job->child_mutex_);
    if (job->started_) return fail("This job has already started its process.");
    // Claimed before the launch, so two concurrent starts cannot both launch; a failed launch
    // gives the claim back.
    job->started_ = true;
  }
  auto child = Child::start(cmd);
  if (!child) {
    std::lock_guard lk(job->child_mutex_);
    job->started_ = false;
    return std::move(child).take_error();
  }
  {
    std::lock_guard lk(job->child_mutex_);
    job->child_ = child->pid();
    // A cancel that came before the pid was recorded found nothing to kill; it is done here.
    if (job->cancelled.load()) child->kill();
  }
  return JobProcess(std::move(job), std::move(*child));
}

JobProcess::~JobProcess() {
  // Moving leaves job_ null, so a moved-from object ends nothing.
  if (!job_ || watched_) return;
  record(end_child());
}

ExitStatus JobProcess::end_child() {
  std::lock_guard lk(job_->child_mutex_);
  child_.kill();
  ExitStatus status = child_.reap();
  job_->child_.reset();
  return status;
}

void JobProcess::record(const ExitStatus& status) {
  std::lock_guard lk(job_->state_mutex_);
  job_->exit_ = status;
}

ExitStatus JobProcess::watch(const std::function<void(const ExitStatus&)>& before_record) {
  if (watched_) return *watched_;
  // Seen without reaping: the zombie keeps the group id ours while the rest of it is killed.
  child_.wait();
  ExitStatus status = end_child();
  if (before_record) before_record(status);
  record(status);
  watched_ = status;
  return status;
}

}  // namespace mv::process
