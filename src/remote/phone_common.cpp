/*
 * Runs the phone API's handlers on the blocking pool and gives them their shared ways of reading
 * requests, finding runs and preparing text for the phone. on_pool wraps a plain function so that
 * its answer or its exception becomes one response. The request readers return either the value or
 * a ready refusal, which the handler passes on unchanged. Run lookups join the live runs with the
 * saved projects, so a run is handed out only if its project is saved. The text helpers bound and
 * check what goes into logs and keys.
 */
#include "remote/internal/phone_common.hpp"

#include <algorithm>
#include <filesystem>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "remote/internal/phone_text.hpp"
#include "runs/sessions.hpp"

namespace mv::remote {

// ---- running a handler, reading the request, runs and projects --------------------------------

DeviceHandler on_pool(PoolHandler fn) {
  // The wrapper serves many requests, so the task copies `fn` instead of moving it.
  return [fn = std::move(fn)](const ServerState& s, Request req, Device device, Respond respond) {
    // The task may run after the wrapper has returned, so it owns a copy of the state and takes
    // over the request, the device and `respond`.
    auto state = std::make_shared<const ServerState>(s);
    s.host->app().runtime().blocking(
        [fn, state, req = std::move(req), device = std::move(device), respond = std::move(respond)] {
          Response r;
          try {
            r = fn(*state, req, device);
          } catch (const std::exception& e) { r = api_error_response(api_error(500, e.what())); }
          // Outside the try, so a throw from `respond` itself does not lead to a second answer.
          respond(std::move(r));
        });
  };
}

// "/api/agents/a1/events" gives "a1", and another prefix gives "". The segment is cut before
// decoding, so an encoded slash ("%2F") stays part of the id and does not end it.
std::string path_id(const Request& req) {
  constexpr std::string_view kPrefix = "/api/agents/";
  std::string_view rest = req.path;
  if (!rest.starts_with(kPrefix)) return {};
  rest.remove_prefix(kPrefix.size());
  return text::percent_decode(rest.substr(0, rest.find('/')));
}

std::variant<std::map<std::string, std::string>, Response> read_query(const Request& req,
                                                                      std::initializer_list<std::string_view> keys) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view t) {
    // Plus signs are replaced before percent-decoding, so an encoded plus survives: "a+b%2Bc"
    // becomes "a b+c". Bytes that are not valid UTF-8 are replaced afterwards.
    std::string plus(t);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return unicode::lossy(text::percent_decode(plus));
  };
  for (auto part : text::split(req.query, '&')) {
    if (part.empty()) continue;
    const auto eq = part.find('=');
    const std::string key = decode(part.substr(0, eq));
    // Skipped before the duplicate check, so keys nobody asked for may repeat.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    if (out.contains(key)) return query_refusal("duplicate field `" + key + "`");
    // "k" and "k=" both give an empty value, which differs from an absent key: query_u64 refuses
    // the first two and uses its fallback for the last.
    out[key] = eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1));
  }
  return out;
}

std::variant<json::Value, Response> read_object(const Request& req, std::string_view type) {
  auto body = read_json_body(req);
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  if (!std::get<json::Value>(body).is_object()) return json_shape_error("invalid type: expected " + std::string(type));
  return body;
}

Response query_refusal(std::string_view why) {
  return plain_text(400, "Failed to deserialize query string: " + std::string(why));
}

