#pragma once
// What the phone receives of a run's texts: every text is cleaned first (credentials redacted,
// paths under the run's folders made relative to them, every other absolute path shortened to
// "…/<last>"), then long ones are cut.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "runs/live_runs.hpp"
#include "runs/records.hpp"

namespace mv::remote {

// The text unchanged when it has at most `limit` characters (Unicode scalar values), else its
// first `limit` characters, a line feed and "… (cut for the phone)".
std::string cut_for_phone(std::string_view text, std::size_t limit);

// Every text inside the value, at any depth, cut to 500 characters; member names kept.
void cut_json_strings(json::Value& v);

// The cleaner of one run's texts.
class PhoneCleaner {
 public:
  PhoneCleaner() = default;
  // The folders whose paths become relative: the run's working copy and its project folder.
  explicit PhoneCleaner(std::vector<std::string> roots);
  std::string operator()(std::string_view text) const;
  void walk(json::Value& v) const;  // every text inside the value

 private:
  std::vector<std::string> roots_;  // longest first
};

// The folders a run works in, for its cleaner: the live run's folder when it is live, and the
// folder of its summary.
PhoneCleaner cleaner_for(const runs::AgentSessionSummary& summary, const runs::LiveRun* live);

// One event as it leaves for the phone: cleaned, then cut (tool-call argument texts to 500,
// tool output and approval preview to 4000, context names, details and note to 500).
runs::AgentEvent events_for_phone(runs::AgentEvent e, const PhoneCleaner& clean);

}  // namespace mv::remote
