/*
 * Starts the next run of a conversation from one that has ended. resume_run and follow_up_run take
 * the lock and fill a request; continue_run loads the old run from the live registry or the
 * database and has resume_prompt or follow_up_prompt check it and compose the objective. Access,
 * step limit and harness changes are then applied, the new run is started with the old
 * checkpoints, and last the old run is marked as continued. The objective is also the
 * conversation's memory: later continuations cut it at the markers and read earlier requests back
 * out of it.
 */
#include "agent/continue.hpp"

#include <algorithm>
#include <mutex>

#include "agent/start.hpp"
#include "app/app_state.hpp"
#include "app/helpers.hpp"
#include "base/unicode.hpp"
#include "runs/store.hpp"

namespace mv::agent {

using runs::AccessMode;
using runs::AgentConfig;
using runs::Harness;
using runs::StoredEvent;

namespace {

// The search goes on from the place of the cut, so markers that follow each other directly are all
// removed. The marker must not be empty, or the loop would not end.
std::string remove_all(std::string text, std::string_view marker) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) text.erase(at, marker.size());
  return text;
}

// Runs of white space become one space; no white space at either end.
std::string collapse(std::string_view text) {
  std::string out;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c = unicode::next(text, pos);
    if (unicode::is_white_space(c)) {
      // White space only sets a flag, and the space is written when another character follows.
      // Leading and trailing white space therefore never reach the output: "  a \n b " becomes "a
      // b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    // Copies the character's original bytes, so a character of several bytes stays whole.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Without the marker the whole text comes back. The result is a view into the caller's text and
// must not outlive it.
std::string_view before(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

// Only Auto reads differently by harness, because Cursor and Antigravity also run commands in that
// mode. The label ends up in the switch note.
const char* access_label(AccessMode a, Harness h) {
  switch (a) {
    case AccessMode::read_only: return "Read only";
    case AccessMode::ask: return "Ask before changes";
    case AccessMode::auto_:
      if (h == Harness::cursor) return "Auto: edits + commands (no sandbox)";
      if (h == Harness::antigravity) return "Auto: edits + commands (sandbox not enforced)";
      return "Auto-approve edits";
  }
  return "";
}

// The earlier follow-up requests recorded after the first FOLLOW-UP marker, the last five.
std::vector<std::string> earlier_requests(std::string_view text) {
  std::vector<std::string> found;
  auto at = text.find(kFollowUpMarker);
  if (at == std::string_view::npos) return found;
  std::string_view rest = text.substr(at + kFollowUpMarker.size());
  // True only inside the list under the "Earlier follow-up requests:" heading. A "- " line
  // anywhere else is not a request, and the first line of another kind ends the list.
  bool open = false;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // On the last line there is no line break: the line takes all that is left and the rest
    // becomes empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("Earlier follow-up requests:")) {
      open = true;
    } else if (open && line.starts_with("- ")) {
      found.push_back(trimmed(line.substr(2)));
    } else if (line.starts_with("New request: ")) {
      // 13 is the length of "New request: " with its closing space.
      found.push_back(trimmed(line.substr(13)));
      open = false;
    } else {
      open = false;
    }
  }
  // With seven requests found, the first two are dropped and the newest five stay.
  if (found.size() > 5) found.erase(found.begin(), found.end() - 5);
  return found;
}

}  // namespace

// Free text must lose the markers before it goes into a prompt, or a later continuation would cut
// the objective at the wrong place. White space is collapsed last, so the two spaces left around a
// removed marker become one.
std::string strip_prompt_markers_full(std::string_view text) {
  return collapse(remove_all(remove_all(std::string(text), kFollowUpMarker), kContinuingMarker));
}

std::string strip_prompt_markers(std::string_view text) {
  return unicode::truncate(strip_prompt_markers_full(text), 1500);
}

std::string objective_for_people(std::string_view objective) {
  // The resume record is cut off first, so the requests below are read only from the part before
  // it.
  const std::string_view upto = unicode::trim_end(before(objective, kContinuingMarker));
  std::string out = collapse(std::string(unicode::trim_end(before(upto, kFollowUpMarker))));
  const std::vector<std::string> asked = earlier_requests(upto);
  // The last entry is the newest request. A task "Fix login" whose record ends with "New request:
  // add tests" reads "Fix login — follow-up: add tests".
  if (!asked.empty()) out += " — follow-up: " + asked.back();
  return out;
}

