/*
 * Turns a phone's HTTP request into an answer: `router` builds a handler pair, where `check_head`
 * judges a request by its head and `handle` takes it through the peer guard, the body limit,
 * pairing, the route table with the device check, and last the front end. Route handlers reach the
 * program through the `RemoteHost` in the shared `ServerState`, which `AppHost` implements over
 * the live application. Work that may block is handed to the run time's blocking pool, so answers
 * leave through a `Respond` callback, possibly on another thread. The reply builders and
 * `shorten_paths` serve these handlers too.
 */
#include "remote/router.hpp"

#include <re2/re2.h>

#include "agent/continue.hpp"
#include "agent/start.hpp"
#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "providers/secrets.hpp"
#include "remote/internal/phone_api.hpp"
#include "remote/internal/phone_common.hpp"

namespace mv::remote {

// ---- the host ---------------------------------------------------------------------------------

namespace {
// Forwards the phone's run requests to the agent module. It holds shared ownership of both the
// handle and the state, so the references it hands out stay valid for as long as the host does.
class AppHost final : public RemoteHost {
 public:
  explicit AppHost(app::AppHandlePtr app) : app_(std::move(app)), state_(app_->state<app::AppState>()) {}
  app::AppState& app_state() override { return *state_; }
  app::AppHandle& app() override { return *app_; }
  Result<std::string> start_run(runs::AgentConfig config) override {
    // The run's events are dropped here; the caller gets only the id or the refusal.
    return agent::start_run(app_, std::move(config), [](const runs::AgentEvent&) {});
  }
  Result<std::string> resume_run(const std::string& id, runs::AgentConfig config) override {
    return agent::resume_run(app_, std::string(id), std::move(config));
  }
  Result<std::string> follow_up(const std::string& id, std::string instruction, std::optional<runs::AccessMode> access,
                                std::optional<runs::Harness> harness, std::optional<std::string> model) override {
    // The step limit comes from the defaults as they stand at this call, not from the run being
    // continued; access, harness and model are passed on as the phone gave them.
    const auto defaults = read_agent_defaults(*state_);
    return agent::follow_up_run(app_, std::string(id), instruction, access, harness, std::move(model),
                                defaults.max_steps);
  }
  GitPrograms git_programs() override { return {"git", "gh"}; }

