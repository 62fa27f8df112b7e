#pragma once
// The servers the user connected from the tool-server page (McpRegistry, a managed state), the
// page's views of them, and the connection step of agent runs (hub::connect_server, through
// McpRegistry::connect_for_run), whose clients belong to the run: the registry only holds them
// so that the program's exit reaches them too.
//
// The registry's lock is held only for map operations and building views, never while a server
// starts, lists, is called or shuts down. At the program's exit every client in it is shut down
// (shutdown_all), a run's server still connecting among them, and a server that starts after
// that is shut down at once, so no server outlives the program.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "mcp/client.hpp"
#include "mcp/config.hpp"

namespace mv::mcp {

// What the registry knows of one configured server, under its lock.
struct McpServerState {
  std::string info;
  std::vector<McpTool> tools;
  std::vector<std::string> log;
  std::optional<std::string> error;
  std::optional<McpClient> client;
  bool connecting = false;
};

// "head:number, path:string*, tail:number", or "(no arguments)".
std::string schema_summary(const json::Value& schema);

namespace hub {

// A server connected for a run, with the tools it listed.
struct Connected {
  McpClient client;
  std::vector<McpTool> tools;
};

// The waits of a start, a tools/list and a tools/call.
inline constexpr Millis kStartTimeout{20000};
inline constexpr Millis kListTimeout{20000};
inline constexpr Millis kCallTimeout{120000};

// Starts the server and lists its tools; `stop` ends both waits early. On a failed listing the
// server is shut down. `on_started` is handed the client as soon as the server runs.
std::variant<Connected, std::string> connect_server(const McpServer& server, const CancelToken* stop = nullptr,
                                                    const std::function<void(const McpClient&)>& on_started = {});

}  // namespace hub

// The tool servers the page and the runs connect, one per program (a managed state). Every
// method may be called from any thread.
class McpRegistry {
 public:
  // The servers of mcp.json with their state; fails with why when the file cannot be read.
  Result<json::Ordered> list_views();
  json::Ordered connect(const std::string& name, const McpServer& server);
  void disconnect(const std::string& name);
  // The entry goes; its client is shut down.
  void remove_server(const std::string& name);
  // A client that is connected and running, for a call.
  std::optional<McpClient> running_client(const std::string& name);
  // Connects one server for an agent run (hub::connect_server): its client is held here from
  // the moment the server runs, before the handshake, so that the exit reaches it while it
  // connects; `stop` (the run's stop) ends the connect, and the server with it. The run shuts
  // its servers down itself and then lets go (release_run). Once the exit has begun, nothing
  // more is connected.
  std::variant<hub::Connected, std::string> connect_for_run(const std::string& run_id, const McpServer& server,
                                                            const CancelToken& stop);
  void release_run(const std::string& run_id);
  // Shuts every client down at once (the page's and the runs', connecting or not) and waits for
  // all of them and for the connects under way (each within about 3 s).
  void shutdown_all();

 private:
  // Holds a starting or a run's client under `key`, or shuts it down at once once the exit has
  // begun.
  void hold(const std::string& key, const McpClient& client);
  // A connect under way (the page's or a run's): false once the exit has begun.
  bool begin_connect();
  void end_connect();

  // m_ guards entries_, held_ and the connect count; connects_done_ wakes shutdown_all.
  std::mutex m_;
  std::condition_variable connects_done_;
  std::map<std::string, McpServerState> entries_;
  // Clients held for the exit only: a run's servers (under the run's id) and the page's server
  // while it connects (under "page:" and its name).
  std::map<std::string, std::vector<McpClient>> held_;
  std::size_t connecting_ = 0;  // the connects under way
  bool closed_ = false;         // set by shutdown_all
};

}  // namespace mv::mcp
