#pragma once
// The model lab's stored probe results (setting "lab_results"), as far as other subsystems read
// them (the autopilot). The lab that writes them owns the full record.

#include <cstdint>
#include <map>
#include <string>

#include "base/json.hpp"

namespace mv::app {
class AppState;
}

namespace mv::lab {

struct LabResult {
  std::string grade;             // "A", "B", "C", "F"
  double tokens_per_second = 0;
  std::uint64_t context = 0;     // the context size measured; 0 when not measured

  // Lenient: a missing or mistyped member gives its default. Unknown members are ignored.
  static LabResult from_json(const json::Ordered& v);
};

// The setting "lab_results" by model name; the empty map when the setting is missing or not a
// JSON object. An entry that is not an object is left out.
std::map<std::string, LabResult> load_results(app::AppState& state);
std::map<std::string, LabResult> results_from_setting(const json::Value& value);

}  // namespace mv::lab
