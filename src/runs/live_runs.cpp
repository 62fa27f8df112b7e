#include "runs/live_runs.hpp"

namespace mv::runs {

bool folder_has_active_run(const LiveRuns& /*runs*/, const std::string& /*folder*/) { return false; }

}  // namespace mv::runs
