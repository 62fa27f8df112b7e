#pragma once
// The lab's probe of one model: a tool-call test (is read_file called the way an agent loop
// needs it), a speed test, and for a local model its context length; graded into a LabResult.
// Blocking: run it on the blocking pool. The run's cancel token abandons the call in flight.

#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "lab/results.hpp"

namespace mv::app {
class AppState;
}
namespace mv::ollama {
class StreamingState;
}

namespace mv::lab::probe {

// The prompts of the tool test and the speed test.
inline constexpr const char* kToolPrompt =
    "Use the read_file tool to read the file notes.txt. Do not answer from memory.";
inline constexpr const char* kSpeedPrompt = "Count from 1 to 60, numbers separated by single spaces, nothing else.";

// The built-in read_file specification alone, in a list of one.
std::vector<json::Ordered> read_file_tool();

// "native" (a read_file call whose arguments name notes.txt), "text" (a tool call written as
// JSON in the content), "none".
std::string classify_tool_call(const json::Ordered& message);

// One POST of a JSON body to the local runtime (600 s, the token abandons it).
Result<json::Ordered> chat_with_timeout(app::AppState& state, const std::string& endpoint, const std::string& path,
                                        const json::Ordered& body, const CancelToken& cancel);

// True when a refusal names missing tool support ("does not support tools", ...; any case).
bool refuses_tools(const std::string& error);

// Probes one model, local or cloud (tool calling, speed, context); blocking. Fails with the
// sentence of the model call that failed; `cancel` ends it early.
Result<LabResult> probe_model(app::AppState& state, const ollama::StreamingState* streaming, const std::string& model,
                              const CancelToken& cancel);

}  // namespace mv::lab::probe
