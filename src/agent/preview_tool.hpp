#pragma once
// view_preview: the built-in agent looks at the web page it is building. The project's page is
// served by the preview's static server; a model that takes images gets a 1280x800 screenshot
// with the next request, any other model the page's title, visible text and console as Chromium
// rendered them; without a browser, the text of the page's HTML file.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace mv::agent {

struct RunContext;
struct ToolOutcome;

// Adds the tool to the run's list once the run may use it (a preview registry, a page in the
// project). Called before every step while it is not offered.
void offer_view_preview(const RunContext& ctx, std::vector<json::Value>& specs, std::vector<std::string>& names);

// The tool body; a screenshot goes to ctx.screenshot for the next request.
ToolOutcome view_preview_tool(RunContext& ctx);

// The page helpers of view_preview: the five basic entities decoded, the page's title and text,
// and the console text the model gets.
std::string decode_basic_entities(std::string_view text);
// (title, visible text at most 2048 bytes)
std::pair<std::string, std::string> page_text_from_html(std::string_view html);
std::string preview_console_text(const std::string& page, const std::string& title, const std::string& note,
                                 const std::vector<std::string>& console, const std::string& visible);

}  // namespace mv::agent
