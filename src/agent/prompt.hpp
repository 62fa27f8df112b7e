#pragma once
// The built-in agent's system prompt and the context event that shows what went into the model's
// context and roughly what each part costs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "runs/records.hpp"

namespace mv::agent {

// A skill named in the system prompt.
struct OfferedSkill {
  std::string name;
  std::string description;
};

// What the system prompt depends on.
struct PromptInputs {
  runs::AccessMode access = runs::AccessMode::read_only;
  bool web = false;
  std::string project;  // the folder as the run holds it
  std::vector<OfferedSkill> skills;
  bool tool_server_tools = false;  // at least one tool-server tool is offered
};

// The built-in agent's system prompt; the same inputs give the same text.
std::string system_prompt(const PromptInputs& in);

// "read_only", "ask", "auto".
const char* access_mode_value(runs::AccessMode a);

// Characters divided by 4, rounded up.
std::uint64_t estimate_tokens(std::string_view text);

// The context meter's items: what the system prompt, the task, the tools and the skills take.
runs::event::Context context_items(const std::string& system, const std::string& objective,
                                   const std::vector<json::Value>& specs, const std::vector<OfferedSkill>& skills,
                                   std::optional<std::uint64_t> window);

}  // namespace mv::agent