// Accepts decimal digits only, so signs and spaces are refused.
std::variant<std::uint64_t, Response> query_u64(const Request& req, std::string_view name, std::uint64_t fallback) {
  auto q = read_query(req, {name});
  if (auto* r = std::get_if<Response>(&q)) return std::move(*r);
  auto& found = std::get<0>(q);
  auto it = found.find(std::string(name));
  if (it == found.end()) return fallback;
  const std::string& value = it->second;
  if (value.empty()) return query_refusal("cannot parse integer from empty string");
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return query_refusal("invalid digit found in string");
    // Tests before multiplying, as unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10)
      return query_refusal("number too large to fit in target type");
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

runs::LiveRuns& live_runs_of(const ServerState& s) {
  return *s.host->app().states().get_or_manage<runs::LiveRuns>([] { return std::make_shared<runs::LiveRuns>(); });
}

// Compares the text only, without same_path's look at the disk. A folder that matches no project
// gives "", so the path itself is not returned.
std::string ProjectNames::name_of(const std::string& folder) const {
  for (const auto& p : projects)
    if (p.path == folder) return p.name;
  return {};
}

// A failed read gives an empty list, so runs are still shown, only without project names.
ProjectNames read_project_names(const ServerState& s) {
  auto p = projects_newest_first(s.host->app_state());
  return ProjectNames{p.ok() ? std::move(*p) : std::vector<app::Project>{}};
}

json::Ordered summary_for_phone(runs::AgentSessionSummary summary, const ProjectNames& names) {
  // Made first, while `project_path` still holds the folder; further down it is overwritten with
  // the project's name.
  const PhoneCleaner clean = cleaner_for(summary, nullptr);
  summary.objective = clean(summary.objective);
  if (summary.last_action) summary.last_action = clean(*summary.last_action);
  summary.project_path = names.name_of(summary.project_path);
  return summary.to_json();
}

std::variant<runs::AgentSession, ApiError> find_phone_run(const ServerState& s, std::string_view id) {
  auto checked = valid_run_id(id);
  // valid_run_id trims, so the comparison refuses an id such as " a1 " that is valid only after
  // trimming.
  if (!checked || *checked != id) return api_error(400, "That is not a run id.");
  const std::string run_id(id);
  auto session = runs::get_session(s.host->app_state(), live_runs_of(s), run_id);
  if (!session) return api_error(404, runs::no_session_text(run_id));
  // A failed read is a 500, kept apart from the 404 for a project that is not saved.
  auto projects = projects_newest_first(s.host->app_state());
  if (!projects) return api_error(500, projects.error());
  for (const auto& p : *projects)
    if (same_path(p.path, session->summary.project_path)) return std::move(*session);
  return api_error(404, "That project is not saved on the computer.");
}

// ---- the agent defaults and texts ----------------------------------------------------------------

Result<std::vector<app::Project>> projects_newest_first(app::AppState& state) {
  // Nothing is sorted here: the order is the one app::projects_select gives.
  return state.db.with([&](app::Connection& db) { return app::projects_select(db); });
}

// A setting that is absent or of the wrong kind leaves that field at the default of AgentDefaults,
// so one bad entry does not spoil the other.
AgentDefaults read_agent_defaults(app::AppState& state) {
  AgentDefaults d;
  auto v = state.settings_get("agent_defaults");
  if (!v || !v->is_object()) return d;
  if (auto a = v->find("access"); a != v->end() && a->is_string()) {
    if (*a == "read_only") d.access = runs::AccessMode::read_only;
    else if (*a == "auto") d.access = runs::AccessMode::auto_;
  }
  if (auto m = v->find("max_steps"); m != v->end() && m->is_number_unsigned()) {
    const auto n = m->get<std::uint64_t>();
    // Limited to 1 to 500 before the cast to 32 bits, so a huge number becomes 500 and does not
    // wrap; 0 becomes 1.
    d.max_steps = n == 0 ? 1 : n >= 500 ? 500 : static_cast<std::uint32_t>(n);
  } else if (m != v->end() && m->is_number_integer() && m->get<std::int64_t>() >= 0) {
    // The same limits for an integer stored as signed. Negative and fractional values match
    // neither branch and change nothing.
    const auto n = m->get<std::int64_t>();
    d.max_steps = n == 0 ? 1 : n >= 500 ? 500 : static_cast<std::uint32_t>(n);
  }
  return d;
}

// Counts code points, not bytes, so a character is not cut in half. Control characters are dropped
// without counting: "ab\ncd" cut to 3 gives "abc", which also keeps log entries on one line.
std::string cut_chars(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : unicode::decode(text)) {
    if (kept >= n) break;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    unicode::append(out, c);
    ++kept;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  // Equal texts match without touching the disk, so a deleted folder still matches its own path.
  if (a == b) return true;
  std::error_code ea, eb;
  // "\" is an ordinary character of a Linux file name, not a separator.
  const auto ca = std::filesystem::canonical(std::filesystem::path(a), ea);
  // Resolves links and dots, which needs both paths to exist; if either cannot be resolved, they
  // count as different.
  const auto cb = std::filesystem::canonical(std::filesystem::path(b), eb);
  if (ea || eb) return false;
  return ca == cb;
}

// Returns the trimmed text, not the input, so a caller that needs an exact id must compare the
// two, as find_phone_run does.
std::optional<std::string> valid_run_id(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (t.empty() || t.size() > 64) return std::nullopt;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::nullopt;
  return std::string(t);
}

// Only the device name is cut and stripped of control characters; `action` is logged as given, so
// callers must clean what they put in it.
void log_phone_activity(app::AppState& state, std::string_view device_name, std::string_view action) {
  state.activity_log("info", "remote", std::string(action) + " · from phone (" + cut_chars(device_name, 60) + ")");
}

}  // namespace mv::remote
