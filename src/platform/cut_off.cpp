#include "platform/cut_off.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "app/activity.hpp"
#include "app/database.hpp"
#include "runs/interrupted.hpp"
#include "runs/live_runs.hpp"
#include "runs/records.hpp"

namespace mv::platform::cut_off {

namespace {

constexpr const char* kSource = "background";

bool is_mark(const runs::AgentEvent& ev) {
  if (const auto* s = ev.as<runs::event::Status>()) return s->state == runs::kInterrupted;
  if (const auto* n = ev.as<runs::event::Note>()) return n->text == runs::kInterruptedNote;
  return false;
}

struct Candidate {
  std::string id;
  std::string config;
  std::string summary;
};

// The interrupted runs that were not resumed, as stored (one short query under the lock).
std::vector<Candidate> interrupted_rows(app::Connection& db) {
  std::vector<Candidate> out;
  try {
    SQLite::Statement st(db, "SELECT id, config, summary FROM agent_runs WHERE state = ?1 ORDER BY created_at DESC, id");
    st.bind(1, runs::kInterrupted);
    while (st.executeStep())
      out.push_back({app::column_text(st, 0), app::column_text(st, 1), app::column_text(st, 2)});
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// The `at` of the run's last event that is not a cut-off mark, read from the newest event
// backwards; nothing when every event is a mark.
std::optional<std::string> last_activity(app::Connection& db, const std::string& id) {
  try {
    SQLite::Statement st(db, "SELECT at, event FROM agent_events WHERE run_id = ?1 ORDER BY seq DESC");
    st.bind(1, id);
    while (st.executeStep()) {
      auto ev = runs::AgentEvent::deserialize(app::column_text(st, 1));
      if (ev && is_mark(*ev)) continue;
      return app::column_text(st, 0);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<time::Nanos> dismissed_at(app::AppState& state) {
  auto v = state.settings_get("background_banner_dismissed_at");
  if (!v || !v->is_string()) return std::nullopt;
  auto t = time::parse_rfc3339(v->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

std::string id8(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

// One run: appended to `resumed` or `failed`, or to neither when it is gone or was resumed already.
void resume_one(app::AppState& state, const Services& svc, const std::string& id, std::vector<std::string>& resumed,
                std::vector<std::string>& failed) {
  const bool open = state.db.with([&](app::Connection& db) {
    try {
      SQLite::Statement st(db, "SELECT summary FROM agent_runs WHERE id = ?1");
      st.bind(1, id);
      if (!st.executeStep()) return false;
      auto summary = runs::AgentSessionSummary::deserialize(app::column_text(st, 0));
      return summary && !summary->resumed_into;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!open) return;
  auto r = svc.resume ? svc.resume(id) : Result<std::string>(fail("Resuming runs is not available."));
  if (r) {
    resumed.push_back(*r);
    return;
  }
  const std::string& text = r.error();
  if (text.find("already resumed") != std::string::npos) return;
  failed.push_back(id8(id) + ": " + text);
}

// A thread counted in `active` until it ends.
template <class F>
void start_thread(const std::shared_ptr<CutOffState>& cs, F&& body) {
  {
    std::lock_guard lk(cs->m);
    ++cs->active;
  }
  std::thread([cs, body = std::forward<F>(body)]() mutable {
    body();
    std::lock_guard lk(cs->m);
    --cs->active;
    cs->idle.notify_all();
  }).detach();
}

Services services_of(CutOffState& cs) {
  std::lock_guard lk(cs.m);
  return cs.services;
}

}  // namespace

std::size_t working_runs(const runs::LiveRuns& live, const std::set<std::string>* ids) {
  std::size_t n = 0;
  for (const auto& run : live.all()) {
    if (ids && !ids->count(run->id)) continue;
    n += run->with_state([](runs::RunState& s) {
      return s.summary.state == runs::kRunning || s.summary.state == runs::kWaitingApproval;
    });
  }
  return n;
}

json::Ordered CutOffRun::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["objective"] = objective;
  o["project_path"] = project_path;
  o["access"] = access;
  o["cut_off_at"] = cut_off_at;
  return o;
}

json::Ordered ResumeAllResult::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["resumed"] = resumed;
  o["failed"] = failed;
  o["queued"] = queued;
  return o;
}

std::shared_ptr<CutOffState> cut_off_state(app::AppState& state) {
  return state.parts.get_or_manage<CutOffState>([] { return std::make_shared<CutOffState>(); });
}

void configure(app::AppState& state, Services services) {
  auto cs = cut_off_state(state);
  std::lock_guard lk(cs->m);
  cs->services = std::move(services);
}

std::vector<CutOffRun> cut_off_runs(app::AppState& state) {
  const auto dismissed = dismissed_at(state);
  const time::Nanos limit = services_of(*cut_off_state(state)).now() - kWindow;
  // The lock is taken per read: one short list of candidates, then each run's newest events
  // only, so a long run's history is never walked and other work gets the lock in between.
  const auto rows = state.db.with([](app::Connection& db) { return interrupted_rows(db); });
  struct Listed {
    CutOffRun run;
    time::Nanos at;
  };
  std::vector<Listed> listed;
  for (const auto& row : rows) {
    auto config = runs::AgentConfig::deserialize(row.config);
    auto summary = runs::AgentSessionSummary::deserialize(row.summary);
    if (!config || !summary || summary->state != runs::kInterrupted || summary->resumed_into) continue;
    auto at = state.db.with([&](app::Connection& db) { return last_activity(db, row.id); });
    std::string text = at ? *at : summary->started_at;
    auto t = time::parse_rfc3339(text);
    if (!t || *t < limit) continue;
    if (dismissed && !(*t > *dismissed)) continue;
    listed.push_back({CutOffRun{summary->id, summary->objective, summary->project_path,
                                runs::access_id(config->access), std::move(text)},
                      *t});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.at > b.at; });
  std::vector<CutOffRun> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.run));
  return out;
}

json::Ordered background_cut_off(app::AppState& state) {
  json::Ordered o = json::Ordered::object();
  const bool pending = cut_off_state(state)->auto_resume_pending.load();
  json::Ordered list = json::Ordered::array();
  if (!pending)
    for (const auto& r : cut_off_runs(state)) list.push_back(r.to_json());
  o["runs"] = std::move(list);
  o["pending"] = pending;
  return o;
}

Status background_dismiss_cut_off(app::AppState& state) {
  return state.settings_set("background_banner_dismissed_at",
                            json::Value(time::format_rfc3339(services_of(*cut_off_state(state)).now())));
}

Result<ResumeAllResult> background_resume_all(const std::shared_ptr<app::AppState>& state) {
  auto cs = cut_off_state(*state);
  const Services svc = services_of(*cs);
  std::vector<std::string> ids;
  for (auto& r : cut_off_runs(*state)) ids.push_back(std::move(r.id));
  ResumeAllResult out;
  const std::size_t first = std::min(ids.size(), kFirstBatch);
  for (std::size_t i = 0; i < first; ++i) resume_one(*state, svc, ids[i], out.resumed, out.failed);
  std::vector<std::string> queued(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
  out.queued = queued.size();
  if (queued.empty()) return out;
  std::set<std::string> started(out.resumed.begin(), out.resumed.end());
  // The thread holds the state weakly: after the exit nothing more starts.
  start_thread(cs, [weak = std::weak_ptr<app::AppState>(state), cs, svc, started = std::move(started),
                    queued = std::move(queued)]() mutable {
    for (const auto& id : queued) {
      while (!cs->exit.cancelled() && !started.empty() && svc.working && svc.working(started) >= kWorkingAtOnce)
        if (cs->exit.wait_for(svc.queue_pause)) break;
      if (cs->exit.cancelled()) return;
      auto st = weak.lock();
      if (!st) return;
      std::vector<std::string> resumed, failed;
      resume_one(*st, svc, id, resumed, failed);
      for (const auto& f : failed) st->activity_log("warn", kSource, "Queued resume failed: " + f);
      started.insert(resumed.begin(), resumed.end());
    }
  });
  return out;
}

std::set<std::string> auto_resumed_ids_read(app::AppState& state) {
  std::set<std::string> out;
  auto v = state.settings_get("background_auto_resumed");
  if (!v || !v->is_array()) return {};
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.insert(e.get<std::string>());
  }
  return out;
}

void start_auto_resume(const std::shared_ptr<app::AppState>& state) {
  auto cs = cut_off_state(*state);
  cs->auto_resume_pending.store(true);
  start_thread(cs, [weak = std::weak_ptr<app::AppState>(state), cs] {
    struct Clear {
      CutOffState& cs;
      ~Clear() { cs.auto_resume_pending.store(false); }
    } clear{*cs};
    const Services svc = services_of(*cs);
    if (cs->exit.wait_for(svc.auto_wait)) return;
    auto st = weak.lock();
    if (!st) return;
    const auto listed = cut_off_runs(*st);
    const auto done_before = auto_resumed_ids_read(*st);
    std::vector<std::string> eligible;
    for (const auto& r : listed)
      if (r.access != "ask" && !done_before.count(r.id)) eligible.push_back(r.id);
    const std::size_t picks = std::min(eligible.size(), kAutoPicks);
    const std::size_t left = eligible.size() - picks;
    if (picks == 0) {
      if (!listed.empty())
        st->activity_log("info", kSource,
                         std::to_string(listed.size()) + " run(s) cut off by the last quit were left for you.");
      return;
    }
    std::vector<std::string> resumed, failed;
    for (std::size_t i = 0; i < picks && !cs->exit.cancelled(); ++i) resume_one(*st, svc, eligible[i], resumed, failed);
    const auto again = auto_resumed_ids_read(*st);
    std::vector<std::string> kept(again.begin(), again.end());
    kept.insert(kept.end(), resumed.begin(), resumed.end());
    if (kept.size() > kAutoKept) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kAutoKept));
    json::Value arr = json::Value::array();
    for (const auto& k : kept) arr.push_back(k);
    (void)st->settings_set("background_auto_resumed", arr);
    st->activity_log("info", kSource,
                     "Resumed " + std::to_string(resumed.size()) + " run(s) cut off by the last quit; " +
                         std::to_string(failed.size()) + " could not be resumed; " + std::to_string(left) +
                         " left for you.");
  });
}

void on_exit(app::AppState& state, std::chrono::milliseconds limit) {
  auto cs = cut_off_state(state);
  cs->exit.cancel();
  std::unique_lock lk(cs->m);
  cs->idle.wait_for(lk, limit, [&] { return cs->active == 0; });
}

}  // namespace mv::platform::cut_off
