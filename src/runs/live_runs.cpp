#include "runs/live_runs.hpp"

#include <algorithm>
#include <filesystem>

#include "base/time.hpp"
#include "runs/approvals.hpp"
#include "runs/busy_guard.hpp"
#include "runs/internal/event_text.hpp"
#include "runs/internal/live_runs.hpp"
#include "runs/internal/meter.hpp"
#include "runs/internal/store.hpp"

namespace mv::runs {

namespace {
// The error a run shows when events it could not save while saving failed had to be let go.
constexpr const char* kEventsLostText =
    "Saving failed for so long that some of this run's events could not be kept: they are shown now but will be "
    "missing after a restart.";
}  // namespace

LiveRun::LiveRun(std::string id_, AgentConfig config_, std::string root_, EventListener listener_)
    : id(std::move(id_)), config(std::move(config_)), root(std::move(root_)), listener(std::move(listener_)) {
  AgentSessionSummary& s = state_.summary;
  s.id = id;
  s.objective = config.objective;
  s.model = config.model;
  s.project_path = config.project_path;
  s.access = config.access;
  s.harness = config.harness;
  s.state = kRunning;
  s.started_at = time::now_rfc3339();
  s.stage = "planned";
}

void LiveRuns::insert(LiveRunPtr run) {
  LiveRunPtr replaced;  // released after the lock
  (void)run->changed.set(changed_);
  {
    std::lock_guard lk(m_);
    auto& slot = runs_[run->id];
    replaced = std::move(slot);
    slot = std::move(run);
  }
  changed_.raise();
}

LiveRunPtr LiveRuns::find(const std::string& id) const {
  std::lock_guard lk(m_);
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : it->second;
}

bool LiveRuns::erase(const std::string& id) {
  LiveRunPtr gone;  // released after the lock
  {
    std::lock_guard lk(m_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    gone = std::move(it->second);
    runs_.erase(it);
  }
  changed_.raise();
  return true;
}

bool LiveRuns::any_of(const std::function<bool(const LiveRun&)>& pred) const {
  std::lock_guard lk(m_);
  for (const auto& [id, run] : runs_)
    if (pred(*run)) return true;
  return false;
}

std::vector<LiveRunPtr> LiveRuns::all() const {
  std::lock_guard lk(m_);
  std::vector<LiveRunPtr> out;
  out.reserve(runs_.size());
  for (const auto& [id, run] : runs_) out.push_back(run);
  return out;
}

namespace {
std::string canonical_or_given(const std::string& folder) {
  std::error_code ec;
  auto c = std::filesystem::canonical(folder, ec);
  return ec ? folder : c.string();
}
}  // namespace

namespace {
// Whether `inner` is `outer` or lies below it, comparing whole components of canonical texts.
bool within(std::string_view outer, std::string_view inner) {
  while (outer.size() > 1 && outer.ends_with('/')) outer.remove_suffix(1);
  while (inner.size() > 1 && inner.ends_with('/')) inner.remove_suffix(1);
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
}
}  // namespace

bool folder_has_active_run(const LiveRuns& runs, const std::string& folder) {
  const std::string f = canonical_or_given(folder);
  // A stop records "stopped" at once while the worker may still be writing: a run counts until
  // its task has set `finished`. Only the flag and the fixed root are read, so no run lock is
  // taken while the registry lock is held.
  return runs.any_of(
      [&](const LiveRun& run) { return !run.finished.load() && (within(f, run.root) || within(run.root, f)); });
}

json::Ordered AgentSession::to_json() const { return json::write_record(*this); }

LiveRunPtr new_live_run(std::string id, AgentConfig config, std::string root, EventListener listener) {
  return std::make_shared<LiveRun>(std::move(id), std::move(config), std::move(root), std::move(listener));
}

void register_live_run(LiveRuns& runs, LiveRunPtr run) { runs.insert(std::move(run)); }

std::string no_session_text(const std::string& id) { return "No agent session with id " + id + "."; }

Result<LiveRunPtr> live_run_get(const LiveRuns& runs, const std::string& id) {
  if (auto run = runs.find(id)) return run;
  return fail(ErrorCode::not_found, no_session_text(id));
}

namespace {

// Adds one event to the run's state (the caller holds the state lock): summary, event list,
// meter. False for a status after a final state, which is dropped.
bool add_event(const LiveRun& run, RunState& st, AgentEvent event) {
  AgentSessionSummary& s = st.summary;
  if (const auto* status = event.as<event::Status>()) {
    if (is_final_state(s.state)) return false;
    s.state = status->state;
  } else if (const auto* call = event.as<event::ToolCall>()) {
    s.tool_calls = saturating_inc(s.tool_calls);
    s.last_action = call->name + " " + call->summary;
  } else if (const auto* done = event.as<event::Done>()) {
    s.steps = done->steps;
  } else if (const auto* fc = event.as<event::FileChanged>()) {
    // A command-line tool's changes come only as events (the built-in agent's also as checkpoints).
    if (std::find(st.changed_files.begin(), st.changed_files.end(), fc->path) == st.changed_files.end())
      st.changed_files.push_back(fc->path);
  }
  st.events.push_back(StoredEvent{time::now_rfc3339(), std::move(event)});
  meter::classify_steps(st.meter, st.events.back());
  s.stage = meter::stage_of(st.meter, s.state, run.config.harness).first;
  return true;
}

// Whether the event changes what the agent watch reads: the run's state or its approvals.
bool watched(const AgentEvent& event) {
  return event.as<event::Status>() || event.as<event::ApprovalRequest>() || event.as<event::ApprovalResolved>();
}

void raise_changed(const LiveRun& run) {
  if (const ChangeSignal* changed = run.changed.get()) changed->raise();
}

bool ends_run(const AgentEvent& event) {
  const auto* status = event.as<event::Status>();
  return status && is_final_state(status->state);
}

// Whoever reads a run's end (the page, the usage view, a program about to stop) finds every
// write before it landed, the usage rows the store writes for the run among them.
void settle_before_end(LiveRun& run, const AgentEvent& event) {
  if (ends_run(event)) settle_store(run);
}

}  // namespace

void push_event(LiveRun& run, AgentEvent event) {
  settle_before_end(run, event);
  std::optional<AppendEvent> op;
  const bool watch = watched(event);
  run.with_state([&](RunState& st) {
    if (!add_event(run, st, event)) return;
    op.emplace(AppendEvent{run.id, st.events.back().at, event,
                           st.first_seq + static_cast<std::int64_t>(st.events.size() - 1), st.summary});
  });
  if (!op) return;
  if (watch) raise_changed(run);
  store_op(run, std::move(*op));
  if (run.listener) run.listener(event);
  run.wake_readers();
}

void push_events(LiveRun& run, std::vector<AgentEvent> events) {
  if (events.empty()) return;
  for (const auto& e : events) settle_before_end(run, e);
  const bool storing = run.store.is_set();
  std::optional<AppendEvents> op;
  if (storing) {
    op.emplace(AppendEvents{run.id, 0, {}, {}, {}});
    // Room for rows of a few hundred bytes, so that the buffer seldom grows while it is filled.
    op->bytes.reserve(events.size() * 256);
    op->sizes.reserve(events.size());
  }
  // The events the listener hears: those added, copied only when there is a listener.
  std::vector<AgentEvent> heard;
  std::size_t added = 0;
  bool watch = false;
  run.with_state([&](RunState& st) {
    if (op) op->first_seq = st.first_seq + static_cast<std::int64_t>(st.events.size());
    for (auto& event : events) {
      if (run.listener) heard.push_back(event);
      const bool w = watched(event);
      if (!add_event(run, st, std::move(event))) {
        if (run.listener) heard.pop_back();
        continue;
      }
      watch = watch || w;
      ++added;
      // Written here, where the event is at hand: the store gets one text, not a copy of the
      // event's every string.
      if (op) op->add(st.events.back().at, st.events.back().event);
    }
    if (op && added > 0) op->summary = st.summary;
  });
  if (added == 0) return;
  if (watch) raise_changed(run);
  if (op) store_op(run, std::move(*op));
  for (const auto& e : heard) run.listener(e);
  run.wake_readers();
}

std::uint64_t LiveRun::add_waker(std::function<void()> wake) {
  std::lock_guard lk(wakers_mutex_);
  wakers_.emplace(++next_waker_, std::move(wake));
  return next_waker_;
}

void LiveRun::remove_waker(std::uint64_t id) {
  std::lock_guard lk(wakers_mutex_);
  wakers_.erase(id);
}

void LiveRun::wake_readers() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(wakers_mutex_);
    for (const auto& [id, w] : wakers_) wake.push_back(w);
  }
  for (const auto& w : wake) w();
}

