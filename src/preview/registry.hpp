#pragma once
// The preview registry, one per program: the running static servers (at most four; the least
// recently requested one whose folder is not busy makes room), the dev-server jobs, the start
// lock of dev servers and the busy marks agent runs hold on their folders. A server whose folder
// has not been requested for `idle_limit` is stopped, unless the folder is busy.
//
// Lock order: `servers`, then a server's own lock or the busy marks; `dev_start`, then the
// `dev_jobs` lock, then a job's locks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "preview/serve.hpp"
#include "runs/busy_guard.hpp"

namespace mv::app {
class AppState;
class StateRegistry;
}  // namespace mv::app
namespace mv::runs {
class LiveRuns;
}

namespace mv::preview {

class DevJob;

inline constexpr const char* kAllBusy = "Too many previews are busy right now. Try again in a moment.";
inline constexpr std::size_t kMaxServers = 4;

struct PreviewInfo {
  std::optional<std::string> entry;
  std::optional<std::string> url;
  std::string signature;
  std::optional<std::string> dev_script;

  json::Ordered to_json() const;
};

class PreviewRegistry {
 public:
  explicit PreviewRegistry(std::shared_ptr<runs::PreviewRegistry> busy = nullptr,
                           std::chrono::milliseconds idle_limit = std::chrono::seconds(1800));
  ~PreviewRegistry();
  PreviewRegistry(const PreviewRegistry&) = delete;
  PreviewRegistry& operator=(const PreviewRegistry&) = delete;

  // The busy marks (shared with the agent runs' guards).
  const std::shared_ptr<runs::PreviewRegistry> busy_folders;
  const std::chrono::milliseconds idle_limit;
  // idle_limit / 4, between 20 ms and 30 s.
  std::chrono::milliseconds check_interval() const;

  bool is_busy(const std::filesystem::path& folder) const;

  std::mutex servers_m;
  std::map<std::filesystem::path, std::shared_ptr<StaticServer>> servers;  // servers_m

  std::mutex dev_start;  // one dev-server start at a time
  std::mutex dev_jobs_m;
  std::map<std::filesystem::path, std::shared_ptr<DevJob>> dev_jobs;  // dev_jobs_m

  std::mutex ports_m;  // the read-change-write of "preview_ports"

  // Made on first use; a sentence when the system has no descriptor or thread left for it.
  Result<ServePool*> pool();
  void ensure_watcher();

  // At exit: every dev job cancelled, every server stopped.
  void shut_down();

 private:
  void watch();

  std::mutex pool_m_;
  std::unique_ptr<ServePool> pool_;
  std::mutex watch_m_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::thread watcher_;
};

// Opens the preview of a folder: finds its page, signature and dev script, and, with start and a
// page, reuses or starts its server. The url is the server's address followed by the entry with
// each segment percent-encoded.
Result<PreviewInfo> start_static_server(PreviewRegistry& reg, const std::string& folder,
                                        const std::optional<std::vector<std::string>>& changed,
                                        std::optional<std::uint16_t> port_hint, bool start);

// Stops the folder's server, if it has one (the path is canonicalised, else taken as given).
void stop_preview_server(PreviewRegistry& reg, const std::string& folder);

// The folder's static server and dev server both stop (a branch copy is about to go).
void stop_folder_servers(PreviewRegistry& reg, const std::string& folder);

// Removes the folder's entry only while it still holds this very server, then stops it.
void remove_server_if_same(PreviewRegistry& reg, const std::filesystem::path& folder, const StaticServer* server);

// "preview_ports": the port a folder had last time, and remembering the one it has now.
std::optional<std::uint16_t> remembered_port(app::AppState& st, const std::string& folder);
void remember_port(app::AppState& st, PreviewRegistry& reg, const std::string& folder);

// The files a run and the runs it continued (up to five) changed, oldest first, each once.
std::vector<std::string> run_chain_changed_files(app::AppState& st, const runs::LiveRuns& live,
                                                 const std::string& run_id, const std::string& folder);

// An entry appended to a server address: each "/"-separated segment percent-encoded.
std::string encode_entry(std::string_view entry);

// The registry in the states (made from the runs' busy registry); called by the setup hook.
void register_preview_states(app::StateRegistry& states);

}  // namespace mv::preview
