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
// stores or calls a listener while holding a run's state lock. The stop token and the finished
// flag are read without a lock; the set-once slots need no lock to read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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

class BusyFolders;
// What the run start offers a run beyond its configuration; defined by the modules that fill
// them (the run's skills and tool servers, the Library collections it may search).
struct RunExtensions;
struct RunLibrary;

// A slot written at most once; a second write is refused (false) and its value dropped.
// Readers take no lock: get() is nullptr until the one write has finished. Any thread.
template <class T>
class SetOnce {
 public:
  // Stores the value unless a write came first (then false, the value dropped).
  bool set(T value) {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1)) return false;
    value_.emplace(std::move(value));
    state_.store(2, std::memory_order_release);
    return true;
  }
  // The value, owned by the slot and never changed once set; nullptr until then.
  const T* get() const { return state_.load(std::memory_order_acquire) == 2 ? &*value_ : nullptr; }
  // Whether get() gives the value.
  bool is_set() const { return get() != nullptr; }

 private:
  std::atomic<int> state_{0};  // 0 empty, 1 being written, 2 set
  std::optional<T> value_;     // written only by the one set() that won state_
};

// One approval a run waits for; an entry of RunState::approvals (the run's state lock).
struct WaitingApproval {
  std::string tool;          // the tool call's name
  std::string preview;       // what the user is shown of the call
  std::string since;         // RFC 3339, when it was asked
  app::Promise<bool> reply;  // dropped without an answer: the request counts as denied
};

// What the state lock of a run guards: every field, read and written only in with_state.
struct RunState {
  // The headline; its state and stage change with each event.
  AgentSessionSummary summary;
  // The run's events from seq `first_seq` on; the earlier ones are written and read from the
  // store (LiveRun::stored_events).
  std::vector<StoredEvent> events;
  std::int64_t first_seq = 0;
  // Seq ranges [first, end) written ahead of `first_seq` (two pushers' operations queued out of
  // order, or a write that failed): joined on as the gap closes.
  std::map<std::int64_t, std::int64_t> written_ahead;
  // Project-relative paths, first change first, each once: file events and checkpoints.
  std::vector<std::string> changed_files;
  // Each changed file's state before the run first changed it, in the order taken.
  std::vector<Checkpoint> checkpoints;
  // The meter fed by every event added.
  meter::MeterState meter;
  // The waiting approvals by approval id; an answer removes its entry before replying.
  std::map<std::string, WaitingApproval> approvals;
};

// Hears each event a run adds, after it is stored, outside every lock of the run; called on the
// pushing thread, so it must not wait.
using EventListener = std::function<void(const AgentEvent&)>;
// Takes one store operation of a run (make_store_callable); called on the pushing thread.
using StoreCallable = std::function<void(RunStoreOp)>;

// One run's shared state. Made by new_live_run and always held by a LiveRunPtr. Three kinds of
// member: the fixed fields and the set-once slots, read without a lock from any thread; the
// state behind the run's state lock (with_state); and the Guarded ones, each under its own lock.
class LiveRun : public std::enable_shared_from_this<LiveRun> {
 public:
  // Use new_live_run; the summary starts "running", stage "planned", started now.
  LiveRun(std::string id, AgentConfig config, std::string root, EventListener listener);
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  // Fixed for the run's life; no lock.
  const std::string id;
  const AgentConfig config;
  const std::string root;  // the canonical folder the run works in
  const EventListener listener;

