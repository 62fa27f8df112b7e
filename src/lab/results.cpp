#include "lab/results.hpp"

#include "app/app_state.hpp"

namespace mv::lab {

LabResult LabResult::from_json(const json::Ordered& v) {
  LabResult r;
  if (!v.is_object()) return r;
  if (auto it = v.find("grade"); it != v.end() && it->is_string()) r.grade = it->get<std::string>();
  if (auto it = v.find("tokens_per_second"); it != v.end() && it->is_number())
    r.tokens_per_second = it->get<double>();
  if (auto it = v.find("context"); it != v.end() && it->is_number_unsigned()) r.context = it->get<std::uint64_t>();
  return r;
}

std::map<std::string, LabResult> results_from_setting(const json::Value& value) {
  std::map<std::string, LabResult> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_object()) continue;
    out.emplace(it.key(), LabResult::from_json(json::to_ordered(it.value())));
  }
  return out;
}

std::map<std::string, LabResult> load_results(app::AppState& state) {
  const auto v = state.settings_get("lab_results");
  if (!v) return {};
  return results_from_setting(*v);
}

}  // namespace mv::lab
