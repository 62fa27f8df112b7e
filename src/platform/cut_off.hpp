// Runs cut off by the last quit: the banner's list, its dismissal, resuming them all (three at
// once, the rest one by one as earlier ones finish) and the automatic resume after start-up.
// The resume itself belongs to the agent module, reached through the door `ResumeDoor` that
// start-up fills. The queued and automatic resumes run on threads of their own that end on the
// program's exit token (on_exit); a run not yet started then stays cut off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace mv::app {
class AppState;
class AppHandle;
}  // namespace mv::app

namespace mv::runs {
class LiveRuns;
}

namespace mv::platform::cut_off {

// The live agent runs that are working (running or waiting for an approval), all of them or
// those among `ids`.
std::size_t working_runs(const runs::LiveRuns& live, const std::set<std::string>* ids = nullptr);

// A run is listed only when its last activity is at most this long ago.
inline constexpr std::chrono::hours kWindow{24};
inline constexpr std::size_t kFirstBatch = 3;
inline constexpr std::size_t kWorkingAtOnce = 3;
inline constexpr std::size_t kAutoPicks = 2;
inline constexpr std::size_t kAutoKept = 200;

// A run the program's exit cut off, as the page offers it for resuming.
struct CutOffRun {
  std::string id;
  std::string objective;
  std::string project_path;
  std::string access;
  std::string cut_off_at;
  json::Ordered to_json() const;
  // The same, its texts moved into the answer.
  json::Ordered into_json() &&;
};

// What "resume all" did: the runs resumed, those that failed, and how many wait their turn.
struct ResumeAllResult {
  std::vector<std::string> resumed;
  std::vector<std::string> failed;
  std::uint64_t queued = 0;
  json::Ordered to_json() const;
};

// What the platform services need of the rest of the program, filled at start-up (and by tests).
struct Services {
  // Resumes one stored run; the new run's id or the agent module's error text.
  std::function<Result<std::string>(const std::string& id)> resume;
  // How many of these runs are working (running or waiting for an approval).
  std::function<std::size_t(const std::set<std::string>& ids)> working;
  std::function<time::Nanos()> now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  std::chrono::milliseconds auto_wait{4000};
  std::chrono::milliseconds queue_pause{3000};
};

// The one per application state: the services, the exit token, the pending flag and the threads.
struct CutOffState {
  std::mutex m;
  Services services;
  CancelToken exit;
  std::atomic<bool> auto_resume_pending{false};
  // The resume threads still working; on_exit waits for none.
  std::condition_variable idle;
  std::size_t active = 0;
};
std::shared_ptr<CutOffState> cut_off_state(app::AppState& state);
void configure(app::AppState& state, Services services);

// The listed runs, newest cut-off time first.
std::vector<CutOffRun> cut_off_runs(app::AppState& state);
// {runs, pending}: while the automatic resume is pending no run is offered.
json::Ordered background_cut_off(app::AppState& state);
Status background_dismiss_cut_off(app::AppState& state);
// The first three at once, the rest queued on a thread of its own.
Result<ResumeAllResult> background_resume_all(const std::shared_ptr<app::AppState>& state);
// Sets the pending flag and starts the automatic resume (start-up, with background_auto_resume on).
void start_auto_resume(const std::shared_ptr<app::AppState>& state);
// Raises the exit token and waits, at most `limit`, until the resume threads have ended; one
// still inside a resume after that is left to end with the process.
void on_exit(app::AppState& state, std::chrono::milliseconds limit);

// The ids kept in background_auto_resumed (empty for anything unreadable).
std::set<std::string> auto_resumed_ids_read(app::AppState& state);

}  // namespace mv::platform::cut_off