  // Runs f(RunState&) under the run's state lock and returns what f returns. f must not wait,
  // store or call a listener; never called with the registry lock to be taken inside.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lk(state_mutex_);
    return std::forward<F>(f)(state_);
  }

  // Set-once slots, filled by the run start before the run's task begins (the store and
  // `changed` at registration); read without a lock.
  SetOnce<std::string> image_model;
  SetOnce<std::shared_ptr<const RunLibrary>> library;
  SetOnce<std::shared_ptr<const RunExtensions>> extension;
  SetOnce<std::function<void(const usage::UsageCall& call)>> usage_recorder;
  SetOnce<StoreCallable> store;
  // Returns once what was handed to the store is written (settle_store; set with the program's
  // store, empty with a store of the caller's own).
  SetOnce<std::function<void()>> store_settle;
  // The store's last try at quit (flush_store), set with the settle.
  SetOnce<std::function<run_store::Unsaved()>> store_flush;
  // Reads a page of the run's stored events of seqs [from, before) (run_store::load_event_page;
  // set with the store).
  SetOnce<std::function<run_store::EventPage(std::int64_t from, std::int64_t before, std::size_t max_events,
                                             std::size_t max_bytes)>>
      stored_events;
  // The model's context window as the lab measured it, in tokens.
  SetOnce<std::uint64_t> lab_context;
  // The busy folders the run's task marks its root in.
  SetOnce<std::shared_ptr<BusyFolders>> busy_folders;
  // The registry's change signal, set when the run is registered: raised by each event that
  // changes the run's state or its approvals.
  SetOnce<ChangeSignal> changed;

  // Web hosts the user allowed for the rest of the run (its own lock).
  app::Guarded<std::set<std::string>> allowed_hosts;
  // The latest screenshot of the preview tool (Base64; its own lock).
  app::Guarded<std::optional<std::string>> preview_image;

  // The run's stop, cancelled once (stop_live_run, the program's exit); the run's work looks at
  // it or has it forwarded to its waits (StopForwarder). Any thread, no lock.
  const CancelToken stop;
  // Set by the run's task as its very last step; until then the run counts as working in its
  // folder even after "stopped" was recorded. Any thread, no lock.
  std::atomic<bool> finished{false};

  // Readers that follow the run's events (the phone's streams) are woken after each event is
  // added, outside every lock of the run, on the pushing thread. A waker must only hand work
  // on, never wait. The id removes it; removing an unknown id does nothing.
  std::uint64_t add_waker(std::function<void()> wake);
  void remove_waker(std::uint64_t id);
  void wake_readers();

 private:
  std::mutex state_mutex_;  // guards state_
  RunState state_;
  std::mutex wakers_mutex_;  // guards next_waker_ and wakers_
  std::uint64_t next_waker_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

// A shared handle; the registry, the run's task and its readers each hold one.
using LiveRunPtr = std::shared_ptr<LiveRun>;

// The live-run registry; one per program, registered in the StateRegistry. Any thread.
class LiveRuns {
 public:
  // `changed` is raised when a run is inserted or erased, and by each registered run's state
  // and approval changes (app::work_signal in the program).
  explicit LiveRuns(ChangeSignal changed = {}) : changed_(std::move(changed)) {}
  // Registers the run, replacing an entry with the same id (the replaced one is released after
  // the lock); sets the run's `changed` slot.
  void insert(LiveRunPtr run);
  // The run, or null.
  LiveRunPtr find(const std::string& id) const;
  // False when no run had the id.
  bool erase(const std::string& id);
  std::vector<LiveRunPtr> all() const;  // handles taken under the lock, used after it
  // Whether pred holds for some run; pred runs under the registry lock and may read only a
  // run's atomics and fixed fields (never its state lock).
  bool any_of(const std::function<bool(const LiveRun&)>& pred) const;

 private:
  const ChangeSignal changed_;  // raised on insert, erase and the runs' watched events
  mutable std::mutex m_;        // the registry lock: guards runs_
  std::unordered_map<std::string, LiveRunPtr> runs_;
};

// True while a registered run that has not set its `finished` flag works in, below or above
// `folder` (canonicalised, else as given). Takes the registry lock only.
bool folder_has_active_run(const LiveRuns& runs, const std::string& folder);

// A run's state as the page and the phone read it; a copy, owned by the caller.
struct AgentSession {
  AgentSessionSummary summary;
  std::vector<StoredEvent> events;  // every event, or one page of them, in seq order
  std::vector<std::string> changed_files;
  // The changed files an undo can put back (those with a checkpoint); a harness's are not.
  std::vector<std::string> checkpointed;
  meter::RunMeter meter;
  // Where `events` sit among the run's: the seq asked from, the seq to ask for next (nothing
  // when no event follows them) and the seq after the run's last event.
  std::int64_t events_from = 0;
  std::optional<std::int64_t> events_next;
  std::int64_t events_end = 0;

  json::Ordered to_json() const;  // the members as listed
};
BOOST_DESCRIBE_STRUCT(AgentSession, (),
                      (summary, events, changed_files, checkpointed, meter, events_from, events_next, events_end))

// What one answer of a run's events holds at most, so reading a long run costs no more than
// writing it did: the page and the phone ask for the rest as they show it.
inline constexpr std::size_t kPageEvents = 200;
inline constexpr std::size_t kPageBytes = std::size_t{4} << 20;  // of the events' written text
struct EventsAsk {
  std::int64_t from = 0;  // the first seq wanted
  std::size_t max_events = kPageEvents;
  std::size_t max_bytes = kPageBytes;
  // Whether the whole run's changed files, checkpointed files and meter come with the page
  // (left empty otherwise): a stored run's are reckoned over all its events, which a reader
  // taking the later pages one by one already has from the first.
  bool reckon = true;
};