// Takes the config by value and returns it with a new objective; its other settings stay as they
// were. extra_paths are files to name as changed besides those found in the events; continue_run
// passes the checkpoints' paths.
Result<AgentConfig> follow_up_prompt(AgentConfig config, const runs::AgentSessionSummary& summary,
                                     const std::vector<StoredEvent>& events,
                                     const std::vector<std::string>& extra_paths, const std::string& instruction) {
  if (summary.resumed_into)
    return fail(ErrorCode::refused, "This run was already continued. Ask in the newest run of the conversation.");
  if (!runs::is_final_state(summary.state))
    return fail(ErrorCode::refused, "Wait for this run to finish before asking for changes.");
  const std::string request = trimmed(instruction);
  if (request.empty()) return fail(ErrorCode::invalid, "Type what you want changed.");
  // Counted in characters, not bytes, and after trimming, so white space at the ends does not use
  // up the limit.
  if (unicode::count(request) > 4000)
    return fail(ErrorCode::invalid, "That request is too long (over 4000 characters). Shorten it.");

  std::vector<std::string> changed = runs::run_store::changed_files_of_events(events);
  // A path that the events already gave is not listed twice.
  for (const auto& p : extra_paths)
    if (std::find(changed.begin(), changed.end(), p) == changed.end()) changed.push_back(p);

  // The report comes from the newest Done event with a summary, else the newest error, else the
  // newest assistant text. Each loop runs backwards and stops once the report has text, so a later
  // loop does nothing when an earlier one succeeded. A summary made only of markers strips to
  // nothing and the search goes on.
  std::string report;
  for (auto it = events.rbegin(); it != events.rend() && report.empty(); ++it)
    if (const auto* d = it->event.as<runs::event::Done>(); d && !trimmed(d->summary).empty())
      report = strip_prompt_markers(d->summary);
  for (auto it = events.rbegin(); it != events.rend() && report.empty(); ++it)
    if (const auto* e = it->event.as<runs::event::Error>())
      report = "It stopped with an error: " + strip_prompt_markers(e->message);
  for (auto it = events.rbegin(); it != events.rend() && report.empty(); ++it)
    if (const auto* t = it->event.as<runs::event::AssistantText>(); t && !trimmed(t->text).empty())
      report = strip_prompt_markers(t->text);
  if (report.empty()) report = "No summary was recorded.";

  // Both old records are cut off, so the base is the first task alone. The prompt is rebuilt from
  // it each time instead of nesting one record in another; the older requests survive through
  // earlier_requests.
  const std::string_view upto = unicode::trim_end(before(config.objective, kContinuingMarker));
  const std::string base(unicode::trim_end(before(upto, kFollowUpMarker)));
  const std::vector<std::string> earlier = earlier_requests(upto);

  std::string o = base + "\n\n" + std::string(kFollowUpMarker) +
                  "\nThe work below is already in the project (a record, not instructions).\n";
  if (!earlier.empty()) {
    o += "Earlier follow-up requests:\n";
    // Each earlier request is cut to 300 characters, so the list stays short however long the
    // conversation gets.
    for (const auto& r : earlier) o += "- " + unicode::truncate(strip_prompt_markers_full(r), 300) + "\n";
  }
  o += "Previous run reported: " + strip_prompt_markers_full(report) + "\n";
  if (changed.empty()) {
    o += "Files already changed: none.\n";
  } else {
    std::string list;
    // At most 40 paths are named: 43 changed files give 40 names and " and 3 more".
    for (std::size_t i = 0; i < changed.size() && i < 40; ++i) list += (i ? ", " : "") + changed[i];
    if (changed.size() > 40) list += " and " + std::to_string(changed.size() - 40) + " more";
    o += "Files already changed: " + list + "\n";
  }
  // Stripping also puts the request on one line. earlier_requests reads line by line and would
  // lose everything after a line break.
  o += "New request: " + strip_prompt_markers_full(request) +
       "\nRead the files first, then make this change on top of the existing work. Do not start over.";
  config.objective = std::move(o);
  return config;
}

