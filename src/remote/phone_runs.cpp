// The phone's runs: the list, one run, its event stream, and starting, stopping and resuming.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "agent/continue.hpp"
#include "agent/delete.hpp"
#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "autopilot/entry.hpp"
#include "base/files.hpp"
#include "base/json_append.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "cli/harness.hpp"
#include "remote/internal/phone_api.hpp"
#include "remote/internal/phone_common.hpp"
#include "remote/internal/phone_text.hpp"
#include "remote/internal/sse.hpp"
#include "runs/sessions.hpp"

namespace mv::remote {

namespace {

// Shorthand for the handlers below: a refusal with this status, its text passed through api_error
// like that of every other ApiError.
Response refuse(unsigned status, std::string_view message) { return api_error_response(api_error(status, message)); }

// Builds a reply of one member, such as {"ok":true} or {"id":"..."}.
json::Ordered one_member(const char* name, json::Ordered value) {
  json::Ordered o = json::Ordered::object();
  o[name] = std::move(value);
  return o;
}

// ---- the list and one run ---------------------------------------------------------------------

Response agents_list(const ServerState& s, const Request&, const Device&) {
  // Read once for the whole list, then shared by all the summaries instead of being read again for
  // each run.
  const ProjectNames names = read_project_names(s);
  auto all = runs::run_store::list_runs(s.host->app_state(), live_runs_of(s));
  json::Ordered out = json::Ordered::array();
  for (std::size_t i = 0; i < all.size() && i < 50; ++i) out.push_back(summary_for_phone(std::move(all[i]), names));
  return json_reply(out);
}

// The answer's text written as AgentSession::to_json() would write it (with the phone's summary
// in its place), straight from the cleaned session: a run of 10,000 events is megabytes of JSON,
// and building its tree only to write it and free it cost more than reading the run.
std::string session_text(const runs::AgentSession& session, const json::Ordered& summary) {
  // The member names and their order are written by hand here, so a member added to
  // AgentSession::to_json() must be added here too or the phone will not get it. Plain strings go
  // through json::append_string for quoting; an event's serialize() is already JSON and is
  // appended as it is.
  std::string out;
  // A rough guess that spares most regrowth: 100 events and 4 pieces of evidence reserve 256 * 104
  // + 1024 = 27,648 bytes. A longer text still fits, since the string grows.
  out.reserve(256 * (session.events.size() + session.meter.evidence.size()) + 1024);
  out += "{\"summary\":";
  out += json::write(summary);
  out += ",\"events\":[";
  for (std::size_t i = 0; i < session.events.size(); ++i) {
    const auto& e = session.events[i];
    out += i ? ",{\"at\":" : "{\"at\":";
    json::append_string(out, e.at);
    out += ",\"event\":";
    out += e.event.serialize();
    out += '}';
  }
  auto strings = [&out](const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      json::append_string(out, list[i]);
    }
    out += ']';
  };
  out += "],\"changed_files\":";
  strings(session.changed_files);
  out += ",\"checkpointed\":";
  strings(session.checkpointed);
  const auto& m = session.meter;
  out += ",\"meter\":{\"stage\":";
  json::append_string(out, m.stage);
  out += m.stale ? ",\"stale\":true,\"evidence\":[" : ",\"stale\":false,\"evidence\":[";
  for (std::size_t i = 0; i < m.evidence.size(); ++i) {
    const auto& e = m.evidence[i];
    out += i ? ",{\"kind\":" : "{\"kind\":";
    json::append_string(out, e.kind);
    out += ",\"label\":";
    json::append_string(out, e.label);
    out += e.ok ? ",\"ok\":true,\"at\":" : ",\"ok\":false,\"at\":";
    json::append_string(out, e.at);
    out += ",\"excerpt\":";
    json::append_string(out, e.excerpt);
    out += ",\"seq\":";
    out += std::to_string(e.seq);
    out += e.stale ? ",\"stale\":true}" : ",\"stale\":false}";
  }
  out += "]},\"events_from\":";
  out += std::to_string(session.events_from);
  out += ",\"events_next\":";
  // The seq at which the next page starts, or null when this page is the last.
  out += session.events_next ? std::to_string(*session.events_next) : std::string("null");
  out += ",\"events_end\":";
  out += std::to_string(session.events_end);
  out += '}';
  return out;
}

// One page of the run, as the desktop's agent_get answers it: `from` (a seq) and `limit` (at
// most the page's own) in the query; the phone asks for the rest as it scrolls.
Response agent_get(const ServerState& s, const Request& req, const Device&) {
  const std::string id = path_id(req);
  auto from = query_u64(req, "from", 0);
  if (auto* r = std::get_if<Response>(&from)) return std::move(*r);
  auto limit = query_u64(req, "limit", runs::kPageEvents);
  if (auto* r = std::get_if<Response>(&limit)) return std::move(*r);
  runs::EventsAsk ask;
  // The query gives an unsigned number but seqs are signed, so a larger value is held at INT64_MAX
  // instead of turning negative in the cast.
  ask.from = static_cast<std::int64_t>(std::min<std::uint64_t>(std::get<std::uint64_t>(from), INT64_MAX));
  // The phone can ask for a shorter page but not a longer one: a limit above kPageEvents becomes
  // kPageEvents.
  ask.max_events = std::min<std::uint64_t>(std::get<std::uint64_t>(limit), runs::kPageEvents);
  // Set for the page that starts at 0 only, so the later pages fetched while scrolling do not ask
  // for it again.
  ask.reckon = ask.from == 0;
  const ProjectNames names = read_project_names(s);
  auto& live = live_runs_of(s);
  auto session = runs::get_session_page(s.host->app_state(), live, id, ask);
  if (!session) return refuse(404, runs::no_session_text(id));
  const auto run = live.find(id);
  // Made before the summary is moved away below, because it is built from that summary, and from
  // the live run when there is one.
  const PhoneCleaner clean = cleaner_for(session->summary, run.get());
  // Each text that can name things on the computer is rewritten in place before session_text
  // writes it: events, both file lists, and the labels and excerpts of the evidence. A new text
  // field in the session needs its own step here.
  for (auto& e : session->events) e.event = events_for_phone(std::move(e.event), clean);
  for (auto& f : session->changed_files) f = clean(f);
  for (auto& f : session->checkpointed) f = clean(f);
  for (auto& e : session->meter.evidence) {
    e.label = clean(e.label);
    e.excerpt = clean(e.excerpt);
  }
  const json::Ordered summary = summary_for_phone(std::move(session->summary), names);
  return json_text_reply(session_text(*session, summary));
}

// ---- the event stream -------------------------------------------------------------------------

// One open stream: passes run on the blocking pool, one at a time; the next pass comes after the
// poll period, or sooner when the live run adds an event.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  // `cursor` is the seq of the first event to send, as the phone gave it. The object must be owned
  // by a shared_ptr before begin(), since post() calls shared_from_this().
  EventStream(std::shared_ptr<const ServerState> s, std::string run_id, std::string device_id, std::uint64_t cursor,
              std::shared_ptr<SseWriter> out)
      : s_(std::move(s)),
        run_id_(std::move(run_id)),
        device_id_(std::move(device_id)),
        cursor_(cursor),
        out_(std::move(out)) {}

