/*
 * Turns the events of an agent run and its usage rows into a timeline of steps with running
 * totals. agent_flight takes the events from a live run's snapshot or else from the database and
 * hands them to build. There a first pass makes the steps and joins tool results to their calls;
 * next come the positions of changed files and the prefix sums of usage, and a last pass over the
 * steps looks up in these what had been used by then. The steps and their work entries share one
 * index and must grow together.
 */
#include "agent/flight.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "runs/meter.hpp"
#include "runs/store.hpp"

namespace mv::agent::flight {

namespace fs = std::filesystem;

namespace {

std::string trimmed_n(std::string_view text, std::size_t n) { return unicode::truncate(unicode::trim(text), n); }

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Milliseconds from a to b; 0 when negative or when either is missing.
std::uint64_t ms_between(const std::optional<time::Nanos>& a, const std::optional<time::Nanos>& b) {
  if (!a || !b || *b < *a) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*b - *a).count());
}

// A row counts as priced only if it has a cost and its source is not unpriced; a cost on an
// unpriced row is ignored.
bool priced(const usage::UsageRow& r) { return r.cost && r.cost_source != usage::CostSource::unpriced; }

// Tools whose call counts as changing the file it names. The match is exact, so a path given to
// another tool does not count.
const char* const kEditTools[] = {"Edit", "Write", "MultiEdit", "NotebookEdit", "file_change"};

}  // namespace

json::Ordered FlightStep::to_json() const { return json::write_record(*this); }
json::Ordered FlightTotals::to_json() const { return json::write_record(*this); }
json::Ordered FlightRecord::to_json() const { return json::write_record(*this); }

// Trimming first skips leading blank lines: "\n\nHi\r\nthere" gives "Hit" only if cut wrongly, and
// "Hi" as done here, with the carriage return removed.
std::string first_line(std::string_view text, std::size_t n) {
  std::string_view t = unicode::trim(text);
  auto nl = t.find('\n');
  if (nl != std::string_view::npos) {
    t = t.substr(0, nl);
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  }
  return unicode::truncate(unicode::trim(t), n);
}

// The binary search in build needs ascending times. The sort is stable, so rows of the same second
// keep their given order.
std::vector<usage::UsageRow> sort_usage(std::vector<usage::UsageRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return rows;
}

