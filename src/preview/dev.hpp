#pragma once
// The project's own dev server: started only for the plan the user reviewed (the start takes the
// start lock first, then makes the plan, compares its hash, checks that no agent works in the
// folder, and runs the plan's script), its last 1000 output lines and the first local address
// it announces, and its stop. One per project folder; every child leads its own process group,
// and the whole group goes at a stop, at the server's own end and at the program's exit.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/process_job.hpp"
#include "base/result.hpp"

namespace mv::preview {

class PreviewRegistry;

// The dev server's refusals, and how many output lines it keeps.
inline constexpr const char* kDevChanged =
    "package.json or .npmrc changed since you looked at it. Open RUN DEV SERVER again to review it.";
inline constexpr const char* kDevAgentBusy =
    "An agent is still working in this project. Wait for it to finish, then run the dev server.";
inline constexpr std::size_t kDevKeptLines = 1000;

// A dev server's state as the page polls it: lines after `next`, the address it announced, its
// exit code once ended.
struct DevStatus {
  bool running = false;
  std::string command;
  std::optional<std::string> url;
  std::vector<std::string> lines;
  std::uint64_t next = 0;
  std::optional<int> exit_code;

  // {running, command, url, lines, next, exit_code}.
  json::Ordered to_json() const;
};

// One dev server. The stop flag is ProcessJob::cancelled.
class DevJob : public process::ProcessJob {
 public:
  explicit DevJob(std::string command) : command(std::move(command)) {}
  const std::string command;

  // Cleans one output line (colour and title escapes, trailing white space, 400 characters),
  // takes the first local address it names, and keeps it.
  void scan(std::string_view line);
  DevStatus status(std::uint64_t since) const;
  std::optional<std::string> url() const;

 private:
  // lines_m_ guards lines_ and dropped_; url_m_ guards url_.
  mutable std::mutex lines_m_;
  std::deque<std::string> lines_;
  std::uint64_t dropped_ = 0;
  mutable std::mutex url_m_;
  std::optional<std::string> url_;
};

// The address a line announces ("http://localhost:5173/"), when it names one.
std::optional<std::string> dev_address_in(std::string_view cleaned_line);

// Is an agent working in this folder (the start refuses then)?
using AgentWorking = std::function<bool(const std::filesystem::path& folder)>;

// How dev servers start (tests: another program).
struct DevStartOptions {
  std::string program = "npm";  // looked up on the extended search path
};

// Starts the project's dev server, or returns the running one's status. Fails with kDevChanged
// when package.json or .npmrc no longer hash to `shown_hash`, kDevAgentBusy while an agent
// works there, or "Could not start ...: ... Is Node.js installed?". status_for is nothing
// without a server; stop_dev_server cancels its job (its group is ended). Any thread.
Result<DevStatus> dev_start(PreviewRegistry& reg, const std::string& project_path, const std::string& shown_hash,
                            const AgentWorking& agent_working, const DevStartOptions& opts = {});
std::optional<DevStatus> dev_status_for(PreviewRegistry& reg, const std::string& folder,
                                        std::uint64_t since = std::numeric_limits<std::uint64_t>::max());
void stop_dev_server(PreviewRegistry& reg, const std::string& folder);

}  // namespace mv::preview