  // The first pass, at once.
  void begin() { post(); }

  // Asks for a pass, from the live run's waker or from the poll timer. A finished stream ignores
  // it; while a pass is queued or running it only leaves a note in again_; otherwise it takes the
  // one pass slot, cancels the waiting timer and posts.
  void wake() {
    {
      std::lock_guard lk(m_);
      if (done_) return;
      if (scheduled_) {
        // The running pass may already have read the events, so the note makes rest() run another
        // pass; without it the new event would wait for the next poll.
        again_ = true;
        return;
      }
      scheduled_ = true;
      timer_.cancel();
    }
    post();
  }

 private:
  app::Runtime& rt() { return s_->host->app().runtime(); }
  // Callers must already hold the pass slot (scheduled_ true), or two passes could run at once and
  // both touch cursor_. The queued task owns the stream, which keeps it alive until the pass has
  // run.
  void post() {
    rt().blocking([self = shared_from_this()] { self->pass(); });
  }

  // One pass: checks that the stream should go on, reads the events past the cursor from the live
  // run or from the store, cleans and sends them, moves the cursor, then ends, posts the next page
  // or rests.
  void pass() {
    // Checked on each pass, so a device that is unpaired while its stream is open loses it at the
    // next pass, at the latest after one poll period.
    if (out_->closed() || !device_still_paired(*s_->auth, device_id_)) return finish();
    auto& runs = live_runs_of(*s_);
    std::vector<runs::StoredEvent> fresh;
    std::size_t count = 0;
    bool final = false;
    bool more = false;  // a stored run's events past this pass's page
    runs::AgentSessionSummary summary;
    const runs::LiveRunPtr live = runs.find(run_id_);
    if (live) {
      // Registered once, and before the events are read: an event added between the two then calls
      // wake() and sets again_. In the other order it could slip in unseen until the next poll.
      if (!waker_) {
        // A weak pointer, because the stream holds the run in watched_ while the run holds this
        // waker; a strong one would make a circle that keeps both alive.
        std::weak_ptr<EventStream> weak = weak_from_this();
        waker_ = live->add_waker([weak] {
          if (auto self = weak.lock()) self->wake();
        });
        watched_ = live;
      }
      // The run's state changes only with an event: while it has none past those read last,
      // a pass is this look alone, not a copy of the run's summary and meter (megabytes for a
      // long run, and every open stream passes two or three times a second).
      const std::int64_t next = live->with_state(
          [](runs::RunState& st) { return st.first_seq + static_cast<std::int64_t>(st.events.size()); });
      // The seq after the newest event: with first_seq 120 and 30 events in memory it is 150. If
      // the last reading also ended at 150 there is nothing to send. The first pass always reads
      // on, as seen_next_ starts at -1.
      if (next == seen_next_) return rest();
      // The run's events past the cursor, from memory or (once written) from the store.
      auto from = runs::run_events_from(*live, static_cast<std::int64_t>(cursor_));
      // Taken from the reading itself and not from the look above, since the run may have added
      // events between the two.
      seen_next_ = from.next;
      fresh = std::move(from.events);
      // The cursor never moves back: a phone that asked from 40 while the run has reached 25 stays
      // at 40 and is not sent events it did not ask for.
      count = std::max(cursor_, static_cast<std::size_t>(from.next));
      summary = std::move(from.summary);
    } else {
      // A stored run is sent a page at a time, the next pass at once, so no pass holds it whole.
      auto stored = s_->host->app_state().db.with([&](app::Connection& db) {
        auto run = runs::run_store::load_run(db, run_id_);
        if (!run) return std::optional<std::pair<runs::AgentSessionSummary, runs::run_store::EventPage>>();
        auto page = runs::run_store::load_event_page(db, run_id_, static_cast<std::int64_t>(cursor_), INT64_MAX,
                                                     runs::kPageEvents, runs::kPageBytes);
        // On the last page the cursor goes to the end of the stored events, not below where it
        // was. When there is another page, `count` is set from page.next further down.
        if (!page.next) count = std::max<std::size_t>(cursor_, runs::run_store::events_end(db, run_id_));
        return std::make_optional(std::make_pair(std::move(run->second), std::move(page)));
      });
      // The run is neither live nor stored, for example because it was deleted while the stream
      // was open, so nothing more can come.
      if (!stored) return finish();
      summary = std::move(stored->first);
      fresh = std::move(stored->second.events);
      more = stored->second.next.has_value();
      if (more) count = static_cast<std::size_t>(*stored->second.next);
    }
    // A finished run ends the stream only after its last page. With three stored pages, the first
    // two passes have `more` set and post again, and the third finishes.
    final = runs::is_final_state(summary.state) && !more;
    // Built anew on each pass from the summary just read; live.get() is null for a stored run.
    const PhoneCleaner clean = cleaner_for(summary, live.get());
    std::vector<std::string> texts;
    texts.reserve(fresh.size());
    for (auto& e : fresh) {
      const runs::AgentEvent event = events_for_phone(std::move(e.event), clean);
      // One event that cannot be written becomes an empty object, so it does not end the pass and
      // lose the events after it.
      try {
        texts.push_back(event.serialize());
      } catch (...) {
        texts.emplace_back("{}");  // as SseWriter::send writes a value it cannot write
      }
    }
    out_->send_written(texts);
    // Moved even when nothing was sent, and before any next pass is posted, so that pass starts
    // where this one stopped.
    cursor_ = count;
    if (final) return finish();
    // Goes on without rest(), so scheduled_ stays true and a wake() meanwhile only sets again_;
    // the passes still run one at a time.
    if (more) return post();
    rest();
  }

