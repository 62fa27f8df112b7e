#pragma once
// The text the run store keeps of an event: AgentEvent::serialize() with the strings of call
// arguments cut as cap_json_strings cuts them.

#include <string>

#include "runs/records.hpp"

namespace mv::runs {

std::string stored_event_text(const AgentEvent& event);
// The same text written at the end of `out`.
void append_stored_event_text(std::string& out, const AgentEvent& event);

}  // namespace mv::runs