// Expects the events in the order they happened. Tool results and approval decisions add no step
// but complete an earlier one. An event whose time cannot be parsed is kept, and durations or
// offsets measured from or to it are 0.
FlightRecord build(const std::vector<runs::StoredEvent>& events, runs::Harness harness,
                   const std::vector<usage::UsageRow>& usage_rows, const std::string& project) {
  FlightRecord rec;
  const std::size_t n = events.size();
  std::vector<std::optional<time::Nanos>> times(n);
  for (std::size_t i = 0; i < n; ++i)
    if (auto t = time::parse_rfc3339(events[i].at)) times[i] = *t;

  // The event that opened a step and the one that completed it. A call at event 4 answered at
  // event 9 has start 4 and last 9: its time is taken from the start, its so-far figures and stage
  // from the last.
  struct Work {
    std::size_t start = 0;
    std::size_t last = 0;
    std::optional<std::string> call_id;
  };
  std::vector<Work> work;
  std::vector<std::string> stage_at(n);
  runs::meter::MeterState meter;
  bool done_seen = false;
  // No evidence list has this size, so the first event always computes a stage.
  std::size_t memo_size = SIZE_MAX;
  bool memo_done = false;
  std::string memo_stage;
  // Open tool steps by call id, oldest first, so a result finds its call without a scan.
  std::map<std::string, std::vector<std::size_t>> open_calls;
  std::optional<std::size_t> last_approval;

  auto add = [&](std::size_t i, std::string kind, std::string label, std::optional<bool> ok,
                 std::optional<std::string> detail) {
    FlightStep s;
    s.kind = std::move(kind);
    s.label = std::move(label);
    s.ok = ok;
    s.detail = std::move(detail);
    rec.steps.push_back(std::move(s));
    work.push_back({i, i, std::nullopt});
  };

  for (std::size_t i = 0; i < n; ++i) {
    const runs::AgentEvent& ev = events[i].event;
    runs::meter::classify_steps(meter, events[i]);
    if (ev.as<runs::event::Done>()) done_seen = true;
    // The stage is worked out again only when evidence was added or the run became done; in
    // between the remembered one is reused. This relies on nothing else changing the stage.
    if (meter.evidence.size() != memo_size || done_seen != memo_done) {
      memo_stage = runs::meter::stage_of(meter, done_seen ? runs::kDone : runs::kRunning, harness).first;
      memo_size = meter.evidence.size();
      memo_done = done_seen;
    }
    stage_at[i] = memo_stage;

    if (const auto* t = ev.as<runs::event::AssistantText>()) {
      add(i, "text", first_line(t->text, 80), std::nullopt, trimmed_n(t->text, 400));
    } else if (const auto* c = ev.as<runs::event::ToolCall>()) {
      add(i, "tool", trimmed_n(c->name + " " + c->summary, 120), std::nullopt, std::nullopt);
      work.back().call_id = c->call_id;
      open_calls[c->call_id].push_back(rec.steps.size() - 1);
    } else if (const auto* r = ev.as<runs::event::ToolResult>()) {
      auto it = open_calls.find(r->call_id);
      // A result without an open call is dropped and makes no step.
      if (it == open_calls.end() || it->second.empty()) continue;
      // If a call id is used twice, the first result closes the older call; erasing it leaves the
      // next result to the newer one.
      const std::size_t k = it->second.front();
      it->second.erase(it->second.begin());
      FlightStep& s = rec.steps[k];
      s.ok = r->ok;
      work[k].last = i;
      s.duration_ms = ms_between(times[work[k].start], times[i]);
      // Shows the output, or the summary when the output is blank.
      std::string_view body = unicode::trim(r->output).empty() ? std::string_view(r->summary) : r->output;
      s.detail = non_empty(trimmed_n(body, 400));
    } else if (const auto* a = ev.as<runs::event::ApprovalRequest>()) {
      add(i, "approval", "approval: " + a->tool, std::nullopt, non_empty(trimmed_n(a->preview, 400)));
      last_approval = rec.steps.size() - 1;
    } else if (const auto* a = ev.as<runs::event::ApprovalResolved>()) {
      // A decision goes to the latest approval step, as it is matched by position and not by id.
      if (!last_approval) continue;
      FlightStep& s = rec.steps[*last_approval];
      // The decision is put before the preview, as in "denied. " and then the preview, and the
      // whole is cut again because the prefix made it longer.
      s.detail = trimmed_n(std::string(a->allowed ? "allowed" : "denied") + ". " + s.detail.value_or(""), 400);
    } else if (const auto* f = ev.as<runs::event::FileChanged>()) {
      add(i, "file", f->kind + " " + f->path, true, std::nullopt);
    } else if (const auto* nt = ev.as<runs::event::Note>()) {
      add(i, "note", first_line(nt->text, 120), std::nullopt, trimmed_n(nt->text, 400));
    } else if (const auto* cx = ev.as<runs::event::Context>()) {
      add(i, "note",
          "context ≈" + std::to_string(cx->total) + " tokens, " + std::to_string(cx->items.size()) + " items",
          std::nullopt, std::nullopt);
    } else if (const auto* e = ev.as<runs::event::Error>()) {
      add(i, "error", first_line(e->message, 120), false, trimmed_n(e->message, 400));
    } else if (const auto* d = ev.as<runs::event::Done>()) {
      add(i, "done", "done in " + text::count_of(d->steps, "step"), std::nullopt,
          non_empty(trimmed_n(d->summary, 400)));
    }
  }

  // The changed files with the position of their first mention.
  std::vector<std::size_t> file_pos;
  {
    std::map<std::string, bool, std::less<>> seen;
    // A command-line tool's call names its file by its full path and the file event after it by
    // the path in the project: one file.
    std::error_code ec;
    // Fails when the project folder no longer exists; its path as text then serves for the
    // comparison.
    fs::path root = fs::canonical(project, ec);
    if (ec) root = fs::path(project).lexically_normal();
    auto name = [&](const std::string& p, std::size_t i) {
      std::string key = p;
      if (!project.empty() && fs::path(p).is_absolute()) {
        // With root /p, "/p/src/a.c" gets the key "src/a.c", the same as the file event's.
        // "/q/a.c" would become "../q/a.c", so it keeps its full path.
        const fs::path rel = fs::path(p).lexically_normal().lexically_relative(root);
        if (!rel.empty() && *rel.begin() != ".." && rel != ".") key = rel.generic_string();
      }
      // Only the first mention adds a position. As i rises, file_pos stays sorted, which the
      // search in the last pass needs.
      if (seen.emplace(key, true).second) file_pos.push_back(i);
    };
    for (std::size_t i = 0; i < n; ++i) {
      const runs::AgentEvent& ev = events[i].event;
      if (const auto* f = ev.as<runs::event::FileChanged>()) {
        name(f->path, i);
      } else if (const auto* c = ev.as<runs::event::ToolCall>()) {
        if (std::find(std::begin(kEditTools), std::end(kEditTools), c->name) == std::end(kEditTools)) continue;
        if (!c->args.is_object()) continue;
        auto it = c->args.find("file_path");
        if (it == c->args.end()) it = c->args.find("path");
        if (it != c->args.end() && it->is_string()) name(it->get<std::string>(), i);
      }
    }
  }

  const std::vector<usage::UsageRow> rows = sort_usage(usage_rows);
  // Prefix sums: entry k covers the first k rows, so inputs 100 and 50 give 0, 100, 150. A count
  // of rows is then directly the index of its total.
  std::vector<std::uint64_t> in_sum(rows.size() + 1, 0), out_sum(rows.size() + 1, 0), priced_n(rows.size() + 1, 0);
  std::vector<double> cost_sum(rows.size() + 1, 0);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // An input that is negative as a signed number adds 0, as it would wrap the unsigned sum.
    in_sum[k + 1] =
        in_sum[k] + static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(rows[k].input)));
    out_sum[k + 1] = out_sum[k] + rows[k].output;
    priced_n[k + 1] = priced_n[k] + (priced(rows[k]) ? 1 : 0);
    cost_sum[k + 1] = cost_sum[k] + (priced(rows[k]) ? *rows[k].cost : 0.0);
  }
  // No rows cost 0, but rows of which none is priced give no value, since the cost is unknown.
  // Otherwise the priced rows are summed and the others left out.
  auto cost_of = [&](std::size_t count) -> std::optional<double> {
    if (count == 0) return 0.0;
    if (priced_n[count] == 0) return std::nullopt;
    return cost_sum[count];
  };

  for (std::size_t k = 0; k < rec.steps.size(); ++k) {
    FlightStep& s = rec.steps[k];
    const Work& w = work[k];
    s.index = k;
    s.seq = w.last;
    s.at = events[w.start].at;
    s.offset_ms = ms_between(times[0], times[w.start]);
    // Counts first mentions up to and including the step's last event: with positions 2, 5 and 9,
    // a step ending at event 5 has 2 files.
    s.files_so_far =
        static_cast<std::uint32_t>(std::upper_bound(file_pos.begin(), file_pos.end(), w.last) - file_pos.begin());
    std::int64_t secs = 0;
    // Row times are compared in whole seconds, so the step's time is rounded down: a step at 10.9
    // s includes rows of second 10 but not of 11. Without a parsed time secs stays 0.
    if (times[w.last]) secs = std::chrono::floor<std::chrono::seconds>(*times[w.last]).time_since_epoch().count();
    const std::size_t counted = static_cast<std::size_t>(
        std::upper_bound(rows.begin(), rows.end(), secs, [](std::int64_t v, const auto& r) { return v < r.at; }) -
        rows.begin());
    s.input_tokens_so_far = in_sum[counted];
    s.output_tokens_so_far = out_sum[counted];
    s.cost_so_far = cost_of(counted);
    s.stage = stage_at[w.last];
    if (s.kind == "tool") {
      ++rec.totals.tool_calls;
      // An unanswered call has no `ok` value, which does not equal false, so it is not counted as
      // failed.
      if (s.ok == false) ++rec.totals.failed_tools;
      // Only a strictly longer duration replaces the slowest, so the earliest of equals is kept.
      // The field holds a step index.
      if (s.duration_ms && (!rec.slowest || *s.duration_ms > *rec.steps[*rec.slowest].duration_ms)) rec.slowest = k;
    }
    if (!rec.first_failure && (s.ok == false || s.kind == "error")) rec.first_failure = k;
  }
  rec.totals.files = static_cast<std::uint32_t>(file_pos.size());
  rec.totals.input_tokens = in_sum[rows.size()];
  rec.totals.output_tokens = out_sum[rows.size()];
  rec.totals.cost = cost_of(rows.size());
  // True when at least one row has no price, meaning the total cost leaves something out. Without
  // rows it is false.
  rec.totals.cost_partial = priced_n[rows.size()] < rows.size();
  if (n > 0) {
    rec.started_at = events[0].at;
    if (n >= 2) rec.duration_ms = ms_between(times[0], times[n - 1]);
  }
  return rec;
}