  // The pass is over: again at once when woken meanwhile, else at the next poll.
  void rest() {
    // The check of again_ and the release of the slot happen under one lock. If they were apart, a
    // wake() between them would set again_ after it had been looked at, and be lost until the
    // poll.
    std::lock_guard lk(m_);
    if (done_) return;
    if (again_) {
      // scheduled_ is left true here, since the slot passes straight to the pass being posted.
      again_ = false;
      post();
      return;
    }
    scheduled_ = false;
    // The timer holds the stream, so a stream nobody wakes still lives to its next poll.
    timer_ = rt().after(s_->poll, [self = shared_from_this()] { self->wake(); });
  }

  // Ends the stream for good. done_ is set first, so a wake() that comes before the waker is
  // removed returns at once and neither posts a pass nor starts from a cancelled timer.
  void finish() {
    {
      std::lock_guard lk(m_);
      done_ = true;
      timer_.cancel();
    }
    // Uses the run kept in watched_, not a new lookup: the run may already have left the live runs
    // and would not be found there.
    if (watched_ && waker_) watched_->remove_waker(waker_);
    watched_.reset();
    out_->end();
  }

  std::shared_ptr<const ServerState> s_;
  // Own copies, since the stream outlives the request they came from.
  const std::string run_id_, device_id_;
  // Only the pass (one at a time) touches these: the next event to send, and the live run's
  // event count at its last reading (-1: not read yet).
  std::uint64_t cursor_;
  std::int64_t seen_next_ = -1;
  std::shared_ptr<SseWriter> out_;
  // The live run that holds this stream's waker; null while none is registered.
  runs::LiveRunPtr watched_;
  // The waker's id, needed to remove it; 0 means none has been added yet.
  std::uint64_t waker_ = 0;
  // Guards the four members below, which the waker, the timer and the pass reach from different
  // threads. The members above belong to the pass and need no lock.
  std::mutex m_;
  // True from the moment a pass is posted until rest() gives the slot back; this is what keeps
  // passes from overlapping.
  bool scheduled_ = true;  // the first pass is posted by the start
  // A wake() came while the slot was taken; rest() clears it and posts one more pass, however many
  // wakes there were.
  bool again_ = false;
  bool done_ = false;
  app::Timer timer_;
};

