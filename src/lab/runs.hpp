#pragma once
// The register of running lab runs and model-arena fights, by the id the page chose: each has a
// cancel token that lab_cancel / arena_cancel set. A module state (StateRegistry).

#include <map>
#include <mutex>
#include <string>

#include "base/cancel.hpp"

namespace mv::lab {

// The lab's running probes and fights by id, so the page can stop one. Thread-safe.
class LabRuns {
 public:
  // A fresh token under the id, replacing an older run of the same id (which keeps its token
  // but can no longer be cancelled by id).
  CancelToken begin(const std::string& id);
  // Removes the id's entry when it is still this run's own token (a newer run of the same id
  // stays cancellable).
  void end(const std::string& id, const CancelToken& token);
  // Cancels the id's run; an unknown id changes nothing.
  void cancel(const std::string& id);

 private:
  // Guards runs_.
  std::mutex m_;
  std::map<std::string, CancelToken> runs_;
};

}  // namespace mv::lab

namespace mv::app {
class AppState;
}

namespace mv::lab {

// The locks of the lab's read-change-write of its settings ("lab_results" with "lab_history",
// and "arena_log"), one per application state.
struct SettingLocks {
  std::mutex results;
  std::mutex arena_log;
};
SettingLocks& setting_locks(app::AppState& state);

}  // namespace mv::lab
