#include "platform/cut_off.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/database.hpp"
#include "base/json_scan.hpp"
#include "runs/interrupted.hpp"
#include "runs/live_runs.hpp"
#include "runs/records.hpp"

namespace mv::platform::cut_off {

namespace {

constexpr const char* kSource = "background";

// Each interrupted run that was not resumed, with what the list shows and the time of its
// newest event that is not a cut-off mark (a status "interrupted", or the note the start-up
// repair writes; both are stored in the run store's one written form, ?2 and ?3). The subquery
// walks a run's events from the newest and stops at the first that is not a mark, so a long
// history is never read: the lock is held for a few rows per run. The rows come in table order
// and are sorted after (no ORDER BY here: SQLite would copy every row, summary and
// configuration texts included, through a sorter only for the order the list then replaces).
constexpr const char* kCutOffQuery =
    "SELECT r.summary, r.config, "
    "(SELECT e.at FROM agent_events e WHERE e.run_id = r.id AND e.event <> ?2 AND e.event <> ?3 "
    " ORDER BY e.seq DESC LIMIT 1), r.created_at, r.id "
    "FROM agent_runs r WHERE r.state = ?1";

using json::Scanned;

// What the list needs of a stored run, read from its summary and configuration texts in one
// pass each; nothing for a run that is not interrupted, was resumed, or lacks a field.
struct RunFacts {
  std::string id, objective, project_path, started_at, access;
};
std::optional<RunFacts> run_facts(std::string_view summary, std::string_view config) {
  static constexpr json::ScanPath kSummary[] = {
      {-1, ""}, {0, "id"}, {0, "objective"}, {0, "project_path"}, {0, "state"}, {0, "started_at"}, {0, "resumed_into"}};
  static constexpr json::ScanPath kConfig[] = {{-1, ""}, {0, "access"}};
  Scanned s[7];
  Scanned c[2];
  if (!json::scan(summary, kSummary, s) || !json::scan(config, kConfig, c)) return std::nullopt;
  for (int i = 1; i <= 5; ++i)
    if (!s[i].is(Scanned::Kind::string)) return std::nullopt;
  if (s[4].text != runs::kInterrupted || !(s[6].is(Scanned::Kind::absent) || s[6].is(Scanned::Kind::null)))
    return std::nullopt;
  if (!c[1].is(Scanned::Kind::string) || !runs::access_variant_id(c[1].text)) return std::nullopt;
  return RunFacts{std::move(s[1].text), std::move(s[2].text), std::move(s[3].text), std::move(s[5].text),
                  std::move(c[1].text)};
}

std::string_view column_view(SQLite::Statement& q, int i) {
  const SQLite::Column c = q.getColumn(i);
  return {static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes())};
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
    } catch (const std::exception&) { return false; }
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

json::Ordered CutOffRun::to_json() const { return CutOffRun(*this).into_json(); }

json::Ordered CutOffRun::into_json() && {
  // The members go straight into one vector of the right size (the keys are distinct), the
  // texts moved rather than copied: the list's answer holds hundreds of these.
  json::Ordered o = json::Ordered::object();
  auto& members = o.get_ref<json::Ordered::object_t&>();
  members.reserve(5);
  members.emplace_back("id", std::move(id));
  members.emplace_back("objective", std::move(objective));
  members.emplace_back("project_path", std::move(project_path));
  members.emplace_back("access", std::move(access));
  members.emplace_back("cut_off_at", std::move(cut_off_at));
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
  struct Listed {
    CutOffRun run;
    time::Nanos at;
    std::string created_at, row_id;  // the order among runs cut off at the same time
  };
  std::vector<Listed> listed;
  state.db.with([&](app::Connection& db) {
    try {
      SQLite::Statement q(db, kCutOffQuery);
      q.bind(1, runs::kInterrupted);
      q.bind(2, runs::AgentEvent(runs::event::Status{runs::kInterrupted}).serialize());
      q.bind(3, runs::AgentEvent(runs::event::Note{runs::kInterruptedNote}).serialize());
      while (q.executeStep()) {
        auto facts = run_facts(column_view(q, 0), column_view(q, 1));
        if (!facts) continue;  // passed over, as an unreadable run is
        std::string text = q.getColumn(2).isText() ? q.getColumn(2).getString() : facts->started_at;
        auto t = time::parse_rfc3339(text);
        if (!t || *t < limit) continue;
        if (dismissed && !(*t > *dismissed)) continue;
        listed.push_back({CutOffRun{std::move(facts->id), std::move(facts->objective), std::move(facts->project_path),
                                    std::move(facts->access), std::move(text)},
                          *t, std::string(column_view(q, 3)), std::string(column_view(q, 4))});
      }
    } catch (const std::exception&) {
      listed.clear();  // a database failure lists nothing
    }
  });
  // The newest cut-off first; then the newest run, then by id.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.at != b.at) return a.at > b.at;
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.row_id < b.row_id;
  });
  std::vector<CutOffRun> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.run));
  return out;
}

json::Ordered background_cut_off(app::AppState& state) {
  json::Ordered o = json::Ordered::object();
  const bool pending = cut_off_state(state)->auto_resume_pending.load();
  json::Ordered list = json::Ordered::array();
  if (!pending) {
    auto runs = cut_off_runs(state);
    auto& items = list.get_ref<json::Ordered::array_t&>();
    items.reserve(runs.size());
    for (auto& r : runs) items.push_back(std::move(r).into_json());
  }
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