// Answers with an open event stream, starting at the `from` of the query (0 when absent).
Response agent_events(const ServerState& s, const Request& req, const Device& device) {
  const std::string id = path_id(req);
  auto from = query_u64(req, "from", 0);
  if (auto* r = std::get_if<Response>(&from)) return std::move(*r);
  // Looked up before the stream opens, while a plain 404 can still be answered. A live run is
  // found without asking the database.
  const bool known = live_runs_of(s).find(id) || s.host->app_state().db.with([&](app::Connection& db) {
    return runs::run_store::load_run(db, id).has_value();
  });
  if (!known) return refuse(404, runs::no_session_text(id));
  // The stream goes on after this handler has returned, so it gets its own shared copy of the
  // state and not the reference `s`.
  auto state = std::make_shared<const ServerState>(s);
  return sse_response(
      [state, id, device_id = device.id, cursor = std::get<std::uint64_t>(from)](std::shared_ptr<BodyWriter> body) {
        app::Runtime& rt = state->host->app().runtime();
        auto out = SseWriter::start(*state->keepalives, rt, std::move(body), state->keepalive);
        auto stream = std::make_shared<EventStream>(state, id, device_id, cursor, out);
        stream->begin();
      });
}

// ---- starting ---------------------------------------------------------------------------------

// The harnesses whose web switch cannot be honoured for this configuration.
bool web_access_note(const runs::AgentConfig& c) {
  // True means the web switch must be dropped. For claude and codex that depends on the model:
  // with an empty or blank one the switch is kept, with a named one it is dropped. For cursor and
  // antigravity it is dropped whatever the model.
  switch (c.harness) {
    case runs::Harness::claude:
    case runs::Harness::codex: return !unicode::trim(c.model).empty();
    case runs::Harness::cursor:
    case runs::Harness::antigravity: return true;
    default: return false;
  }
}

// The body of a start request once checked; the values here are what a missing optional member
// means.
struct StartReq {
  std::string project_id, model, objective;
  runs::Harness harness = runs::Harness::wren;
  bool own_branch = false, web = false;
};

// Gives the checked request or the reply that refuses it. The three strings must be present,
// though they may be empty; their content is judged by agents_start.
std::variant<StartReq, Response> read_start(const Request& req) {
  auto body = read_object(req, "struct StartReq");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Value& v = std::get<json::Value>(body);
  StartReq out;
  for (auto [key, field] :
       {std::pair{"project_id", &out.project_id}, {"model", &out.model}, {"objective", &out.objective}}) {
    auto it = v.find(key);
    if (it == v.end()) return json_shape_error(std::string("missing field `") + key + "`");
    if (!it->is_string()) return json_shape_error(std::string("invalid type: `") + key + "` must be a string");
    *field = it->get<std::string>();
  }
  // Missing and null both keep wren; a value that is no string or no known harness is refused
  // rather than falling back to wren.
  if (auto it = v.find("harness"); it != v.end() && !it->is_null()) {
    auto h = it->is_string() ? runs::harness_variant_id(it->get<std::string>()) : std::nullopt;
    if (!h) return json_shape_error("unknown variant for `harness`");
    out.harness = *h;
  }
  for (auto [key, field] : {std::pair{"own_branch", &out.own_branch}, {"web", &out.web}}) {
    auto it = v.find(key);
    // Missing means false, but null is refused here, unlike for `harness`.
    if (it == v.end()) continue;
    if (!it->is_boolean()) return json_shape_error(std::string("invalid type: `") + key + "` must be a boolean");
    *field = it->get<bool>();
  }
  return out;
}