 private:
  // Must stay declared before `state_`: members are initialised in this order, and `state_` is
  // fetched through `app_`.
  app::AppHandlePtr app_;
  std::shared_ptr<app::AppState> state_;
};
}  // namespace

std::shared_ptr<RemoteHost> make_host(app::AppHandlePtr app) { return std::make_shared<AppHost>(std::move(app)); }

std::shared_ptr<DefaultsCache> make_defaults_cache() { return std::make_shared<DefaultsCache>(); }

// A hit needs a stored value and a settings generation equal to the one stored with it, so a
// changed generation makes the entry stale without anyone clearing it. When the settings have no
// generation to give, the answer is a miss.
std::optional<AgentDefaults> DefaultsCache::fresh(const app::SettingsCache& settings) const {
  const auto now = settings.generation();
  std::lock_guard lk(m_);
  if (value_ && now && *now == generation_) return value_;
  return std::nullopt;
}

void DefaultsCache::put(AgentDefaults d, std::optional<std::uint64_t> generation) {
  std::lock_guard lk(m_);
  // Without a generation the value could never be checked for staleness, so the cache is emptied
  // instead, the older value included.
  if (!generation) {
    value_.reset();
    return;
  }
  value_ = d;
  generation_ = *generation;
}

// ---- errors -----------------------------------------------------------------------------------

std::string shorten_paths(std::string_view text) {
  // A delimiter (Unicode white space written out, since RE2's \s is ASCII only; a quote, "(" or
  // "="), then two or more "/component"s; the last component is kept.
  static const RE2 kPath(
      "(^|[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
      "\\x{3000}'\"(=])((?:/[\\p{L}\\p{N}\\p{M}_.@~+\\-]+)+/([\\p{L}\\p{N}\\p{M}_.@~+\\-]+))");
  // The null device names no file of the user's, and a diff of an added file reads "--- /dev/null":
  // it stays whole.
  std::string out;
  out.reserve(text.size());
  re2::StringPiece groups[4];
  const re2::StringPiece all(text.data(), text.size());
  std::size_t pos = 0;
  while (pos < text.size() && kPath.Match(all, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    const auto view = [](const re2::StringPiece& g) { return std::string_view(g.data(), g.size()); };
    const std::size_t at = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, at - pos));
    // The delimiter is part of the match, so it has to be written back or the quote or blank
    // before the path would vanish.
    out.append(view(groups[1]));
    if (view(groups[2]) == "/dev/null") {
      out.append(view(groups[2]));
    } else {
      out.append("…/");
      out.append(view(groups[3]));
    }
    pos = at + groups[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

ApiError api_error(unsigned status, std::string_view message) {
  return ApiError{status, shorten_paths(redact::error_text(message))};
}

Response json_reply(const json::Value& v, unsigned status) { return json_text_reply(json::write(v), status); }
Response json_reply(const json::Ordered& v, unsigned status) { return json_text_reply(json::write(v), status); }

Response json_text_reply(std::string text, unsigned status) {
  Response r;
  r.status = status;
  r.set("content-type", "application/json");
  r.body = std::move(text);
  return r;
}

Response api_error_response(const ApiError& e) {
  json::Ordered o = json::Ordered::object();
  o["error"] = e.message;
  return json_reply(o, e.status);
}

Response plain_text(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

// Checks run from cheap to costly: type, size, then parsing. A missing content type counts as an
// empty one and gets the 415. Callers receive either the parsed value or a finished reply to send
// as it is.
std::variant<json::Value, Response> read_json_body(const Request& req) {
  const auto type = req.header("content-type");
  std::string_view t = type ? *type : std::string_view();
  // Parameters are cut off before comparing, so `application/json; charset=utf-8` is accepted as
  // `application/json`.
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  t = text::trim_blanks(t);
  const bool json_type =
      text::iequals(t, "application/json") || (text::istarts_with(t, "application/") && text::iends_with(t, "+json"));
  if (!json_type) return plain_text(415, "Expected request with `Content-Type: application/json`");
  if (req.body.size() > kBodyLimit) return plain_text(413, "Failed to buffer the request body: length limit exceeded");
  auto v = json::parse_sorted(req.body);
  if (!v) return plain_text(400, "Failed to parse the request body as JSON: " + v.error());
  return std::move(*v);
}

Response json_shape_error(std::string_view what) {
  return plain_text(422, "Failed to deserialize the JSON body into the target type: " + std::string(what));
}

// ---- routes -----------------------------------------------------------------------------------

namespace {

const std::string kNotSignedIn = "Not signed in. Pair this device again from the computer.";

Response unauthorized() {
  Response r = api_error_response(api_error(401, kNotSignedIn));
  r.set("www-authenticate", "Bearer");
  return r;
}

// Compares one segment per turn, each with its leading slash; the search starts at 1 to step over
// that slash. For `/agents/{id}/stop` and `/agents/42/stop` the pairs are `/agents` with
// `/agents`, `/{id}` with `/42`, and `/stop` with `/stop`.
bool pattern_matches(std::string_view pattern, std::string_view path) {
  while (true) {
    const auto ps = pattern.find('/', 1);
    const auto xs = path.find('/', 1);
    const std::string_view pp = pattern.substr(0, ps);
    const std::string_view xp = path.substr(0, xs);
    if (pp == "/{id}") {
      // An id needs at least one character after the slash, so `/agents/` does not match
      // `/agents/{id}`.
      if (xp.size() < 2) return false;
    } else if (pp != xp) {
      return false;
    }
    // Once either side has no further segment, it is a match only if the other has ended too;
    // `/agents/42` therefore fails against `/agents/{id}/stop`.
    if (ps == std::string_view::npos || xs == std::string_view::npos) return ps == xs;
    pattern = pattern.substr(ps);
    path = path.substr(xs);
  }
}

// Answers at once from the cache when it is fresh, else reads the defaults on the pool. The pool
// job captures the host and cache pointers, not `s`, which is only a reference borrowed from the
// caller.
void api_me(const ServerState& s, Request, Device device, Respond respond) {
  auto answer = [device = std::move(device), respond = std::move(respond)](const AgentDefaults& d) {
    json::Value v = json::Value::object();
    v["agent_access"] = runs::access_id(d.access);
    v["id"] = device.id;
    v["name"] = device.name;
    v["version"] = MV_VERSION;
    respond(json_reply(v));
  };
  if (auto d = s.defaults->fresh(s.host->app_state().settings_cache)) return answer(*d);
  s.host->app().runtime().blocking([host = s.host, cache = s.defaults, answer = std::move(answer)] {
    // The generation is taken before the defaults are read. If a setting changes in between, the
    // value is stored under the old generation and the next lookup misses; the other order could
    // file old defaults under the new generation.
    const auto generation = host->app_state().settings_cache.generation();
    const AgentDefaults d = read_agent_defaults(host->app_state());
    cache->put(d, generation);
    answer(d);
  });
}

// Takes the shared pointer, unlike the table's handlers, because its pool jobs keep the state
// alive through it. The body's shape is checked before `judge_pairing` is asked, so a malformed
// request is answered without a judgement.
void api_pair(const std::shared_ptr<const ServerState>& s, Request req, Respond respond) {
  auto body = read_json_body(req);
  if (auto* r = std::get_if<Response>(&body)) return respond(std::move(*r));
  const json::Value& v = std::get<json::Value>(body);
  if (!v.is_object()) return respond(json_shape_error("invalid type: expected an object"));
  auto secret = v.find("secret");
  if (secret == v.end()) return respond(json_shape_error("missing field `secret`"));
  if (!secret->is_string()) return respond(json_shape_error("invalid type: `secret` must be a string"));
  std::string name;
  // The name is optional: a missing or null one goes on as an empty string, while any other
  // non-string is a 422.
  if (auto n = v.find("name"); n != v.end() && !n->is_null()) {
    if (!n->is_string()) return respond(json_shape_error("invalid type: `name` must be a string"));
    name = n->get<std::string>();
  }
  auto judged = judge_pairing(*s->auth, req.peer, secret->get<std::string>(), name);
  app::AppHandle& app = s->host->app();
  if (auto* no = std::get_if<PairRefusal>(&judged)) {
    Response r = api_error_response(api_error(no->status, no->message));
    if (no->status == 429) r.set("retry-after", "60");
    if (no->log_flood) {
      app.runtime().blocking([s] {
        s->host->app_state().activity_log("warn", "remote", "Too many pairing attempts from one address; refused.");
      });
    }
    return respond(std::move(r));
  }
  // The keyring and the database are blocking work.
  app.runtime().blocking([s, grant = std::get<PairGrant>(std::move(judged)), respond = std::move(respond)]() mutable {
    app::AppState& st = s->host->app_state();
    // The keyring is written first, so a failure here returns before any device has been added.
    // Only the token's digest is stored; the token itself goes out in the reply below.
    auto saved = providers::secrets::set(st, token_key(grant.device.id), token_digest(grant.token));
    if (!saved) {
      // Without a keyring nothing was paired: the phone may try the same code once one runs.
      if (saved.code() == ErrorCode::unavailable) restore_pairing(*s->auth, grant);
      return respond(api_error_response(api_error(500, saved.error())));
    }
    const Device device = grant.device;
    add_device(*s->auth, device, token_digest(grant.token));
    save_devices(s->auth, st, true);
    st.activity_log("info", "remote", "[" + device.name + "] paired");
    json::Value out = json::Value::object();
    out["device"] = json::Value{
        {"id", device.id}, {"name", device.name}, {"paired_at", device.paired_at}, {"last_seen", device.last_seen}};
    out["token"] = grant.token;
    respond(json_reply(out));
  });
}

// `api` adds `no-store`, which keeps API answers out of caches; front end files do without it.
void add_security_headers(Response& r, bool api) {
  r.set("strict-transport-security", "max-age=31536000");
  r.set("x-content-type-options", "nosniff");
  r.set("referrer-policy", "no-referrer");
  r.set("x-frame-options", "DENY");
  if (api) r.set("cache-control", "no-store");
}

}  // namespace

// A path may have several rows that differ in method, as `/agents` has for GET and POST. Pairing
// has no row, since `router` handles it before the table.
std::vector<Route> api_routes() {
  return {
      {"GET", "/me", api_me},
      {"GET", "/approvals", api_approvals},
      {"POST", "/approvals/resolve", api_approvals_resolve},
      {"GET", "/usage", api_usage},
      {"GET", "/projects", api_projects},
      {"GET", "/models", api_models},
      {"POST", "/chat", api_chat},
      {"POST", "/chat/cancel", api_chat_cancel},
      {"GET", "/agents", api_agents_list},
      {"POST", "/agents", api_agents_start},
      {"GET", "/agents/{id}", api_agent_get},
      {"DELETE", "/agents/{id}", api_agent_delete},
      {"POST", "/agents/clear-finished", api_agents_clear_finished},
      {"POST", "/agents/{id}/follow-up", api_agent_follow_up},
      {"GET", "/agents/{id}/thread", api_agent_thread},
      {"POST", "/agents/{id}/thread/remove", api_agent_thread_remove},
      {"GET", "/agents/{id}/review", api_agent_review},
      {"POST", "/agents/{id}/review/undo", api_agent_review_undo},
      {"GET", "/agents/{id}/screenshot", api_agent_screenshot},
      {"GET", "/harnesses", api_harnesses},
      {"GET", "/ship/info", api_ship_info},
      {"GET", "/ship/diff", api_ship_diff},
      {"GET", "/ship/is-repo", api_ship_is_repo},
      {"GET", "/ship/records", api_ship_records},
      {"POST", "/ship/draft", api_ship_draft},
      {"POST", "/ship/plan", api_ship_plan},
      {"POST", "/ship/execute", api_ship_execute},
      {"POST", "/agents/{id}/stop", api_agent_stop},
      {"POST", "/agents/{id}/resume", api_agent_resume},
      {"GET", "/agents/{id}/events", api_agent_events},
  };
}

Handler router(std::shared_ptr<const ServerState> state) { return router(std::move(state), api_routes()); }

Handler router(std::shared_ptr<const ServerState> state, std::vector<Route> table) {
  // Shared, so copies of the handler refer to one table instead of each copying it.
  auto routes = std::make_shared<const std::vector<Route>>(std::move(table));
  Handler h;
  h.check_head = [state](const Request& head) -> std::optional<Response> {
    if (!state->peer_allowed(head.peer)) return Response::empty(403);
    // Refuses on the announced length alone. A request that announces none passes here and is
    // measured in `handle` by its actual body.
    if (head.content_length && *head.content_length > kBodyLimit) {
      Response r = plain_text(413, "Failed to buffer the request body: length limit exceeded");
      add_security_headers(r, head.path.starts_with("/api"));
      return r;
    }
    return std::nullopt;
  };
  h.handle = [state, routes](Request req, Respond respond) {
    if (!state->peer_allowed(req.peer)) return respond(Response::empty(403));
    const bool api = req.path.starts_with("/api");
    // From here on answers go through `out`, which adds the headers even when a handler responds
    // later from the pool. The 403 above is sent bare.
    Respond out = [respond = std::move(respond), api](Response r) {
      add_security_headers(r, api);
      respond(std::move(r));
    };
    if (req.body.size() > kBodyLimit)
      return out(plain_text(413, "Failed to buffer the request body: length limit exceeded"));
    // Comes before the table because a phone that is pairing has no token yet for the device
    // check.
    if (req.path == "/api/pair") {
      if (req.method != "POST") return out(Response::empty(405));
      return api_pair(state, std::move(req), std::move(out));
    }
    if (req.path.starts_with("/api/")) {
      // Dropping four characters keeps the slash: `/api/agents/42` becomes `/agents/42`. This is a
      // view into `req.path`, so it must not be used once `req` has been moved.
      const std::string_view sub = std::string_view(req.path).substr(4);
      // A fixed path ("/agents/clear-finished") is never read as an id of a pattern beside it.
      bool fixed = false;
      for (const auto& r : *routes) fixed = fixed || r.pattern == sub;
      bool path_known = false;
      for (const auto& r : *routes) {
        // GET `/agents/clear-finished` equals a fixed row, so `/agents/{id}` is skipped; that row
        // wants POST, and the request ends as a 405 rather than a lookup of an agent with that
        // name.
        if (fixed ? r.pattern != sub : !pattern_matches(r.pattern, sub)) continue;
        path_known = true;
        if (r.method != req.method) continue;
        // Reached once path and method both fit, so a wrong method gives 405 whether or not a
        // token was sent.
        auto device = check_device(*state->auth, req.header("authorization"));
        if (!device) return out(unauthorized());
        app::AppHandle& app = state->host->app();
        if (save_due(*state->auth)) {
          // The job holds `state`, which keeps the host alive and with it the `app` reference. The
          // request does not wait for the save.
          app.runtime().blocking([state, &app] { save_devices(state->auth, state->host->app_state(), false, &app); });
        }
        return r.handler(*state, std::move(req), std::move(*device), std::move(out));
      }
      if (path_known) return out(Response::empty(405));
    }
    // An `/api/` path that no row knows also arrives here and is answered by the front end, still
    // with the API headers.
    if (state->web_files->has_folder()) {
      // A folder file is read on the pool.
      state->host->app().runtime().blocking(
          [state, req = std::move(req), out = std::move(out)] { out(serve_web_ui(req, *state->web_files)); });
      return;
    }
    out(serve_web_ui(req, *state->web_files));
  };
  return h;
}

}  // namespace mv::remote
