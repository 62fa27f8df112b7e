#pragma once
// Running a tool that has no read-only mode of its own with its project read-only: under
// bubblewrap (bwrap), the whole file system as it is and the project's git top folder bound
// over itself read-only, so a write there fails inside the tool. Used where bwrap works on this
// computer (it needs user namespaces); elsewhere the run relies on the git check alone.

#include <optional>
#include <string>
#include <vector>

namespace mv::cli {

// The bwrap program when it is installed and can make a read-only mount here; probed once per
// program (`bwrap --ro-bind / / true`), the answer kept.
std::optional<std::string> working_bwrap();

// The command line that starts `argv` (the program first) with `folder` read-only.
std::vector<std::string> read_only_argv(const std::string& bwrap, const std::string& folder,
                                        const std::vector<std::string>& argv);

}  // namespace mv::cli