// Starts a run from the phone. The phone chooses project, harness, model, branch and web; access
// and the step limit come from the computer's saved defaults, so the request cannot raise them.
Response agents_start(const ServerState& s, const Request& req, const Device& device) {
  auto read = read_start(req);
  if (auto* r = std::get_if<Response>(&read)) return std::move(*r);
  StartReq q = std::get<StartReq>(std::move(read));
  const std::string objective(unicode::trim(q.objective));
  // Counted after trimming and with unicode::count, not in bytes, so text in a non-Latin script is
  // not refused early.
  if (objective.empty() || unicode::count(objective) > 4000)
    return refuse(400, "Describe what the agent should do (up to 4000 characters).");
  std::string model(unicode::trim(q.model));
  bool auto_free = false;
  app::AppState& st = s.host->app_state();
  // Only wren gets a model chosen for it. Another harness may start with an empty model, and then
  // just the harness is named in the log.
  if (model.empty() && q.harness == runs::Harness::wren) {
    autopilot::AgentModelChoice choice;
    autopilot::choose_for_agent(st, choice);
    model = choice.model;
    auto_free = choice.auto_free;
  }
  // Also catches a choice that came back empty. The limit of 200 is in bytes: 120 letters of two
  // bytes each make 240 and are refused.
  if (model.size() > 200 || (model.empty() && q.harness == runs::Harness::wren))
    return refuse(400, "Choose a model first.");
  auto projects = projects_newest_first(st);
  if (!projects) return refuse(500, projects.error());
  // Points into `projects`, which must stay unchanged until the log entry below has used the name.
  const app::Project* project = nullptr;
  for (const auto& p : *projects)
    if (p.id == q.project_id) {
      project = &p;
      break;
    }
  if (!project) return refuse(404, "That project is not saved on the computer.");
  const AgentDefaults defaults = read_agent_defaults(st);
  runs::AccessMode access = defaults.access;
  // Only wren keeps `ask`; for the others it is lowered to read_only, never raised to auto. The
  // next step puts cursor and antigravity at read_only even when the default is auto.
  if (q.harness != runs::Harness::wren && access == runs::AccessMode::ask) access = runs::AccessMode::read_only;
  if (q.harness == runs::Harness::cursor || q.harness == runs::Harness::antigravity)
    access = runs::AccessMode::read_only;
  runs::AgentConfig c;
  c.project_path = project->path;
  c.model = model;
  c.objective = objective;
  c.access = access;
  c.max_steps = defaults.max_steps;
  c.harness = q.harness;
  c.own_branch = q.own_branch;
  c.auto_free = auto_free;
  // Must come after harness and model are set, because web_access_note reads both from `c`.
  c.web = q.web && !web_access_note(c);
  // Kept for the log entry, since `c` is moved into start_run.
  const bool web = c.web;
  auto started = s.host->start_run(std::move(c));
  if (!started) return refuse(400, started.error());
  const std::string harness_name = cli::display_name(q.harness);
  std::string entry = "[" + device.name + "] started an agent on " + cut_chars(project->name, 80) + " with " +
                      (model.empty() ? harness_name : cut_chars(model, 120));
  // With a model named, the harness is added after it, as in "[Phone] started an agent on Shop
  // with m1 via ..."; without one its name already stands in the model's place.
  if (q.harness != runs::Harness::wren && !model.empty()) entry += " via " + harness_name;
  if (q.own_branch) entry += " on its own branch";
  if (web) entry += " with web access";
  st.activity_log("info", "remote", entry);
  return json_reply(one_member("id", *started));
}

// ---- stop and resume --------------------------------------------------------------------------

Response agent_stop(const ServerState& s, const Request& req, const Device& device) {
  const std::string id = path_id(req);
  auto run = live_runs_of(s).find(id);
  // A run that has finished but is still among the live ones counts as gone: there is nothing left
  // to stop.
  if (!run || run->finished.load()) return refuse(404, runs::no_session_text(id));
  runs::stop_live_run(*run);
  s.host->app_state().activity_log("info", "remote", "[" + device.name + "] stopped an agent");
  return json_reply(one_member("ok", true));
}

int access_rank(runs::AccessMode m);

// The stricter of two modes: of auto (2) and read_only (0) it gives read_only.
runs::AccessMode lower_access(runs::AccessMode a, runs::AccessMode b) {
  return access_rank(a) <= access_rank(b) ? a : b;
}

