#pragma once
// What each agent command-line tool is called: its display name, the vendor its account belongs
// to, and the executable it is started as.

#include <string_view>

#include "runs/records.hpp"

namespace mv::cli {

// The run's harness, named here for the CLI module's callers.
using runs::Harness;

// "Morrowvane", "Claude Code", "Codex", "Gemini CLI", "Cursor", "OpenCode", "Grok", "Antigravity".
const char* display_name(Harness h);
// Who receives the project's content on a signed-in run: "Anthropic", "OpenAI", "Google", ...
const char* provider_wording(Harness h);
// "claude", "codex", "gemini", "cursor-agent", "opencode", "grok", "agy"; "" for the built-in agent.
const char* executable_name(Harness h);

// claude and codex can be pointed at the local model runtime.
inline bool routes_to_local(Harness h) { return h == Harness::claude || h == Harness::codex; }

}  // namespace mv::cli