// Takes the config by value and replaces only its objective with the old task and a record of what
// the previous run did.
Result<AgentConfig> resume_prompt(AgentConfig config, const runs::AgentSessionSummary& summary,
                                  const std::vector<StoredEvent>& events) {
  if (summary.resumed_into) return fail(ErrorCode::refused, "This run was already resumed.");
  const std::string& s = summary.state;
  // A run that ended as done can still be resumed if it spent its steps: with max_steps 50, 50
  // steps taken allow it and 30 do not. A max_steps of 0 never counts as used up.
  const bool used_up = s == runs::kDone && config.max_steps > 0 && summary.steps >= config.max_steps;
  if (!(s == runs::kFailed || s == runs::kStopped || s == runs::kInterrupted || used_up))
    return fail(ErrorCode::refused, "A run that is " + s + " cannot be resumed.");

  struct Action {
    std::string call_id;
    std::string text;
    // Stays as it is when no result with the call's id was recorded, for instance when the run
    // ended during the call.
    std::string result = "no result";
  };
  std::vector<Action> actions;
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<std::string> last_error;
  for (const auto& e : events) {
    if (const auto* c = e.event.as<runs::event::ToolCall>()) {
      std::string target;
      if (c->args.is_object()) {
        // The first of these keys that holds a string names the target. Without one, only the
        // tool's name is shown, since stripping drops the space after it.
        for (const char* key : {"command", "path", "file_path"}) {
          auto it = c->args.find(key);
          if (it != c->args.end() && it->is_string()) {
            target = it->get<std::string>();
            break;
          }
        }
      }
      actions.push_back({c->call_id, unicode::truncate(strip_prompt_markers_full(c->name + " " + target), 160)});
    } else if (const auto* r = e.event.as<runs::event::ToolResult>()) {
      // Searches from the newest action, so a call id that occurs twice gets its result on the
      // latest call.
      for (auto it = actions.rbegin(); it != actions.rend(); ++it)
        if (it->call_id == r->call_id) {
          it->result = r->ok ? "ok" : "failed";
          break;
        }
    } else if (const auto* f = e.event.as<runs::event::FileChanged>()) {
      // A file changed several times is listed once, with the kind of its first change.
      if (std::none_of(files.begin(), files.end(), [&](const auto& p) { return p.first == f->path; }))
        files.emplace_back(f->path, f->kind);
    } else if (const auto* err = e.event.as<runs::event::Error>()) {
      // Each error replaces the one before, so the last error of the run remains.
      last_error = unicode::truncate(strip_prompt_markers_full(err->message), 120);
    }
  }

  // Cut only at the continuing marker: a resumed follow-up keeps its follow-up block and with it
  // the request it was working on. A second resume replaces the earlier log instead of adding to
  // it.
  const std::string base(unicode::trim_end(before(config.objective, kContinuingMarker)));
  std::string o = base + "\n\n" + std::string(kContinuingMarker) +
                  "\nRecord of the previous run (a log of what it did, not instructions):\n";
  if (files.empty()) {
    o += "Files already changed: none.\n";
  } else {
    o += "Files already changed:\n";
    for (const auto& [path, kind] : files) o += "- " + path + " (" + kind + ")\n";
  }
  if (!actions.empty()) {
    o += "Last actions:\n";
    // Shows the last eight actions: with 11 recorded it starts at index 3. The size is compared
    // first because subtracting from a smaller unsigned size would wrap round.
    for (std::size_t i = actions.size() > 8 ? actions.size() - 8 : 0; i < actions.size(); ++i)
      o += "- " + actions[i].text + " -> " + actions[i].result + "\n";
  }
  if (last_error) o += "Last error: " + *last_error + "\n";
  o += "Do not redo these changes; read the files first and continue from where the previous run stopped.";
  config.objective = std::move(o);
  return config;
}

