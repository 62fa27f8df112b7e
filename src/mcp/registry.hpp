#pragma once
// The servers the user connected from the tool-server page (McpRegistry, a managed state), the
// page's views of them, and the connection step of agent runs (hub::connect_server), whose
// clients belong to the run and never enter the registry.
//
// The registry's lock is held only for map operations and building views, never while a server
// starts, lists, is called or shuts down. At the program's exit every client still in it is
// shut down (shutdown_all), so no server outlives the program.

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

json::Ordered mcp_server_view(const McpServer& server, const McpServerState* entry);

class McpRegistry {
 public:
  json::Ordered list_views();
  json::Ordered connect(const std::string& name, const McpServer& server);
  void disconnect(const std::string& name);
  // The entry goes; its client is shut down.
  void remove_server(const std::string& name);
  // A client that is connected and running, for a call.
  std::optional<McpClient> running_client(const std::string& name);
  // The servers an agent run connected for itself: held here only so that the program's exit
  // reaches them too; the run shuts them down itself and then lets go.
  void hold_for_run(const std::string& run_id, std::vector<McpClient> clients);
  void release_run(const std::string& run_id);
  // Shuts every client down at once (the page's and the runs') and waits for all of them (each
  // within about 3 s).
  void shutdown_all();

 private:
  std::mutex m_;
  std::map<std::string, McpServerState> entries_;
  std::map<std::string, std::vector<McpClient>> runs_;
};

namespace hub {

struct Connected {
  McpClient client;
  std::vector<McpTool> tools;
};

inline constexpr Millis kStartTimeout{20000};
inline constexpr Millis kListTimeout{20000};
inline constexpr Millis kCallTimeout{120000};

// Starts the server and lists its tools; on a failed listing the server is shut down.
std::variant<Connected, std::string> connect_server(const McpServer& server);

}  // namespace hub

}  // namespace mv::mcp
