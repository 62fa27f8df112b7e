/*
 * Turns the stored JSON settings into typed rules that the picking code can use without further
 * checks. Reading is lenient throughout: a value of the wrong type or out of range is ignored and
 * leaves the default, so one bad member does not discard the rest. task_modes builds the whole
 * object from the two stored values, and rules and entry then answer for a given mode or task. An
 * absent mode configuration stays distinguishable from one that is present, which callers can test
 * through the optional.
 */
#include "autopilot/settings.hpp"

#include <cmath>

#include "base/unicode.hpp"

namespace mv::autopilot {

// Surrounding space is dropped but case counts, so "Local" is read as manual, like any other
// unknown text.
AutopilotMode parse_mode(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (t == "local") return AutopilotMode::local;
  if (t == "economy") return AutopilotMode::economy;
  if (t == "best") return AutopilotMode::best;
  if (t == "free") return AutopilotMode::free;
  return AutopilotMode::manual;
}

std::string_view mode_name(AutopilotMode mode) {
  switch (mode) {
    case AutopilotMode::local: return "local";
    case AutopilotMode::economy: return "economy";
    case AutopilotMode::best: return "best";
    case AutopilotMode::free: return "free";
    case AutopilotMode::manual: break;
  }
  return "manual";
}

// The text is matched exactly, so the caller has to trim it first.
std::optional<AutopilotTask> parse_task(std::string_view text) {
  if (text == "chat") return AutopilotTask::chat;
  if (text == "agent") return AutopilotTask::agent;
  if (text == "draft") return AutopilotTask::draft;
  return std::nullopt;
}

std::string_view task_name(AutopilotTask task) {
  switch (task) {
    case AutopilotTask::chat: return "chat";
    case AutopilotTask::agent: return "agent";
    case AutopilotTask::draft: break;
  }
  return "draft";
}

// An unset entry is the answer to everything unreadable, and it lets the global mode apply to the
// task.
TaskModeEntry task_entry(const json::Value& value, std::string_view task) {
  if (!value.is_object()) return {};
  const auto it = value.find(std::string(task));
  if (it == value.end() || !it->is_string()) return {};
  const std::string& raw = it->get_ref<const std::string&>();
  const std::string_view text = unicode::trim(raw);
  constexpr std::string_view kPin = "model:";
  // Only the first "model:" is cut off, so colons in the id survive: " model: qwen3:14b " pins
  // "qwen3:14b". If nothing follows the prefix, the text matches no mode below either and the
  // entry stays unset.
  if (text.size() > 5 && text.substr(0, kPin.size()) == kPin) {
    const std::string_view id = unicode::trim(text.substr(kPin.size()));
    if (!id.empty()) return TaskModeEntry::pinned_to(std::string(id));
  }
  // The names are checked before parse_mode because it maps unknown text to manual; without this
  // test a typo would switch the autopilot off for the task instead of leaving it to the global
  // mode.
  if (text == "local" || text == "economy" || text == "best" || text == "free" || text == "manual")
    return TaskModeEntry::with_mode(parse_mode(text));
  return {};
}

// Order and duplicates are kept, and order matters: free_cloud_models ranks by the position in
// "prefer". Blank entries and those that are not text are dropped one by one.
std::vector<std::string> string_list(const json::Value& value, std::string_view key) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  const auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    const std::string_view t = unicode::trim(e.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

AutopilotModeConfig AutopilotModeConfig::defaults(AutopilotMode mode) {
  AutopilotModeConfig c;
  // Free mode is the only one that falls back by default.
  c.fallback = mode == AutopilotMode::free ? AutopilotFallback::local : AutopilotFallback::nothing;
  return c;
}

AutopilotModeConfig AutopilotModeConfig::from_value(AutopilotMode mode, const json::Value& value) {
  AutopilotModeConfig c = defaults(mode);
  c.prefer = string_list(value, "prefer");
  c.never = string_list(value, "never");
  // A value that is not an object yields the defaults; string_list has already returned empty
  // lists for it.
  if (!value.is_object()) return c;
  auto member = [&](const char* key) -> const json::Value* {
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  if (const auto* v = member("min_context"); v && v->is_number_integer()) {
    // Unsigned values are read as such, so one above the signed 64-bit maximum is not misread. A
    // negative number is ignored, and so is a fraction or a float such as 8192.0, which fails the
    // integer test above.
    if (v->is_number_unsigned()) c.min_context = v->get<std::uint64_t>();
    else if (v->get<std::int64_t>() >= 0) c.min_context = static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  auto flag = [&](const char* key, bool& field) {
    // Only a real boolean counts; the text "true" or the number 1 leaves the field at its default.
    if (const auto* v = member(key); v && v->is_boolean()) field = v->get<bool>();
  };
  flag("require_tools_chat", c.require_tools_chat);
  flag("allow_remote", c.allow_remote);
  flag("rank_by_speed", c.rank_by_speed);
  flag("include_unpriced", c.include_unpriced);
  flag("local_providers_free", c.local_providers_free);
  flag("evals_first", c.evals_first);
  flag("allow_cloud", c.allow_cloud);
  flag("busy_local", c.busy_local);
  flag("allow_logging", c.allow_logging);
  // The name must match exactly, without trimming, or the mode's default fallback stays.
  if (const auto* v = member("fallback"); v && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "local") c.fallback = AutopilotFallback::local;
    else if (s == "manual") c.fallback = AutopilotFallback::manual;
    else if (s == "nothing") c.fallback = AutopilotFallback::nothing;
  }
  if (const auto* v = member("max_price"); v && v->is_number()) {
    const double p = v->get<double>();
    // Zero is a valid limit and differs from leaving max_price out.
    if (!std::isnan(p) && p >= 0) c.max_price = p;
  }
  return c;
}

const std::optional<AutopilotModeConfig>& AutopilotSettings::config(AutopilotMode mode) const {
  // The function returns a reference, so the empty result needs static storage; a local one would
  // dangle.
  static const std::optional<AutopilotModeConfig> none;
  switch (mode) {
    case AutopilotMode::local: return local;
    case AutopilotMode::economy: return economy;
    case AutopilotMode::best: return best;
    case AutopilotMode::free: return free;
    case AutopilotMode::manual: break;
  }
  return none;
}

// Callers get a copy, with defaults filled in when the mode has no stored configuration. Code that
// must know whether the user configured the mode has to look at the optional itself, as
// pick_for_run does for free.
AutopilotModeConfig AutopilotSettings::rules(AutopilotMode mode) const {
  const auto& c = config(mode);
  return c ? *c : AutopilotModeConfig::defaults(mode);
}

// The reference points into this object, so the settings must outlive its use.
const TaskModeEntry& AutopilotSettings::entry(AutopilotTask task) const {
  switch (task) {
    case AutopilotTask::chat: return chat;
    case AutopilotTask::agent: return agent;
    case AutopilotTask::draft: break;
  }
  return draft;
}

AutopilotSettings task_modes(const std::optional<json::Value>& task_modes_value,
                             const std::optional<json::Value>& mode_cfg_value) {
  AutopilotSettings s;
  if (task_modes_value) {
    s.chat = task_entry(*task_modes_value, "chat");
    s.agent = task_entry(*task_modes_value, "agent");
    s.draft = task_entry(*task_modes_value, "draft");
  }
  if (mode_cfg_value && mode_cfg_value->is_object()) {
    for (AutopilotMode m : {AutopilotMode::local, AutopilotMode::economy, AutopilotMode::best, AutopilotMode::free}) {
      const auto it = mode_cfg_value->find(std::string(mode_name(m)));
      // A missing key leaves the optional empty, whereas a key that is present with an unusable
      // value, such as null, stores a configuration made of defaults.
      if (it == mode_cfg_value->end()) continue;
      const auto cfg = AutopilotModeConfig::from_value(m, *it);
      switch (m) {
        case AutopilotMode::local: s.local = cfg; break;
        case AutopilotMode::economy: s.economy = cfg; break;
        case AutopilotMode::best: s.best = cfg; break;
        // The loop passes only four modes, so the default case can only be free.
        default: s.free = cfg; break;
      }
    }
  }
  return s;
}

}  // namespace mv::autopilot