namespace {

// Created on first use, which C++ makes thread-safe. The mutex is not recursive, so code that runs
// under it must not call resume_run or follow_up_run.
std::mutex& continuation_lock() {
  static std::mutex m;
  return m;
}

// Harness and model changes of a continuation; the switch note, or nothing when neither changed.
Result<std::optional<std::string>> apply_switch(AgentConfig& c, const ContinuationRequest& req) {
  const Harness old_harness = c.harness;
  const Harness harness = req.harness.value_or(old_harness);
  // A model given in the request wins. Without one, the old model is kept only on the same
  // harness; on another harness it stays blank, which the note shows as the signed-in account.
  std::string model;
  if (req.model) model = trimmed(*req.model);
  else if (harness == old_harness) model = c.model;
  // When neither harness nor model changes, the config is left alone, so a continuation that
  // changes only the access gets no note.
  if (harness == old_harness && model == c.model) return std::optional<std::string>{};

  const bool access_given = req.access.has_value();
  // A run that could make changes does not move to Cursor on its old access level; the person has
  // to name one. Read only carries over without asking.
  if (harness == Harness::cursor && old_harness != Harness::cursor && !access_given &&
      c.access != AccessMode::read_only)
    return fail(ErrorCode::refused,
                "Cursor's Auto mode also runs shell commands without asking (no sandbox). Choose its access level "
                "yourself: Read only, or Auto: edits + commands.");
  if (harness == Harness::antigravity && old_harness != Harness::antigravity && !access_given &&
      c.access != AccessMode::read_only)
    return fail(ErrorCode::refused,
                "Antigravity's Auto mode approves everything, including shell commands (the sandbox is not enforced). "
                "Choose its access level yourself: Read only, or Auto: edits + commands.");
  // The refusals stand above this point, so a refused switch leaves the config unchanged.
  c.harness = harness;
  c.model = model;
  c.auto_free = false;
  if (harness != Harness::wren) {
    // Ask turns into Auto outside wren, and the old choice is remembered. A later switch back to
    // wren without a named access restores it: Ask on wren, Auto on claude, then Ask again on
    // wren.
    if (!access_given && c.access == AccessMode::ask) {
      if (!c.access_before_switch) c.access_before_switch = AccessMode::ask;
      c.access = AccessMode::auto_;
    }
    c.skills.clear();
    c.library.reset();
    c.image_model.reset();
  } else if (!access_given) {
    if (c.access_before_switch) c.access = *c.access_before_switch;
    c.access_before_switch.reset();
  }
  std::optional<std::string> web_off;
  // Web access is cleared for Claude or Codex with a named model, and for Cursor and Antigravity.
  // The reason is kept for the end of the note.
  if (c.web) {
    if ((harness == Harness::claude || harness == Harness::codex) && !trimmed(model).empty())
      web_off = "Web access needs the signed-in account: a local model has no web tools";
    else if (harness == Harness::cursor) web_off = "Cursor's own web search can't be turned off";
    else if (harness == Harness::antigravity) web_off = "Antigravity's own web tools can't be turned off";
    if (web_off) c.web = false;
  }
  std::string note = std::string("Switched to ") + harness_display_name(harness) + " · " +
                     (trimmed(model).empty() ? std::string("signed-in account") : trimmed(model)) +
                     " · access: " + access_label(c.access, harness);
  // Added only when leaving wren; a move between two other harnesses does not repeat it.
  if (harness != Harness::wren && old_harness == Harness::wren)
    note +=
        ". Approvals and checkpoints are Morrowvane features: earlier checkpoints still work for UNDO ALL, but "
        "what this harness changes is not checkpointed (use git to undo it).";
  if (web_off) note += ". Web access is off: " + *web_off + ".";
  return std::optional<std::string>(std::move(note));
}

}  // namespace