// Resumes a stored run under today's limits. resume_prompt gives the configuration to go on with,
// or the reason it cannot; the project must still be saved on the computer.
Response agent_resume(const ServerState& s, const Request& req, const Device& device) {
  const std::string id = path_id(req);
  app::AppState& st = s.host->app_state();
  auto found = runs::run_store::find_run(st, live_runs_of(s), id);
  if (!found) return refuse(404, found.error());
  auto prompt = agent::resume_prompt(found->config, found->session.summary, found->session.events);
  if (!prompt) return refuse(400, prompt.error());
  auto projects = projects_newest_first(st);
  if (!projects) return refuse(500, projects.error());
  const AgentDefaults defaults = read_agent_defaults(st);
  const runs::AgentConfig& old = *prompt;
  if (old.harness != runs::Harness::wren)
    return refuse(400, "The phone can only resume runs of the built-in harness. Resume this one on the computer.");
  const std::string_view model = unicode::trim(old.model);
  if (model.empty() || model.size() > 200) return refuse(400, "Choose a model first.");
  bool saved = false;
  for (const auto& p : *projects) saved = saved || same_path(p.path, old.project_path);
  if (!saved) return refuse(404, "That project is not saved on the computer.");
  // Filled member by member instead of copied, so access and max_steps are clearly set anew. A
  // member added to AgentConfig keeps its default on a resume until it is copied here.
  runs::AgentConfig c;
  c.project_path = old.project_path;
  c.model = old.model;
  c.harness = old.harness;
  c.own_branch = old.own_branch;
  c.auto_free = old.auto_free;
  c.web = old.web;
  c.access_before_switch = old.access_before_switch;
  c.objective = old.objective;
  // The run gets no more than it had and no more than the defaults allow now: recorded auto with
  // default ask gives ask, recorded read_only with default auto stays read_only.
  c.access = lower_access(defaults.access, found->config.access);
  c.max_steps = defaults.max_steps;
  std::string name;
  for (const auto& p : *projects)
    if (p.path == old.project_path) {
      name = p.name;
      break;
    }
  auto resumed = s.host->resume_run(id, std::move(c));
  if (!resumed) return refuse(400, resumed.error());
  st.activity_log("info", "remote", "[" + device.name + "] resumed an agent on " + cut_chars(name, 80));
  return json_reply(one_member("id", *resumed));
}

// ---- the newest screenshot --------------------------------------------------------------------

constexpr std::uint64_t kScreenshotCap = 12'582'912;
const char* const kOutsidePreviews = "Refusing to read a screenshot outside the previews folder.";