void store_op(LiveRun& run, RunStoreOp op) {
  if (const StoreCallable* store = run.store.get()) (*store)(std::move(op));
}

void settle_store(LiveRun& run) {
  if (const auto* settle = run.store_settle.get(); settle && *settle) (*settle)();
}

run_store::Unsaved flush_store(LiveRun& run) {
  if (const auto* flush = run.store_flush.get(); flush && *flush) return (*flush)();
  settle_store(run);
  return {};
}

void attach_store(LiveRun& run, StoreCallable store, const std::optional<Continuation>& continuation) {
  run.store.set(std::move(store));
  auto [summary, checkpoints] = run.with_state([&](RunState& st) {
    if (continuation) {
      st.summary.resumed_from = continuation->from_id;
      for (const auto& c : continuation->checkpoints) {
        if (std::find(st.changed_files.begin(), st.changed_files.end(), c.rel) == st.changed_files.end())
          st.changed_files.push_back(c.rel);
        st.checkpoints.push_back(c);
      }
    }
    return std::make_pair(st.summary, st.checkpoints);
  });
  store_op(run, UpsertRun{run.config, std::move(summary)});
  for (auto& c : checkpoints) store_op(run, SaveCheckpoint{run.id, std::move(c)});
}

void attach_store(LiveRun& run, const app::AppHandlePtr& app, const std::optional<Continuation>& continuation) {
  std::weak_ptr<app::AppHandle> handle = app;
  run_store::Executor exec = [handle](std::function<void()> task) {
    if (auto h = handle.lock()) h->runtime().blocking(std::move(task));
  };
  attach_store(run, app->state<app::AppState>(), std::move(exec), continuation);
}

