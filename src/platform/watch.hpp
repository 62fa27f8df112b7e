#pragma once
// The agent watch: on each change of the program's work it brings the tray's record up to date and turns a run that
// finished or failed, and an approval that newly appeared, into desktop notifications. This
// header holds the pass's decisions (no bus, no threads); services.hpp runs them.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/background.hpp"
#include "runs/approvals.hpp"

namespace mv::platform {

// What the agent watch tells the user about: a run finished or failed, or an approval waits.
struct WatchNotice {
  enum class Kind { finished, failed, approval };
  Kind kind = Kind::finished;
  std::string label;
  std::string summary;     // approvals
  bool from_flow = false;  // approvals without a run
  bool operator==(const WatchNotice&) const = default;
};

// The title and body of a notice.
std::pair<std::string, std::string> notice_text(const WatchNotice& notice, bool show_names);

// What the watch keeps from one pass to the next. The first pass only records.
class WatchMemory {
 public:
  // The notices of this pass: runs that left the working list with state "done" or "failed"
  // (`state_of` answers a run's state, nothing when it cannot be found), then approvals whose
  // id was not pending on the last pass, in the order given.
  std::vector<WatchNotice> step(const std::vector<runs::PendingApproval>& approvals,
                                const std::vector<WorkingRun>& working,
                                const std::function<std::optional<std::string>(const std::string& id)>& state_of);

 private:
  std::map<std::string, std::string> runs_;  // id → label
  std::set<std::string> approvals_;
  bool primed_ = false;
};

}  // namespace mv::platform
