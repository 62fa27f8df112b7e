/*
 * Tests once whether bubblewrap can make a read-only mount here, and builds the command line that
 * uses it.
 */
#include "cli/read_only_mount.hpp"

#include "base/process.hpp"

namespace mv::cli {

std::optional<std::string> working_bwrap() {
  // The static keeps a failed probe as well, so installing bwrap later has no effect until the
  // program restarts.
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    auto path = process::find_on_path("bwrap");
    if (!path) return std::nullopt;
    process::Command probe{.argv = {path->string(), "--ro-bind", "/", "/", "true"}};
    probe.out = process::Stdout::null;
    probe.err = process::Stderr::null;
    process::RunLimits limits;
    limits.timeout = std::chrono::seconds(10);
    limits.kill_group_on_exit = true;
    auto r = process::run(probe, limits);
    if (!r || !r->status.success()) return std::nullopt;
    return path->string();
  }();
  return found;
}

std::vector<std::string> read_only_argv(const std::string& bwrap, const std::string& folder,
                                        const std::vector<std::string>& argv) {
  // Mounts apply in order: the read-only bind must follow the bind of "/", which would otherwise
  // cover it. "--" ends bwrap's own options.
  std::vector<std::string> out = {bwrap, "--dev-bind", "/", "/", "--ro-bind", folder, folder, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace mv::cli
