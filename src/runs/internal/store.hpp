#pragma once
// The run store's parts that only the run model's own files (and the store's tests) use: its
// limits, the save-failure report and the ordered store callables.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "runs/meter.hpp"
#include "runs/store.hpp"

namespace mv::runs {

// The run an operation writes to (the summary's id for UpsertRun).
const std::string& op_run_id(const RunStoreOp& op);

// The number of runs the store keeps.
inline constexpr int kKeptRuns = 200;
// The largest original a checkpoint keeps (5 MiB); larger ones are stored as too large.
inline constexpr std::size_t kMaxOriginalBytes = 5 * 1024 * 1024;

namespace run_store {

// The meter rebuilt from stored events.
meter::RunMeter meter_of_events(const std::vector<StoredEvent>& events, std::string_view state, Harness harness);

// The one line on standard error that says saving runs fails: written by the first failure its
// owner meets, never again. Thread-safe.
class SaveFailureReport {
 public:
  // Writes the line unless it was written before; true when this call wrote it.
  bool report(const std::string& error);
  // Lets the next failure be reported again (tests that look at the line).
  void reset() { warned_.store(false); }

 private:
  std::atomic<bool> warned_{false};
};

// The application state's own report (one per state, made on first use; in its parts).
SaveFailureReport& save_failure_report(app::AppState& app);

// The store callable of one live run: every operation goes into the run's own queue; one task at
// a time on `exec` applies the queue in order, so the operations of a run land in the order they
// were handed over whatever the pool does with its tasks. A handing-over waits while the run's
// queue is full (kMaxQueuedBytes). The state is held weakly: once the
// application state is gone the operations are dropped. `stored`, when given, hears the seqs
// [first, end) of each event operation once its write is committed, in order.
//
// An operation that cannot be written because saving fails (the database says so: a full disk)
// is held with everything after it, in order, and written with the next push or once saving
// works again (AppState::when_saving_works). `lost`, when given, is told once when events held
// past kMaxHeldBytes had to be let go. Other failures go to the state's SaveFailureReport.
std::function<void(RunStoreOp)> make_store_callable(
    std::weak_ptr<app::AppState> app, Executor exec,
    std::function<void(std::int64_t first, std::int64_t end)> stored = nullptr, std::function<void()> lost = nullptr);

// The same queue with its settle: `settle` returns once every operation handed over before it is
// written, or held because saving fails; it applies them on the calling thread when no drain
// runs. The same waits as a push (never under the database lock nor a lock of the run).
// `flush`, the program's last word to a run's store at quit: the settle, then one more try of
// what is held, on the calling thread; it gives what is still held after that.
struct StoreQueue {
  std::function<void(RunStoreOp)> push;
  std::function<void()> settle;
  std::function<Unsaved()> flush;
};
StoreQueue make_store_queue(std::weak_ptr<app::AppState> app, Executor exec,
                            std::function<void(std::int64_t first, std::int64_t end)> stored = nullptr,
                            std::function<void()> lost = nullptr);

// What a run's queue of pending operations may hold before its pushers wait (event texts and a
// fixed share per operation): a few seconds of SQLite's writing.
inline constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// What a run holds of what it could not write while saving fails.
inline constexpr std::size_t kMaxHeldBytes = 4 * kMaxQueuedBytes;

// The same over an arbitrary apply function (for tests of the ordering); an apply that throws
// is reported by a SaveFailureReport of the callable's own.
std::function<void(RunStoreOp)> ordered_callable(std::function<void(const RunStoreOp&)> apply_one, Executor exec);

}  // namespace run_store

}  // namespace mv::runs
