/*
 * Turns what the stream readers gathered in CliStreamState into usage records and the events that
 * end a run. usage_call files one report at a time, choosing provider, model key and cost flags
 * from the report, the run's settings and the state. closing_events looks at the state once the
 * output and the process have ended, and asks hint for sign-in advice when the exit was not clean.
 * Neither changes the state, so the readers must have finished with it before closing_events is
 * called.
 */
#include "cli/outcome.hpp"

#include <cstdlib>

#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "cli/signin.hpp"

namespace mv::cli {

namespace event = runs::event;

PaidKeys PaidKeys::from_environment() {
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return {set("ANTHROPIC_API_KEY"), set("OPENAI_API_KEY")};
}

// The first matching branch wins: a label comes before local routing, then the Gemini and Claude
// flags, and Codex takes what is left. With label "Grok", no configured model and a stream model
// "m", the key is "grok::m"; with neither model it is "grok::default".
usage::UsageCall usage_call(const CliUsage& u, const runs::AgentConfig& c, const CliStreamState& s,
                            const PaidKeys& keys) {
  usage::UsageCall call;
  call.source = "agent";
  call.input = u.input_tokens;
  call.output = u.output_tokens;
  const std::string model(unicode::trim(c.model));
  const std::string m2 = s.model.empty() ? "default" : s.model;
  const std::string m3 = model.empty() ? "default" : model;
  if (u.label) {
    const std::string m1 = !model.empty() ? model : m2;
    call.provider = *u.label;
    call.model = unicode::to_lower(*u.label) + "::" + m1;
    call.local = s.local_model;
    call.api_equivalent = !s.local_model;
    // For a labelled report on a local model the cost is left unset, even when the tool gave one.
    if (!s.local_model) call.reported_cost = u.cost_usd;
  } else if (routes_to_local(s.harness) && s.local_model) {
    call.provider = "Ollama";
    call.model = c.model;
    call.local = true;
  } else if (u.from_gemini) {
    call.provider = "Gemini CLI";
    call.model = "gemini::" + m2;
    call.api_equivalent = true;
    call.reported_cost = u.cost_usd;
  } else if (u.from_claude) {
    call.provider = "Claude Code";
    call.model = "claude-code::" + m2;
    call.api_equivalent = !keys.anthropic;
    call.reported_cost = u.cost_usd;
  } else {
    call.provider = "Codex";
    call.model = "codex::" + m3;
    call.api_equivalent = !keys.openai;
    call.reported_cost = u.cost_usd;
  }
  return call;
}

namespace {

// Each text ends in "It " because closing_events continues it with "stopped with ...". Without a
// hint the tool's name leads straight into those words.
std::string hint(const CliStreamState& s) {
  if (s.harness == Harness::gemini) {
    // Refusal is tested first because "ineligibletier" satisfies auth_missing too, and signing in
    // again would not help there.
    if (auth_refused(s.recent_lines))
      return "was refused: Google moved this account off the Gemini CLI (This client is no longer supported). It ";
    if (auth_missing(s.recent_lines))
      return "could not sign in; run `gemini` in a terminal to check your account, then try again. It ";
  }
  if (s.harness == Harness::antigravity &&
      unicode::to_lower(text::join(s.recent_lines, " ")).find("authentication required") != std::string::npos)
    return "could not sign in; run `agy` in a terminal and sign in, then try again. It ";
  return {};
}

}  // namespace

Events closing_events(const CliStreamState& s, std::optional<int> exit_code) {
  const std::string name = display_name(s.harness);
  Events out;
  if (s.error_reported) {
    out.push_back(event::Status{runs::kFailed});
    return out;
  }
  // An empty exit_code never equals 0, so a killed process takes the failure path below.
  if (exit_code == 0) {
    std::string summary = unicode::trim(s.last_text).empty() ? name + " finished." : redact::secrets(s.last_text);
    // A tool that reported no turns is counted as one turn.
    out.push_back(event::Done{std::move(summary), s.turns == 0 ? 1u : s.turns});
    out.push_back(event::Status{runs::kDone});
    return out;
  }
  const std::string exit = exit_code ? "exit code " + std::to_string(*exit_code) : "no exit code";
  const std::string lines = s.recent_lines.empty() ? "" : ": " + text::join(s.recent_lines, " | ");
  // The cut comes last and the plain lines stand at the end, so long output loses its tail while
  // the hint and the exit stay readable.
  out.push_back(event::Error{unicode::truncate(name + " " + hint(s) + "stopped with " + exit + lines, 1500)});
  out.push_back(event::Status{runs::kFailed});
  return out;
}

}  // namespace mv::cli
