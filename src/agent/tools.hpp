#pragma once
// The built-in agent's tool catalogue and the readers of the tool calls a model makes.
//
// A tool is described to the model as a function spec:
//   {"function": {"description", "name", "parameters": {"properties", "required", "type"}}, "type"}
// (members sorted by name). Calls come back either as native `tool_calls` entries or, from models
// that cannot call tools natively, as plain JSON objects {"name", "arguments"} in the reply text.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "runs/records.hpp"

namespace mv::agent {

// The shell the command tool runs, by its short name (in the run_command description).
inline constexpr const char* kShellName = "sh";

// A model's tool call as read from its reply.
struct ParsedToolCall {
  std::string name;
  json::Value arguments = json::Value::object();
};

// The seven built-in tools in catalogue order, built afresh.
std::vector<json::Value> builtin_tool_specs();
// What a run is offered of the catalogue: read only gets list_files, read_file, search; the
// others all but generate_image unless the run has an image model.
std::vector<json::Value> tool_specs_for_session(runs::AccessMode access, bool image_generation);
json::Value fetch_url_spec();
json::Value use_skill_spec();
json::Value search_docs_spec(const std::vector<std::string>& collections);

// function -> name of each spec; malformed specs give nothing.
std::vector<std::string> tool_spec_names(const std::vector<json::Value>& specs);
bool is_builtin_tool(std::string_view name);

// An object as it is; a string holding a JSON object parsed; anything else {}.
json::Value tool_arguments_object(const json::Value& v);

// The calls of a native tool_calls array, in order; entries without a string function -> name
// are skipped.
std::vector<ParsedToolCall> tool_calls_from_array(const json::Value& array);

// The tool calls written as top-level JSON objects in a text ("name" with "arguments" or
// "parameters"), in order; by default only those naming a built-in tool.
std::vector<ParsedToolCall> extract_json_tool_calls(std::string_view text, bool builtin_only = true);

}  // namespace mv::agent