// What a continued run takes over from the run it continues.
struct Continuation {
  std::string from_id;                  // the continued run
  std::vector<Checkpoint> checkpoints;  // its checkpoints, which become the new run's
};

// A run not yet registered nor stored (attach_store, register_live_run follow). Never fails.
LiveRunPtr new_live_run(std::string id, AgentConfig config, std::string root, EventListener listener);
// LiveRuns::insert: a run with the same id is replaced.
void register_live_run(LiveRuns& runs, LiveRunPtr run);
// The run, or "No agent session with id {id}." (not_found).
Result<LiveRunPtr> live_run_get(const LiveRuns& runs, const std::string& id);

// The one way to add an event to a run: summary, event list, meter, then the store, then the
// listener, then the readers, on the calling thread. A status after a final state is dropped.
// May wait while the run's store queue is full, and before a final status until the store has
// written what came before it (settle_store); never call it under a lock of the run or the
// database.
void push_event(LiveRun& run, AgentEvent event);
// Several events in order, each as push_event adds it, under one hold of the run's lock and
// handed to the store as one operation (AppendEvents); readers are woken once at the end.
void push_events(LiveRun& run, std::vector<AgentEvent> events);
// Hands one operation to the run's store; dropped when no store is attached.
void store_op(LiveRun& run, RunStoreOp op);
// Returns once every operation handed to the run's store before is written, or held while saving
// fails; applied on the calling thread when the store's pool does not get to it (a stopped one
// at the program's exit). Nothing without a settle (a store of the caller's own). Same rules
// as push_event's waits.
void settle_store(LiveRun& run);
// At quit: settle_store, then one more try of what the store holds while saving fails; gives
// what could still not be written (nothing without the program's store).
run_store::Unsaved flush_store(LiveRun& run);
// Sets the store slot and writes the run's first records (UpsertRun, then the continuation's
// checkpoints). A second call's store is dropped but its records still go to the first.
void attach_store(LiveRun& run, StoreCallable store, const std::optional<Continuation>& continuation = {});
// The same with the program's store callable: the main database, the run time's blocking pool.
void attach_store(LiveRun& run, const app::AppHandlePtr& app, const std::optional<Continuation>& continuation = {});
// The same over a state and an executor: written events leave the run's memory, read back from
// the state's database (the run must be held by a LiveRunPtr).
void attach_store(LiveRun& run, std::weak_ptr<app::AppState> state, run_store::Executor exec,
                  const std::optional<Continuation>& continuation = {});
// Every event of the run in order: those already stored from the store (read under the database
// lock, after the run's lock is let go), the rest from memory.
AgentSession run_snapshot(LiveRun& run);
// The same with one page of the events: those from `ask.from` on, cut as load_event_page cuts.
AgentSession run_page(LiveRun& run, const EventsAsk& ask);
// The summary alone, as run_snapshot gives it (no events read).
AgentSessionSummary run_summary(LiveRun& run);

// The run's events from seq `from` on, and the run's summary, as run_snapshot would give them;
// `next` is the seq after the last event the run has.
struct EventsFrom {
  std::vector<StoredEvent> events;
  AgentSessionSummary summary;
  std::int64_t next = 0;
};
// Memory first, then the store, so the two meet without a gap.
EventsFrom run_events_from(LiveRun& run, std::int64_t from);

// Cancels the run's stop (which runs its forwarders on this thread), answers every waiting
// approval with false, and records "stopped" (dropped after a final state). Any thread but the
// holder of a run lock; a second call records nothing more.
void stop_live_run(LiveRun& run);

// Forwards the run's stop to `token` for one piece of work's waits: while it lives, the run's
// stop cancels `token` (at once when the run is already stopped), on the stopping thread. Once
// it is destroyed a stop no longer reaches the token, and a forwarding under way has finished.
class StopForwarder {
 public:
  StopForwarder(const LiveRun& run, CancelToken token);
  StopForwarder(const StopForwarder&) = delete;
  StopForwarder& operator=(const StopForwarder&) = delete;

 private:
  CancelToken::Subscription forward_;  // the run's stop -> the token
};

// "No agent session with id {id}.": the sentence of every look-up of a run that is not there.
std::string no_session_text(const std::string& id);

// The live registry, the busy folders and the flow decisions of this module, registered once at
// start.
void register_states(app::StateRegistry& states);

}  // namespace mv::runs