// The number of a screenshot's name ("<signed 64-bit number>.png"), or nothing.
std::optional<std::int64_t> screenshot_number(std::string_view name) {
  if (!name.ends_with(".png")) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - 4);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    // One sign is accepted and then removed, so "-5.png" gives -5, while "-.png" has no digits
    // left and is no screenshot.
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Wider than the result, so the value can pass INT64_MAX without overflow before it is checked
  // after each digit.
  __int128 n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // One past INT64_MAX is let through here because it is the size of INT64_MIN, which is valid
    // with a minus sign. Without the sign, the range check below refuses it.
    if (n > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (negative) n = -n;
  if (n > INT64_MAX || n < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

// Closes the descriptor on every way out of screenshot_work. A copy would close the same
// descriptor twice, so keep it a local that is not copied.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes; nothing when there is no screenshot; or the refusal. The folders and the file are
// opened without following links, and the file is read through the descriptor that was checked.
std::variant<std::string, std::monostate, ApiError> screenshot_work(const std::filesystem::path& data_dir,
                                                                    const std::string& id) {
  const std::string folder = agent::screenshots_dir(data_dir, id).filename().string();
  // The id must be exactly one folder name: if the path built from it ends in anything else, it is
  // refused before a folder is opened.
  if (id.empty() || folder != id) return api_error(400, "That is not a run id.");
  Fd previews{::open((data_dir / "previews").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (previews.fd < 0) return std::monostate{};
  // Opened relative to the held descriptor, so replacing the previews folder after the step above
  // does not change where this looks.
  Fd run{::openat(previews.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (run.fd < 0)
    return errno == ELOOP || errno == ENOTDIR
               ? std::variant<std::string, std::monostate, ApiError>(api_error(400, kOutsidePreviews))
               : std::monostate{};
  std::optional<std::pair<std::int64_t, std::string>> newest;
  {
    // closedir closes the descriptor its listing was given, and run.fd is still needed to open the
    // file, so the listing works on a duplicate.
    const int listing = ::dup(run.fd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
      // When fdopendir fails it has not taken the descriptor over, so it is closed here.
      if (listing >= 0) ::close(listing);
      return std::monostate{};
    }
    while (dirent* e = ::readdir(dir)) {
      auto n = screenshot_number(e->d_name);
      // Newest means the highest number, not the file time or the order of the names: 10.png wins
      // over 9.png. Names that are not numbers, "." and ".." among them, are passed over.
      if (n && (!newest || *n > newest->first)) newest.emplace(*n, e->d_name);
    }
    ::closedir(dir);
  }
  if (!newest) return std::monostate{};
  // O_NONBLOCK keeps the open from hanging if the name belongs to a pipe; the S_ISREG check below
  // then turns it away.
  Fd file{::openat(run.fd, newest->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    if (errno == ELOOP) return api_error(400, kOutsidePreviews);
    return api_error(400, "Could not read the screenshot: " + os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return api_error(400, "That screenshot is too large to send.");
  if (!S_ISREG(st.st_mode)) return api_error(400, kOutsidePreviews);
  // The read has its own cap of 12 MiB (12 * 1024 * 1024) and reports through `longer` when the
  // file holds more, so a file that is still growing is covered too.
  auto read = files::read_regular_fd(file.fd, kScreenshotCap);
  if (!read) return api_error(400, "Could not read the screenshot: " + read.error());
  if (read->longer) return api_error(400, "That screenshot is too large to send.");
  return std::move(read->bytes);
}

Response agent_screenshot(const ServerState& s, const Request& req, const Device&) {
  const std::string id = path_id(req);
  auto source = find_phone_run(s, id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  auto got = screenshot_work(s.host->app_state().data_dir, id);
  if (auto* e = std::get_if<ApiError>(&got)) return api_error_response(*e);
  if (std::holds_alternative<std::monostate>(got)) return refuse(404, "No screenshot yet.");
  Response r;
  r.set("content-type", "image/png");
  // The same request gives a newer picture later, so an old one must not be served from a cache.
  r.set("cache-control", "no-store");
  r.body = std::get<std::string>(std::move(got));
  return r;
}

// ---- follow-up --------------------------------------------------------------------------------

int access_rank(runs::AccessMode m) {
  // From least to most access. Any mode not named here ranks highest, so a new one would count as
  // the most powerful until it gets its own place.
  return m == runs::AccessMode::read_only ? 0 : m == runs::AccessMode::ask ? 1 : 2;
}

// Asks a run for further changes. Access, harness and model may be left out or null, which means
// keeping what the run has; they are passed on as empty optionals.
Response agent_follow_up(const ServerState& s, const Request& req, const Device& device) {
  auto body = read_object(req, "struct FollowReq");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Value& v = std::get<json::Value>(body);
  auto ins = v.find("instruction");
  if (ins == v.end()) return json_shape_error("missing field `instruction`");
  if (!ins->is_string()) return json_shape_error("invalid type: `instruction` must be a string");
  std::optional<runs::AccessMode> access;
  if (auto a = v.find("access"); a != v.end() && !a->is_null()) {
    access = a->is_string() ? runs::access_variant_id(a->get<std::string>()) : std::nullopt;
    if (!access) return json_shape_error("unknown variant for `access`, expected one of `read_only`, `ask`, `auto`");
  }
  std::optional<runs::Harness> harness;
  if (auto h = v.find("harness"); h != v.end() && !h->is_null()) {
    harness = h->is_string() ? runs::harness_variant_id(h->get<std::string>()) : std::nullopt;
    if (!harness) return json_shape_error("unknown variant for `harness`");
  }
  std::optional<std::string> model;
  if (auto m = v.find("model"); m != v.end() && !m->is_null()) {
    if (!m->is_string()) return json_shape_error("invalid type: `model` must be a string");
    model = m->get<std::string>();
  }
  const std::string instruction(unicode::trim(ins->get<std::string>()));
  if (instruction.empty() || unicode::count(instruction) > 20'000)
    return refuse(400, "Write what you want changed (up to 20000 characters).");
  if (model && model->size() > 200) return refuse(400, "That model name is too long.");
  const std::string id = path_id(req);
  auto source = find_phone_run(s, id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  app::AppState& st = s.host->app_state();
  const runs::AccessMode ceiling = read_agent_defaults(st).access;
  // An explicit wish above the ceiling is refused, so the phone learns of it; access merely
  // inherited from the run is lowered without an error further down.
  if (access && access_rank(*access) > access_rank(ceiling))
    return refuse(
        400, "The phone cannot give an agent more access than Settings > Agent defaults allows. Choose that or less.");
  auto found = runs::run_store::find_run(st, live_runs_of(s), id);
  if (!found) return refuse(404, found.error());
  // The harness that will do the work, which may differ from the run's own; the access rules below
  // depend on this one.
  const runs::Harness effective = harness.value_or(found->config.harness);
  std::optional<runs::AccessMode> hand;
  if (effective == runs::Harness::cursor || effective == runs::Harness::antigravity) {
    // These two get read_only whatever the phone asked for, the same rule as in agents_start.
    hand = runs::AccessMode::read_only;
  } else {
    // With nothing asked, a run at auto under a ceiling of ask gives ask for wren, while for codex
    // the next step lowers that to read_only.
    runs::AccessMode base = access.value_or(lower_access(found->config.access, ceiling));
    if (base == runs::AccessMode::ask && effective != runs::Harness::wren) base = runs::AccessMode::read_only;
    // `hand` stays empty when nothing was asked and nothing had to be lowered, so follow_up is
    // told of an access mode only when there is one to set.
    if (access || base != found->config.access) hand = base;
  }
  auto started = s.host->follow_up(id, instruction, hand, harness, model);
  if (!started) return refuse(400, started.error());
  log_phone_activity(st, device.name, "asked an agent for changes");
  return json_reply(one_member("id", *started));
}

// ---- deleting ---------------------------------------------------------------------------------

Response agent_delete(const ServerState& s, const Request& req, const Device& device) {
  // Deletes one run, and its working copy only when the query says remove_copy=true. A missing
  // member means false; spellings such as "1" or "True" are refused, not guessed at.
  auto q = read_query(req, {"remove_copy"});
  if (auto* r = std::get_if<Response>(&q)) return std::move(*r);
  bool remove_copy = false;
  if (auto it = std::get<0>(q).find("remove_copy"); it != std::get<0>(q).end()) {
    if (it->second != "true" && it->second != "false")
      return query_refusal("provided string was not `true` or `false`");
    remove_copy = it->second == "true";
  }
  const std::string id = path_id(req);
  auto source = find_phone_run(s, id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  app::AppState& st = s.host->app_state();
  auto done = agent::delete_run(live_runs_of(s), st, id, remove_copy, agent::stop_copy_previews(s.host->app()));
  if (!done.ok()) return refuse(400, done.error());
  log_phone_activity(st, device.name, "deleted an agent run");
  return json_reply(one_member("ok", true));
}

// Deletes many runs in one request. A run that cannot be deleted goes into `skipped` with its
// reason and the rest go on, so the reply is a success even if none was deleted.
Response agents_clear_finished(const ServerState& s, const Request& req, const Device& device) {
  auto body = read_object(req, "struct ClearReq");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Value& v = std::get<json::Value>(body);
  auto ids = v.find("ids");
  if (ids == v.end()) return json_shape_error("missing field `ids`");
  if (!ids->is_array()) return json_shape_error("invalid type: `ids` must be a sequence");
  // All the ids are checked before the first deletion, so a malformed list deletes nothing.
  for (const auto& i : *ids)
    if (!i.is_string()) return json_shape_error("invalid type: `ids` must hold strings");
  if (ids->size() > 200) return refuse(400, "That is too many runs at once.");
  app::AppState& st = s.host->app_state();
  std::set<std::string> met;
  std::uint32_t deleted = 0;
  json::Ordered skipped = json::Ordered::array();
  auto skip = [&](const std::string& id, const std::string& reason) {
    json::Ordered o = json::Ordered::object();
    o["id"] = id;
    o["reason"] = api_error(400, reason).message;
    skipped.push_back(std::move(o));
  };
  for (const auto& i : *ids) {
    const std::string id = i.get<std::string>();
    // A repeated id is passed over silently: for [a, a, b] with a finished and b working, the
    // reply has deleted 1 and only b in `skipped`. Otherwise the second a would be reported as not
    // available.
    if (!met.insert(id).second) continue;
    auto source = find_phone_run(s, id);
    if (std::holds_alternative<ApiError>(source)) {
      skip(id, "Not available from the phone.");
      continue;
    }
    // Finished is judged by the state just read, not by what the phone last showed, since the run
    // may have been resumed in between.
    if (!runs::is_final_state(std::get<runs::AgentSession>(source).summary.state)) {
      skip(id, "This run is still working.");
      continue;
    }
    // The literal false means that clearing never asks for working copies to be removed; that
    // takes a single delete with remove_copy.
    auto done = agent::delete_run(live_runs_of(s), st, id, false, agent::stop_copy_previews(s.host->app()));
    if (done.ok()) ++deleted;
    else skip(id, done.error());
  }
  log_phone_activity(st, device.name,
                     "cleared " + std::to_string(deleted) + " finished run" + (deleted == 1 ? "" : "s"));
  json::Ordered out = json::Ordered::object();
  out["deleted"] = deleted;
  out["skipped"] = std::move(skipped);
  return json_reply(out);
}

}  // namespace

// The handlers above are private to this file; these objects are how the rest of the program
// reaches them. A const at namespace level is visible elsewhere only if declared extern first, so
// a new one needs that declaration in a header included here.
const DeviceHandler api_agent_screenshot = on_pool(agent_screenshot);
const DeviceHandler api_agent_follow_up = on_pool(agent_follow_up);
const DeviceHandler api_agent_delete = on_pool(agent_delete);
const DeviceHandler api_agents_clear_finished = on_pool(agents_clear_finished);

const DeviceHandler api_agents_list = on_pool(agents_list);
const DeviceHandler api_agent_get = on_pool(agent_get);
const DeviceHandler api_agent_events = on_pool(agent_events);
const DeviceHandler api_agents_start = on_pool(agents_start);
const DeviceHandler api_agent_stop = on_pool(agent_stop);
const DeviceHandler api_agent_resume = on_pool(agent_resume);

}  // namespace mv::remote
