#pragma once
// The meter's helpers that other files of the run model share (the stored sessions' changed
// files, the store's re-metering) and its tests check.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runs/meter.hpp"

namespace mv::runs::meter {

// Whether a tool call is one of the file tools the meter knows ("Edit", "Write", ...), and the
// path it names: "file_path" when present, else "path"; nothing when that value is not text.
bool is_file_tool(std::string_view name);
std::optional<std::string> file_tool_path(const event::ToolCall& call);

// Whether a shell command may write files (quoted parts and harmless redirections ignored).
bool mutates_files(std::string_view command);

// The shown meter of an evidence list (see RunMeter).
RunMeter meter_snapshot(const std::vector<MeterEvidence>& evidence, std::string_view state, Harness harness);

}  // namespace mv::runs::meter
