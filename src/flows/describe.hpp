#pragma once
// Drafting a flow from a description: the designer prompt with its two worked examples, the
// cut-out of the JSON object from a model's answer, the repair of what the model wrote (every
// mend told as a warning, the mends that show misunderstood wiring also as problems), the
// layout, and the two-attempt request behind flow_describe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "flows/model.hpp"
#include "flows/runner.hpp"

namespace mv::flows::describe {

// A model's draft after repair: the flow, what was changed, and what could not be fixed.
struct RepairedDraft {
  Flow flow;
  std::vector<std::string> warnings;
  std::vector<std::string> problems;  // each is also among the warnings
};

// The draft the page gets, with the model that wrote it and how many tries it took.
struct FlowDraft {
  Flow flow;
  std::vector<std::string> warnings;
  std::string model;
  std::uint32_t attempts = 1;
  json::Ordered to_json() const;
};

// The repair's helpers: a value as text (nothing for an object or array), "~" expanded, and the
// repair itself, which fails with ErrorCode::invalid ("The JSON has no \"nodes\" list.").
std::optional<std::string> value_text(const json::Ordered& v);
std::string expand_home(std::string_view text, const std::optional<std::string>& home);
Result<RepairedDraft> repair_draft(const json::Ordered& answer, const std::optional<std::string>& home);

// The designer's prompt and its pieces; the clips cut on a character boundary.
std::optional<std::string> example_json(const std::string& template_id);
std::string designer_prompt(const std::string& description);
std::string clip_reply(std::string_view text);  // 3000 bytes
// One answer: cut out, parsed, repaired, validated and laid out.
Result<RepairedDraft> draft(std::string_view answer, const std::optional<std::string>& home);

// The request after the model is chosen: at most two calls through `host`, both ended by `cancel`.
Result<FlowDraft> run_request(FlowHost& host, const std::string& model, const std::string& description,
                              const std::optional<std::string>& home, const CancelToken& cancel);

}  // namespace mv::flows::describe