void attach_store(LiveRun& run, std::weak_ptr<app::AppState> state, run_store::Executor exec,
                  const std::optional<Continuation>& continuation) {
  run.stored_events.set(
      [state, id = run.id](std::int64_t from, std::int64_t before, std::size_t max_events, std::size_t max_bytes) {
        auto st = state.lock();
        if (!st) return run_store::EventPage{};
        return st->db.with([&](app::Connection& db) {
          return run_store::load_event_page(db, id, from, before, max_events, max_bytes);
        });
      });
  // Weakly: the run owns its store callable.
  std::weak_ptr<LiveRun> weak = run.weak_from_this();
  auto stored = [weak](std::int64_t first, std::int64_t end) {
    if (auto r = weak.lock()) forget_stored(*r, first, end);
  };
  // Told from inside the store's drain, which a push may wait for: the event is pushed from a
  // task of its own.
  auto lost = [weak, exec]() {
    exec([weak] {
      if (auto r = weak.lock()) push_event(*r, event::Error{std::string(kEventsLostText)});
    });
  };
  run_store::StoreQueue queue = run_store::make_store_queue(std::move(state), exec, std::move(stored), std::move(lost));
  run.store_settle.set(std::move(queue.settle));
  run.store_flush.set(std::move(queue.flush));
  attach_store(run, std::move(queue.push), continuation);
}

void forget_stored(LiveRun& run, std::int64_t first, std::int64_t end) {
  run.with_state([&](RunState& st) {
    if (end <= first || end <= st.first_seq) return;
    auto& ahead = st.written_ahead;
    if (auto [it, fresh] = ahead.emplace(first, end); !fresh) it->second = std::max(it->second, end);
    if (ahead.begin()->first > st.first_seq) return;  // a gap before it: the store lacks an event
    std::int64_t upto = st.first_seq;
    for (auto it = ahead.begin(); it != ahead.end() && it->first <= upto; it = ahead.erase(it))
      upto = std::max(upto, it->second);
    const auto n = std::min<std::int64_t>(upto - st.first_seq, static_cast<std::int64_t>(st.events.size()));
    // Erasing moves the events still held: done once the written ones are at least as many, so
    // each event is moved about once. Until then the written range waits at the front.
    if (n * 2 < static_cast<std::int64_t>(st.events.size())) {
      ahead.emplace(st.first_seq, st.first_seq + n);
      return;
    }
    st.events.erase(st.events.begin(), st.events.begin() + n);
    st.first_seq += n;
    // A run that held many events gives their room back.
    if (st.events.capacity() > 1024 && st.events.size() < st.events.capacity() / 4) st.events.shrink_to_fit();
  });
}

namespace {
AgentSessionSummary summary_of(const LiveRun& run, const RunState& st, meter::RunMeter* meter_out = nullptr) {
  meter::RunMeter m = meter::meter_snapshot(st.meter.evidence, st.summary.state, run.config.harness);
  AgentSessionSummary s = st.summary;
  s.stage = m.stage;
  if (meter_out) *meter_out = std::move(m);
  return s;
}
}  // namespace

