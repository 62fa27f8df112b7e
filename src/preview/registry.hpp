#pragma once
// The preview registry, one per program: the running static servers (at most four; the least
// recently requested one whose folder is not busy makes room), the dev-server jobs, the start
// lock of dev servers and the busy marks agent runs hold on their folders (runs::BusyFolders,
// the third map, kept in the run model because the runs raise it). A server whose folder has not
// been requested for `idle_limit` is stopped, unless the folder is busy.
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

// The refusal (unavailable) when all kMaxServers servers are busy and none can make room.
inline constexpr const char* kAllBusy = "Too many previews are busy right now. Try again in a moment.";
// The most static servers that run at once.
inline constexpr std::size_t kMaxServers = 4;

// What the page is told of a folder's preview.
struct PreviewInfo {
  std::optional<std::string> entry;       // the page found, relative to the folder; none: no page
  std::optional<std::string> url;         // the server's address with the entry; none: not started
  std::string signature;                  // the folder signature (changes when its pages change)
  std::optional<std::string> dev_script;  // the package's dev script, when it has one

  json::Ordered to_json() const;  // entry, url, signature, dev_script (null when absent)
};

// The preview registry (see above); a managed state, any thread.
class PreviewRegistry {
 public:
  // A registry of its own busy marks when `busy` is null (tests); the program's shares the
  // runs' BusyFolders.
  explicit PreviewRegistry(std::shared_ptr<runs::BusyFolders> busy = nullptr,
                           std::chrono::milliseconds idle_limit = std::chrono::seconds(1800));
  // Shuts down (see shut_down) and joins the idle watcher.
  ~PreviewRegistry();
  PreviewRegistry(const PreviewRegistry&) = delete;
  PreviewRegistry& operator=(const PreviewRegistry&) = delete;

  // The busy marks (shared with the agent runs' guards).
  const std::shared_ptr<runs::BusyFolders> busy_folders;
  // How long an unrequested server of a folder that is not busy lives.
  const std::chrono::milliseconds idle_limit;
  // idle_limit / 4, between 20 ms and 30 s.
  std::chrono::milliseconds check_interval() const;

  // Whether a busy guard holds exactly this (canonical) folder.
  bool is_busy(const std::filesystem::path& folder) const;

  // The running static servers by canonical folder.
  std::mutex servers_m;
  std::map<std::filesystem::path, std::shared_ptr<StaticServer>> servers;  // servers_m

  // The dev servers' jobs by canonical folder.
  std::mutex dev_start;  // one dev-server start at a time
  std::mutex dev_jobs_m;
  std::map<std::filesystem::path, std::shared_ptr<DevJob>> dev_jobs;  // dev_jobs_m

  std::mutex ports_m;  // the read-change-write of "preview_ports"

  // Made on first use and owned by the registry; a sentence when the system has no descriptor
  // or thread left for it.
  Result<ServePool*> pool();
  // Starts the idle watcher thread once (it ends with the registry).
  void ensure_watcher();

  // At exit: every dev job cancelled, every server stopped.
  void shut_down();

 private:
  // The idle watcher's loop: every check_interval, stops the idle servers.
  void watch();

  std::mutex pool_m_;  // guards pool_
  std::unique_ptr<ServePool> pool_;
  std::mutex watch_m_;  // guards watch_stop_ and watcher_'s start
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

// "preview_ports": the port a folder had last time, and remembering the one it has now (the
// setting's read-change-write under ports_m; a failed write is dropped, the port is a hint).
std::optional<std::uint16_t> remembered_port(app::AppState& st, const std::string& folder);
void remember_port(app::AppState& st, PreviewRegistry& reg, const std::string& folder);

// The files a run and the runs it continued (up to five) changed, as runs::changed_files gives
// them, oldest first, each once.
std::vector<std::string> run_chain_changed_files(app::AppState& st, const runs::LiveRuns& live,
                                                 const std::string& run_id, const std::string& folder);

// An entry appended to a server address: each "/"-separated segment percent-encoded.
std::string encode_entry(std::string_view entry);

// The registry in the states (made from the runs' busy registry); called by the setup hook.
void register_preview_states(app::StateRegistry& states);

}  // namespace mv::preview
