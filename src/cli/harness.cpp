/*
 * Gives the fixed wording for each harness: one switch per function, no shared state, and string
 * literals as results, so a caller may keep the pointers. No switch has a default case; the return
 * after each covers only values outside the enumeration, so a new harness needs its own case in
 * all three.
 */
#include "cli/harness.hpp"

namespace mv::cli {

const char* display_name(Harness h) {
  switch (h) {
    case Harness::wren: return "Morrowvane";
    case Harness::claude: return "Claude Code";
    case Harness::codex: return "Codex";
    case Harness::gemini: return "Gemini CLI";
    case Harness::cursor: return "Cursor";
    case Harness::opencode: return "OpenCode";
    case Harness::grok: return "Grok";
    case Harness::antigravity: return "Antigravity";
  }
  return "Morrowvane";
}

const char* provider_wording(Harness h) {
  switch (h) {
    case Harness::wren: return "";
    case Harness::claude: return "Anthropic";
    case Harness::codex: return "OpenAI";
    case Harness::gemini: return "Google";
    case Harness::cursor: return "Cursor";
    case Harness::opencode: return "the model provider you set up in OpenCode";
    case Harness::grok: return "xAI";
    case Harness::antigravity: return "Google";
  }
  return "";
}

const char* executable_name(Harness h) {
  switch (h) {
    // Empty because nothing is started for the built-in agent; find_harness returns before it
    // would look this up.
    case Harness::wren: return "";
    case Harness::claude: return "claude";
    case Harness::codex: return "codex";
    case Harness::gemini: return "gemini";
    case Harness::cursor: return "cursor-agent";
    case Harness::opencode: return "opencode";
    case Harness::grok: return "grok";
    case Harness::antigravity: return "agy";
  }
  return "";
}

}  // namespace mv::cli
