#pragma once
// Small builders of candidate snapshots for the autopilot's tests.

#include <optional>
#include <string>
#include <utility>

#include "autopilot/candidates.hpp"

namespace mv::autopilot::testing {

// A cloud model "<provider>::<model>".
inline CloudCandidate cloud(std::string id, bool openrouter = false, bool price_free = false) {
  CloudCandidate c;
  c.id = std::move(id);
  c.openrouter = openrouter;
  c.price_free = price_free;
  return c;
}

inline CloudCandidate with_tools(CloudCandidate c, std::optional<bool> tools) {
  c.tools_hint = tools;
  return c;
}

inline CloudCandidate on_loopback(CloudCandidate c) {
  c.on_this_computer = true;
  return c;
}

inline lab::LabResult lab_result(std::string grade, double tps, std::uint64_t context = 0) {
  lab::LabResult r;
  r.grade = std::move(grade);
  r.tokens_per_second = tps;
  r.context = context;
  return r;
}

inline usage::ModelPrice price(double in, double out) {
  usage::ModelPrice p;
  p.input = in;
  p.output = out;
  return p;
}

inline EvalScore eval(double rate, std::uint32_t passed, std::uint32_t total, std::uint64_t median,
                      std::string suite = "core") {
  EvalScore e;
  e.suite = std::move(suite);
  e.pass_rate = rate;
  e.passed = passed;
  e.total = total;
  e.median_duration_ms = median;
  return e;
}

// The rules of a mode read from a JSON text, as they would be stored.
inline AutopilotModeConfig rules(AutopilotMode mode, const char* json_text) {
  return AutopilotModeConfig::from_value(mode, json::Value::parse(json_text));
}

}  // namespace mv::autopilot::testing