EventsFrom run_events_from(LiveRun& run, std::int64_t from) {
  // Memory first, then the store: what the store wrote before the look at memory is committed,
  // so the two meet without a gap.
  EventsFrom out;
  std::int64_t first = 0;
  std::vector<StoredEvent> held;
  out.summary = run.with_state([&](RunState& st) {
    first = st.first_seq;
    out.next = st.first_seq + static_cast<std::int64_t>(st.events.size());
    const auto skip = std::clamp<std::int64_t>(from - first, 0, static_cast<std::int64_t>(st.events.size()));
    held.assign(st.events.begin() + skip, st.events.end());
    return summary_of(run, st);
  });
  if (from < first)
    if (const auto* read = run.stored_events.get()) out.events = (*read)(from, first, SIZE_MAX, SIZE_MAX).events;
  out.events.insert(out.events.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
  return out;
}

AgentSession run_snapshot(LiveRun& run) {
  std::int64_t first = 0;
  AgentSession s = run.with_state([&](RunState& st) {
    first = st.first_seq;
    AgentSession out;
    out.summary = summary_of(run, st, &out.meter);
    out.events = st.events;
    out.events_end = st.first_seq + static_cast<std::int64_t>(st.events.size());
    out.changed_files = st.changed_files;
    for (const auto& c : st.checkpoints) out.checkpointed.push_back(c.rel);
    return out;
  });
  if (first > 0) {
    std::vector<StoredEvent> stored;
    if (const auto* read = run.stored_events.get()) stored = (*read)(0, first, SIZE_MAX, SIZE_MAX).events;
    stored.insert(stored.end(), std::make_move_iterator(s.events.begin()), std::make_move_iterator(s.events.end()));
    s.events = std::move(stored);
  }
  return s;
}

AgentSession run_page(LiveRun& run, const EventsAsk& ask) {
  // Memory first, then the store, as run_events_from reads: the two meet without a gap.
  std::int64_t first = 0;
  std::vector<StoredEvent> held;
  AgentSession s = run.with_state([&](RunState& st) {
    first = st.first_seq;
    AgentSession out;
    out.summary = summary_of(run, st, ask.reckon ? &out.meter : nullptr);
    if (ask.reckon) {
      out.changed_files = st.changed_files;
      for (const auto& c : st.checkpoints) out.checkpointed.push_back(c.rel);
    }
    const auto size = static_cast<std::int64_t>(st.events.size());
    out.events_end = st.first_seq + size;
    const auto skip = std::clamp<std::int64_t>(ask.from - first, 0, size);
    const auto take =
        static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size - skip), ask.max_events));
    held.assign(st.events.begin() + skip, st.events.begin() + skip + take);
    return out;
  });
  s.events_from = ask.from;
  std::int64_t seq = std::max(ask.from, first);
  std::size_t bytes = 0;
  if (ask.from < first) {
    if (const auto* read = run.stored_events.get()) {
      auto page = (*read)(ask.from, first, ask.max_events, ask.max_bytes);
      s.events = std::move(page.events);
      bytes = page.bytes;
      if (page.next) {
        s.events_next = page.next;
        return s;
      }
    }
  }
  // The events still in memory, under the same two limits.
  for (auto& e : held) {
    std::size_t size = 2;  // what a text that cannot be written is answered as: {}
    try {
      size = e.event.serialize().size();
    } catch (const std::exception&) {}
    if (s.events.size() >= ask.max_events || (!s.events.empty() && bytes + size > ask.max_bytes)) break;
    bytes += size;
    s.events.push_back(std::move(e));
    ++seq;
  }
  if (seq < s.events_end) s.events_next = seq;
  return s;
}

AgentSessionSummary run_summary(LiveRun& run) {
  return run.with_state([&](RunState& st) { return summary_of(run, st); });
}

void stop_live_run(LiveRun& run) {
  run.stop.cancel();
  std::map<std::string, WaitingApproval> waiting;
  run.with_state([&](RunState& st) { waiting.swap(st.approvals); });
  for (auto& [id, w] : waiting) w.reply.resolve(false);
  push_event(run, event::Status{kStopped});
}

StopForwarder::StopForwarder(const LiveRun& run, CancelToken token)
    : forward_(run.stop.subscribe([token = std::move(token)] { token.cancel(); })) {}

void register_states(app::StateRegistry& states) {
  states.manage(std::make_shared<LiveRuns>(app::work_signal(states)));
  states.manage(std::make_shared<BusyFolders>());
  states.manage(std::make_shared<FlowDecisions>(app::work_signal(states)));
}

}  // namespace mv::runs