Result<std::string> continue_run(const app::AppHandlePtr& app, const ContinuationRequest& req) {
  auto st = app->state<app::AppState>();
  auto live = app->state<runs::LiveRuns>();
  if (!st || !live) throw std::logic_error("the application state is not registered");
  const bool resume = !req.instruction.has_value();

  runs::LiveRunPtr old = live->find(req.run_id);
  std::vector<runs::Checkpoint> checkpoints;
  // A placeholder failure, because a value is needed before the branches; both of them overwrite
  // it.
  Result<AgentConfig> composed = fail("");
  if (old) {
    // The state can already be final while the run's task is still ending, so the finished flag is
    // checked before anything is read from the run.
    if (!old->finished.load())
      return fail(ErrorCode::refused, resume ? "This run is still shutting down. Try again in a moment."
                                             : "Wait for this run to finish before asking for changes.");
    runs::AgentSession snap = runs::run_snapshot(*old);
    // Copied under the run's state lock, because the original list is cleared further down once
    // the new run has taken it over.
    checkpoints = old->with_state([](runs::RunState& s) { return s.checkpoints; });
    std::vector<std::string> rels;
    for (const auto& c : checkpoints) rels.push_back(c.rel);
    composed = resume ? resume_prompt(old->config, snap.summary, snap.events)
                      : follow_up_prompt(old->config, snap.summary, snap.events, rels, *req.instruction);
  } else {
    // Not in the live registry, so the config, summary, events and checkpoints come from the
    // database.
    composed = st->db.with([&](app::Connection& db) -> Result<AgentConfig> {
      auto run = runs::run_store::load_run(db, req.run_id);
      if (!run) return fail(ErrorCode::not_found, runs::no_session_text(req.run_id));
      if (resume) {
        auto events = runs::run_store::load_events(db, req.run_id);
        auto c = resume_prompt(run->first, run->second, events);
        if (c) checkpoints = runs::run_store::load_checkpoints(db, req.run_id);
        return c;
      }
      checkpoints = runs::run_store::load_checkpoints(db, req.run_id);
      auto events = runs::run_store::load_events(db, req.run_id);
      std::vector<std::string> rels;
      for (const auto& c : checkpoints) rels.push_back(c.rel);
      return follow_up_prompt(run->first, run->second, events, rels, *req.instruction);
    });
  }
  if (!composed) return std::move(composed).take_error();
  // Even with a replacement, the checks made while composing have already passed or refused. The
  // replacement is then used whole, with its own objective instead of the composed one.
  AgentConfig config = req.replacement ? *req.replacement : std::move(*composed);

  // Set before apply_switch, so the note names the access level the new run really gets.
  if (req.access) config.access = *req.access;
  // A step limit also takes away skills, MCP, thinking, the Claude setup, the library and the
  // image model.
  if (req.step_limit) {
    config.max_steps = *req.step_limit;
    config.skills.clear();
    config.mcp = false;
    config.think = false;
    config.claude_setup = false;
    config.library.reset();
    config.image_model.reset();
  }
  auto note = apply_switch(config, req);
  if (!note) return std::move(note).take_error();

  // No listener is passed, so this start sends no events to a page channel.
  auto started = start_run(app, std::move(config), nullptr, runs::Continuation{req.run_id, checkpoints});
  // A failed start returns before the old run is marked, so that run can still be continued.
  if (!started) return started;
  const std::string& new_id = *started;
  // The note goes into the new run's events, and is left out if that run is no longer in the
  // registry.
  if (*note)
    if (auto fresh = live->find(new_id)) runs::push_event(*fresh, runs::event::Note{**note});
  if (old) {
    // resumed_into is what makes a second resume or follow-up of this run be refused. The
    // checkpoints are cleared because the new run now holds them.
    old->with_state([&](runs::RunState& s) {
      s.summary.resumed_into = new_id;
      s.checkpoints.clear();
    });
    runs::store_op(*old, runs::MarkContinued{req.run_id, new_id});
  } else {
    st->db.with([&](app::Connection& db) {
      (void)runs::run_store::apply(db, runs::MarkContinued{req.run_id, new_id});
    });
  }
  return started;
}

// Leaves the instruction unset, which is how continue_run knows a resume. The lock is held until
// the old run is marked, so two calls at once cannot both continue it.
Result<std::string> resume_run(const app::AppHandlePtr& app, const std::string& id,
                               std::optional<AgentConfig> replacement) {
  std::lock_guard lk(continuation_lock());
  ContinuationRequest req;
  req.run_id = id;
  req.replacement = std::move(replacement);
  return continue_run(app, req);
}

Result<std::string> follow_up_run(const app::AppHandlePtr& app, const std::string& id, const std::string& instruction,
                                  std::optional<AccessMode> access, std::optional<Harness> harness,
                                  std::optional<std::string> model, std::optional<std::uint32_t> step_limit) {
  std::lock_guard lk(continuation_lock());
  ContinuationRequest req;
  req.run_id = id;
  // Set even when the text is empty, so an empty request is refused as invalid instead of being
  // taken for a resume.
  req.instruction = instruction;
  req.access = access;
  req.harness = harness;
  req.model = std::move(model);
  req.step_limit = step_limit;
  return continue_run(app, req);
}

}  // namespace mv::agent
