/*
 * Answers reads about agent runs from two sources: the registry of live runs is asked first, and
 * the database only when the registry does not have the run. A stored run is put together from its
 * summary row, its event rows and its checkpoint rows, with the meter, the stage and the changed
 * files worked out again by replaying events. Lists are sorted by start time after live and stored
 * summaries are joined. The path code at the end is a separate replay that needs only events and a
 * project folder.
 */
#include "runs/sessions.hpp"

#include <algorithm>
#include <filesystem>

#include <SQLiteCpp/Statement.h>

#include "base/unicode.hpp"
#include "runs/internal/meter.hpp"
#include "runs/internal/sessions.hpp"
#include "runs/internal/store.hpp"

namespace mv::runs {

namespace fs = std::filesystem;

namespace {
void sort_newest_first(std::vector<AgentSessionSummary>& list) {
  // Stable, so runs with equal start times keep their incoming order; in list_runs that puts live
  // ones before stored ones.
  std::stable_sort(list.begin(), list.end(), [](const AgentSessionSummary& a, const AgentSessionSummary& b) {
    return a.started_at > b.started_at;
  });
}
}  // namespace

namespace run_store {

namespace {
// An undo note empties the changed files, but a file whose checkpoint the undo had to keep is
// still changed.
void add_checkpointed(app::Connection& db, const std::string& id, AgentSession& s) {
  try {
    SQLite::Statement st(db, "SELECT rel FROM agent_checkpoints WHERE run_id = ?1 ORDER BY rowid");
    st.bind(1, id);
    while (st.executeStep()) {
      const SQLite::Column rel = st.getColumn(0);
      // A row whose path is not text is skipped; a failing query ends the loop but keeps the paths
      // gathered so far.
      if (!rel.isText()) continue;
      std::string r = rel.getString();
      s.checkpointed.push_back(r);
      if (std::find(s.changed_files.begin(), s.changed_files.end(), r) == s.changed_files.end())
        s.changed_files.push_back(std::move(r));
    }
  } catch (const std::exception&) {}
}
}  // namespace

// Gives nothing when the run's row is missing or when its config or summary does not parse, as
// load_run treats both alike.
std::optional<AgentSession> load_session(app::Connection& db, const std::string& id) {
  auto run = load_run(db, id);
  if (!run) return std::nullopt;
  AgentSession s;
  s.summary = std::move(run->second);
  s.events = load_events(db, id);
  s.meter = meter_of_events(s.events, s.summary.state, s.summary.harness);
  s.summary.stage = s.meter.stage;
  s.changed_files = changed_files_of_events(s.events);
  // The highest stored seq plus one, not the number of events loaded: with rows 0, 1 and 2 where
  // row 1 does not read, there are two events but the end is 3.
  s.events_end = events_end(db, id);
  // Must follow the assignment of changed_files above, which would overwrite the paths added here.
  add_checkpointed(db, id, s);
  return s;
}

std::optional<AgentSession> load_session_page(app::Connection& db, const std::string& id, const EventsAsk& ask) {
  auto run = load_run(db, id);
  if (!run) return std::nullopt;
  AgentSession s;
  s.summary = std::move(run->second);
  // Without reckon, the meter, changed files and checkpointed paths stay empty and the stage is
  // the one stored in the summary.
  if (ask.reckon) {
    // The meter and the changed files are the whole run's, reckoned one row at a time.
    meter::MeterState m;
    each_event(db, id, [&](const StoredEvent& e) {
      meter::classify_steps(m, e);
      add_changed_file(s.changed_files, e);
    });
    s.meter = meter::meter_snapshot(m.evidence, s.summary.state, s.summary.harness);
    s.summary.stage = s.meter.stage;
    add_checkpointed(db, id, s);
  }
  // INT64_MAX leaves the range open at the top. The byte limit never blocks the first event: with
  // max_bytes 100 and events of 60 and 50 bytes at seq 4 and 5, the page holds seq 4 and next is
  // 5.
  auto page = load_event_page(db, id, ask.from, INT64_MAX, ask.max_events, ask.max_bytes);
  s.events = std::move(page.events);
  s.events_from = ask.from;
  s.events_next = page.next;
  s.events_end = events_end(db, id);
  return s;
}

std::vector<AgentSessionSummary> run_summaries_select(app::Connection& db, const std::set<std::string>& leave_out) {
  std::vector<AgentSessionSummary> out;
  try {
    SQLite::Statement st(db, "SELECT id, summary FROM agent_runs");
    while (st.executeStep()) {
      // The inner try confines a bad column to its own row; an error from stepping the query
      // reaches the outer one and discards the whole list.
      try {
        const std::string id = app::column_text(st, 0);
        if (leave_out.count(id)) continue;
        if (auto s = AgentSessionSummary::deserialize(app::column_text(st, 1))) out.push_back(std::move(*s));
      } catch (const SQLite::Exception&) {}
    }
  } catch (const std::exception&) { return {}; }
  sort_newest_first(out);
  return out;
}

std::vector<AgentSessionSummary> list_runs(app::AppState& app, const LiveRuns& runs) {
  std::vector<AgentSessionSummary> out = live_summaries(runs);
  std::set<std::string> ids;
  // Stored rows with these ids are left out, so the live summary wins, and a run that ends before
  // the query is still listed once.
  for (const auto& s : out) ids.insert(s.id);
  auto stored = app.db.with([&](app::Connection& db) { return run_summaries_select(db, ids); });
  out.insert(out.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
  sort_newest_first(out);
  return out;
}

Result<RunDetail> find_run(app::AppState& app, const LiveRuns& runs, const std::string& id) {
  if (auto run = runs.find(id)) {
    auto checkpoints = run->with_state([](RunState& st) { return st.checkpoints; });
    return RunDetail{run->config, run_snapshot(*run), std::move(checkpoints)};
  }
  return app.db.with([&](app::Connection& db) -> Result<RunDetail> {
    // load_session reads this row again but drops the configuration, so it is kept from here.
    auto stored = load_run(db, id);
    if (!stored) return fail(ErrorCode::not_found, no_session_text(id));
    auto session = load_session(db, id);
    if (!session) return fail(ErrorCode::not_found, no_session_text(id));
    return RunDetail{std::move(stored->first), std::move(*session), load_checkpoints(db, id)};
  });
}

}  // namespace run_store

std::vector<AgentSessionSummary> live_summaries(const LiveRuns& runs) {
  std::vector<AgentSessionSummary> out;
  for (const auto& run : runs.all()) out.push_back(run_summary(*run));
  sort_newest_first(out);
  return out;
}

// The live run goes first because its latest events may still wait in a store queue and not be
// rows yet.
std::optional<AgentSession> get_session(app::AppState& app, const LiveRuns& runs, const std::string& id) {
  if (auto run = runs.find(id)) return run_snapshot(*run);
  return app.db.with([&](app::Connection& db) { return run_store::load_session(db, id); });
}

std::optional<AgentSession> get_session_page(app::AppState& app, const LiveRuns& runs, const std::string& id,
                                             const EventsAsk& ask) {
  if (auto run = runs.find(id)) return run_page(*run, ask);
  return app.db.with([&](app::Connection& db) { return run_store::load_session_page(db, id, ask); });
}

namespace {

// The project-relative form of one candidate path, or nothing.
std::optional<std::string> changed_path_rel(const std::string& candidate, const fs::path& project,
                                            const fs::path& canonical) {
  fs::path p(candidate);
  fs::path rest;
  if (p.is_absolute()) {
    // Compares whole path components, not characters: with base /home/p, /home/p/src/a.cpp gives
    // src/a.cpp, while /home/p2/a.cpp gives nothing.
    auto strip = [&](const fs::path& base) -> std::optional<fs::path> {
      auto b = base.begin();
      auto i = p.begin();
      for (; b != base.end(); ++b, ++i) {
        if (b->empty()) continue;  // a trailing separator of the base
        if (i == p.end() || *i != *b) return std::nullopt;
      }
      fs::path r;
      for (; i != p.end(); ++i) r /= *i;
      return r;
    };
    // The project path may pass through a symlink while a tool reports the resolved path, so both
    // spellings are tried.
    auto r = strip(project);
    if (!r) r = strip(canonical);
    if (!r) return std::nullopt;
    rest = *r;
  } else {
    rest = p;
  }
  std::string out;
  for (const auto& part : rest) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    // Any ".." is refused, even one that would stay inside the project: ./src/a.cpp becomes
    // src/a.cpp, but src/../a.cpp gives nothing.
    if (s == ".." || part.has_root_directory() || s == "/") return std::nullopt;
    if (!out.empty()) out += '/';
    out += unicode::lossy(s);
  }
  // Empty when the candidate is the project folder itself.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> changed_files(const std::vector<StoredEvent>& events, const std::string& project) {
  std::error_code ec;
  fs::path canonical = fs::canonical(project, ec);
  // A project folder that cannot be resolved, for instance because it is gone, still matches by
  // its plain path.
  if (ec) canonical = project;
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::optional<std::string> candidate;
    if (const auto* call = e.event.as<event::ToolCall>()) {
      if (!meter::is_file_tool(call->name)) continue;
      candidate = meter::file_tool_path(*call);
    } else if (const auto* fc = e.event.as<event::FileChanged>()) {
      candidate = fc->path;
    } else if (const auto* n = e.event.as<event::Note>()) {
      // Clears everything, even files the undo had to leave, unlike run_store::add_changed_file,
      // which keeps those.
      if (run_store::is_undo_note(n->text)) out.clear();
      continue;
    }
    if (!candidate) continue;
    auto rel = changed_path_rel(*candidate, project, canonical);
    if (!rel) continue;
    // Erasing before appending moves a repeated path to the end: changes to a, b, a give b, a. It
    // must come before the move below, which gives up the string.
    std::erase(out, *rel);
    out.push_back(std::move(*rel));
  }
  return out;
}

}  // namespace mv::runs