Result<FlightRecord> agent_flight(app::AppState& st, runs::LiveRuns& live, const std::string& id) {
  std::vector<runs::StoredEvent> events;
  runs::Harness harness = runs::Harness::wren;
  std::string project;
  if (auto run = live.find(id)) {
    events = runs::run_snapshot(*run).events;
    harness = run->config.harness;
    project = run->root;
  } else {
    // The lambda fills harness, project and events by reference and returns false when the run
    // cannot be loaded, which becomes the not-found error.
    auto found = st.db.with([&](app::Connection& db) -> bool {
      auto r = runs::run_store::load_run(db, id);
      if (!r) return false;
      harness = r->second.harness;
      project = r->first.project_path;
      events = runs::run_store::load_events(db, id);
      return true;
    });
    if (!found) return fail(ErrorCode::not_found, runs::no_session_text(id));
  }
  auto rows = st.db.with([&](app::Connection& db) { return usage::rows_for_ref(db, id); });
  if (!rows) return std::move(rows).take_error();
  FlightRecord rec;
  if (events.empty()) {
    // Without events the cost is left unset, not 0, and build, which would give 0 for an empty row
    // list, is not called.
    rec.totals.cost = std::nullopt;
    return rec;
  }
  return build(events, harness, *rows, project);
}

}  // namespace mv::agent::flight
