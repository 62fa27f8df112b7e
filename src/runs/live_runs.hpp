#pragma once
// Live runs: while an agent run is in progress its whole state lives in one shared LiveRun,
// reached by everything that drives or reads the run through the live-run registry (LiveRuns,
// a managed state of its own), keyed by run id. A finished run stays registered, readable like
// a working one, until it is deleted. A run with a store keeps in memory only the events the
// store has not yet written: once a write is committed its events are dropped from the run, and
// a reader takes them from the store (run_snapshot does both), so a long or finished run holds
// no more than its store's queue.
//
// Locks: the registry lock before a run's state lock, never the other way; nothing waits,
// stores or calls a listener while holding a run's state lock. The flags are atomics read
// without a lock; the set-once slots need no lock to read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"
#include "base/cancel.hpp"
#include "base/change_signal.hpp"
#include "base/result.hpp"
#include "runs/meter.hpp"
#include "runs/records.hpp"
#include "runs/store.hpp"

namespace mv::usage {
// Only carried here: the run model knows no usage recording.
struct UsageCall;
}  // namespace mv::usage

namespace mv::runs {

class PreviewRegistry;
// What the run start offers a run beyond its configuration; defined by the modules that fill
// them (the run's skills and tool servers, the Library collections it may search).
struct RunExtensions;
struct RunLibrary;

// A slot written at most once; a second write is refused (false) and its value dropped.
// Readers take no lock: get() is nullptr until the one write has finished.
template <class T>
class SetOnce {
 public:
  bool set(T value) {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1)) return false;
    value_.emplace(std::move(value));
    state_.store(2, std::memory_order_release);
    return true;
  }
  const T* get() const { return state_.load(std::memory_order_acquire) == 2 ? &*value_ : nullptr; }
  bool is_set() const { return get() != nullptr; }

 private:
  std::atomic<int> state_{0};  // 0 empty, 1 being written, 2 set
  std::optional<T> value_;
};

// One approval a run waits for.
struct WaitingApproval {
  std::string tool;
  std::string preview;
  std::string since;
  app::Promise<bool> reply;  // dropped without an answer: the request counts as denied
};

// What the state lock of a run guards.
struct RunState {
  AgentSessionSummary summary;
  // The run's events from seq `first_seq` on; the earlier ones are written and read from the
  // store (LiveRun::stored_events).
  std::vector<StoredEvent> events;
  std::int64_t first_seq = 0;
  // Seq ranges [first, end) written ahead of `first_seq` (two pushers' operations queued out of
  // order, or a write that failed): joined on as the gap closes.
  std::map<std::int64_t, std::int64_t> written_ahead;
  std::vector<std::string> changed_files;
  std::vector<Checkpoint> checkpoints;
  meter::MeterState meter;
  std::map<std::string, WaitingApproval> approvals;
};

using EventListener = std::function<void(const AgentEvent&)>;
using StoreCallable = std::function<void(RunStoreOp)>;

class LiveRun : public std::enable_shared_from_this<LiveRun> {
 public:
  LiveRun(std::string id, AgentConfig config, std::string root, EventListener listener);
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  const std::string id;
  const AgentConfig config;
  const std::string root;  // the canonical folder the run works in
  const EventListener listener;

  // Runs f(RunState&) under the run's state lock. f must not wait, store or call a listener.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lk(state_mutex_);
    return std::forward<F>(f)(state_);
  }

  SetOnce<std::string> image_model;
  SetOnce<std::shared_ptr<const RunLibrary>> library;
  SetOnce<std::shared_ptr<const RunExtensions>> extension;
  SetOnce<std::function<void(const usage::UsageCall& call)>> usage_recorder;
  SetOnce<StoreCallable> store;
  // Reads the run's stored events of seqs [from, before), in order (set with the store).
  SetOnce<std::function<std::vector<StoredEvent>(std::int64_t from, std::int64_t before)>> stored_events;
  SetOnce<std::uint64_t> lab_context;
  SetOnce<std::shared_ptr<PreviewRegistry>> busy_registry;
  // The registry's change signal, set when the run is registered: raised by each event that
  // changes the run's state or its approvals.
  SetOnce<ChangeSignal> changed;

  // Web hosts the user allowed for the rest of the run.
  app::Guarded<std::set<std::string>> allowed_hosts;
  // The latest screenshot of the preview tool (Base64).
  app::Guarded<std::optional<std::string>> preview_image;

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};

  // Readers that follow the run's events (the phone's streams) are woken after each event is
  // added, outside every lock of the run. A waker must only hand work on, never wait.
  std::uint64_t add_waker(std::function<void()> wake);
  void remove_waker(std::uint64_t id);
  void wake_readers();

 private:
  std::mutex state_mutex_;
  RunState state_;
  std::mutex wakers_mutex_;
  std::uint64_t next_waker_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

