/*
 * Reads projects and agent defaults from the app state, and checks or shortens text and paths
 * handed in by callers. The functions keep no state of their own and need no call order; only the
 * activity log line builds on another one, the character cut. Bad input yields a default, false or
 * nothing, while a failed project query comes back through the Result.
 */
#include "remote/checks.hpp"

#include <filesystem>

#include "app/app_state.hpp"
#include "base/unicode.hpp"

namespace mv::remote {

Result<std::vector<app::Project>> projects_newest_first(app::AppState& state) {
  return state.db.with([&](app::Connection& db) { return app::projects_select(db); });
}

AgentDefaults read_agent_defaults(app::AppState& state) {
  AgentDefaults d;
  auto v = state.settings_get("agent_defaults");
  if (!v || !v->is_object()) return d;
  if (auto a = v->find("access"); a != v->end() && a->is_string()) {
    // Any other string leaves access at ask.
    if (*a == "read_only") d.access = runs::AccessMode::read_only;
    else if (*a == "auto") d.access = runs::AccessMode::auto_;
  }
  if (auto m = v->find("max_steps"); m != v->end() && m->is_number_unsigned()) {
    const auto n = m->get<std::uint64_t>();
    // Clamped before the narrowing cast: 0 becomes 1, 9000 becomes 500.
    d.max_steps = n == 0 ? 1 : n >= 500 ? 500 : static_cast<std::uint32_t>(n);
  } else if (m != v->end() && m->is_number_integer() && m->get<std::int64_t>() >= 0) {
    // A non-negative number may also be held as signed; negatives and fractions keep the default
    // 25.
    const auto n = m->get<std::int64_t>();
    d.max_steps = n == 0 ? 1 : n >= 500 ? 500 : static_cast<std::uint32_t>(n);
  }
  return d;
}

std::string cut_chars(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : unicode::decode(text)) {
    if (kept >= n) break;
    // Dropped characters don't count towards n: "a\nb" cut to 2 gives "ab".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    unicode::append(out, c);
    ++kept;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::error_code ea, eb;
  // "\" is an ordinary character of a Linux file name, not a separator.
  const auto ca = std::filesystem::canonical(std::filesystem::path(a), ea);
  const auto cb = std::filesystem::canonical(std::filesystem::path(b), eb);
  // canonical fails on a path that doesn't exist, so differing spellings of a missing file are
  // unequal.
  if (ea || eb) return false;
  return ca == cb;
}

std::optional<std::string> valid_run_id(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (t.empty() || t.size() > 64) return std::nullopt;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::nullopt;
  return std::string(t);
}

void log_phone_activity(app::AppState& state, std::string_view device_name, std::string_view action) {
  state.activity_log("info", "remote", std::string(action) + " · from phone (" + cut_chars(device_name, 60) + ")");
}

}  // namespace mv::remote
