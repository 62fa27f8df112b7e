#pragma once
// Small services the phone API's handlers share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/projects.hpp"
#include "base/result.hpp"
#include "runs/records.hpp"

namespace mv::app {
class AppState;
}

namespace mv::remote {

// The saved projects, newest first.
Result<std::vector<app::Project>> projects_newest_first(app::AppState& state);

struct AgentDefaults {
  runs::AccessMode access = runs::AccessMode::ask;
  std::uint32_t max_steps = 25;  // 1 to 500
};
// The setting agent_defaults as the phone may use it; never fails.
AgentDefaults read_agent_defaults(app::AppState& state);

// At most n characters of the text, control characters dropped; nothing marks a cut.
std::string cut_chars(std::string_view text, std::size_t n);

// Equal texts, or the same object once both are resolved (links followed).
bool same_path(std::string_view a, std::string_view b);

// The trimmed id when it is 1 to 64 ASCII letters, digits, "-" or "_".
std::optional<std::string> valid_run_id(std::string_view text);

// "<action> · from phone (<name cut to 60>)" in the activity log.
void log_phone_activity(app::AppState& state, std::string_view device_name, std::string_view action);

}  // namespace mv::remote