using LiveRunPtr = std::shared_ptr<LiveRun>;

// The live-run registry; one per program, registered in the StateRegistry.
class LiveRuns {
 public:
  // `changed` is raised when a run is inserted or erased, and by each registered run's state
  // and approval changes (app::work_signal in the program).
  explicit LiveRuns(ChangeSignal changed = {}) : changed_(std::move(changed)) {}
  void insert(LiveRunPtr run);  // replaces an entry with the same id
  LiveRunPtr find(const std::string& id) const;
  bool erase(const std::string& id);
  std::vector<LiveRunPtr> all() const;  // handles taken under the lock, used after it
  // Whether pred holds for some run; pred runs under the registry lock and may read only a
  // run's atomics and fixed fields (never its state lock).
  bool any_of(const std::function<bool(const LiveRun&)>& pred) const;

 private:
  const ChangeSignal changed_;
  mutable std::mutex m_;
  std::unordered_map<std::string, LiveRunPtr> runs_;
};

// True while a registered run that has not set its `finished` flag works in, below or above `folder`.
bool folder_has_active_run(const LiveRuns& runs, const std::string& folder);

// A run's state as the page and the phone read it.
struct AgentSession {
  AgentSessionSummary summary;
  std::vector<StoredEvent> events;
  std::vector<std::string> changed_files;
  // The changed files an undo can put back (those with a checkpoint); a harness's are not.
  std::vector<std::string> checkpointed;
  meter::RunMeter meter;

  json::Ordered to_json() const;  // summary, events, changed_files, checkpointed, meter
};

// What a continued run takes over from the run it continues.
struct Continuation {
  std::string from_id;
  std::vector<Checkpoint> checkpoints;
};

LiveRunPtr new_live_run(std::string id, AgentConfig config, std::string root, EventListener listener);
void register_live_run(LiveRuns& runs, LiveRunPtr run);
// The run, or "No agent session with id {id}." (not_found).
Result<LiveRunPtr> live_run_get(const LiveRuns& runs, const std::string& id);

// The one way to add an event to a run: summary, event list, meter, then the store, then the
// listener. A status after a final state is dropped.
void push_event(LiveRun& run, AgentEvent event);
// Several events in order, each as push_event adds it, under one hold of the run's lock and
// handed to the store as one operation (AppendEvents); readers are woken once at the end.
void push_events(LiveRun& run, std::vector<AgentEvent> events);
// Hands one operation to the run's store; dropped when no store is attached.
void store_op(LiveRun& run, RunStoreOp op);
// Sets the store slot and writes the run's first records (UpsertRun, then the continuation's
// checkpoints).
void attach_store(LiveRun& run, StoreCallable store, const std::optional<Continuation>& continuation = {});
// The same with the program's store callable: the main database, the run time's blocking pool.
void attach_store(LiveRun& run, const app::AppHandlePtr& app, const std::optional<Continuation>& continuation = {});
// The same over a state and an executor: written events leave the run's memory, read back from
// the state's database (the run must be held by a LiveRunPtr).
void attach_store(LiveRun& run, std::weak_ptr<app::AppState> state, run_store::Executor exec,
                  const std::optional<Continuation>& continuation = {});
// The store wrote the events of seqs [first, end): the run drops them from memory as far as the
// written seqs run on without a gap from its first held one, so an event the store lacks (its
// write failed) stays readable, and everything after it.
void forget_stored(LiveRun& run, std::int64_t first, std::int64_t end);
// Every event of the run in order: those already stored from the store, the rest from memory.
AgentSession run_snapshot(LiveRun& run);
// The summary alone, as run_snapshot gives it (no events read).
AgentSessionSummary run_summary(LiveRun& run);
// The run's events from seq `from` on, and the run's summary, as run_snapshot would give them;
// `next` is the seq after the last event the run has.
struct EventsFrom {
  std::vector<StoredEvent> events;
  AgentSessionSummary summary;
  std::int64_t next = 0;
};
EventsFrom run_events_from(LiveRun& run, std::int64_t from);
// Sets the stop flag, answers every waiting approval with false, and records "stopped".
void stop_live_run(LiveRun& run);

// The run's stop flag as a token for the waits of one piece of work: the flag is an atomic
// without a wake-up, so while the watch lives it is looked at every 50 ms and `token` is
// cancelled once it is set.
class StopWatch {
 public:
  StopWatch(const LiveRun& run, CancelToken token);
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  CancelToken done_;
  std::thread thread_;
};

std::string no_session_text(const std::string& id);

// The error a run shows when events it could not save while saving failed had to be let go.
inline constexpr const char* kEventsLostText =
    "Saving failed for so long that some of this run's events could not be kept: they are shown now but will be "
    "missing after a restart.";

// The live registry and the busy registry of this module, registered once at start.
void register_states(app::StateRegistry& states);

}  // namespace mv::runs
