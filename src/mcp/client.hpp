#pragma once
// The connection to one tool server: a child process that speaks JSON-RPC 2.0 over its standard
// input and output, one message per line (the Model Context Protocol's stdio transport).
//
// Threads of one connection:
// - one line is written at a time, so lines never interleave: a request writes its own line when
//   nothing is queued or being written, and otherwise queues it for the writer thread;
// - the output reader matches replies to waiting requests and answers the server's own requests
//   ("ping", anything else refused) by queueing the answer: reading never waits on writing, so a
//   server that sends many requests before it reads cannot deadlock against us;
// - the error reader keeps the server's standard error in the log (at most 300 lines).
// Output is bounded: a line of standard output past 16 MiB is dropped, one of standard error is
// cut at 64 KiB, a tool result's text past 8 MiB fails the call; a reply that cannot be read
// (too long, nested too deep) fails the call whose id it carries, or every waiting call when its
// id cannot be read, each with a sentence that the log holds too. Bytes that are not UTF-8 are
// replaced.
// The readers hold only weak references: when the last McpClient goes, the connection goes and
// its process group is killed.
//
// The server runs with the environment a tool gets (process::spawn_tool: an allow-list of the
// program's own variables and the extended search path) plus its configured `env`, in the home
// folder, as the leader of its own process group; shutdown closes its input, waits 800 ms and
// then kills the whole group.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/version.hpp"
#include "mcp/config.hpp"

namespace mv::mcp {

// Timeouts of a start and of a call.
using Millis = std::chrono::milliseconds;

// What the client tells a server in its handshake, and the mask of a secret value shown.
inline const char* const kClientVersion = mv::kVersion;
inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // "••••"

// A tool a server lists.
struct McpTool {
  std::string name;
  std::string description;
  json::Value input_schema = json::Value::object();
};

// A tool call's answer: its text, and whether the server called it an error.
struct McpCallResult {
  std::string text;
  bool is_error = false;
};

// Why a server did not start, with its standard error so far.
struct McpStartError {
  std::string message;
  std::vector<std::string> log;
};

class McpConnection;

// One running tool server. Copies share the connection; every method may be called from any
// thread (see above); the last copy to go kills the server's group.
class McpClient {
 public:
  // Starts the server and performs the initialize handshake within `init_timeout`; `cancel` ends
  // the wait early (the server is shut down). `on_started` is handed the client as soon as the
  // server runs, before the handshake, so that its owner can reach it while it connects.
  static std::variant<McpClient, McpStartError> start(const McpServer& server, Millis init_timeout,
                                                      const CancelToken* cancel = nullptr,
                                                      const std::function<void(const McpClient&)>& on_started = {});

  // One request; its result, or the error text. `cancel` ends the wait early ("Stopped.").
  Result<json::Value> request(const std::string& method, json::Value params, Millis timeout,
                              const CancelToken* cancel = nullptr) const;
  // Writes one message line (through the writer's queue, waiting until it was written).
  Status write_line(const json::Value& message) const;

  // tools/list, page after page (at most 50), each page within `timeout`.
  Result<std::vector<McpTool>> list_tools(Millis timeout, const CancelToken* cancel = nullptr) const;
  // tools/call; the reply's content as one text.
  Result<McpCallResult> call_tool(const std::string& tool, const json::Value& arguments, Millis timeout,
                                  const CancelToken* cancel = nullptr) const;

  // The server's standard error so far (a copy, at most 300 lines), and a line added to it.
  std::vector<std::string> log_snapshot() const;
  void log_line(std::string_view line) const;
  // Set once shut down or once the server's output ended.
  bool closed() const;
  std::optional<pid_t> pid() const;
  // Fails the waiting requests, closes the input, waits up to 800 ms for the server to end, then
  // kills its process group; never fails. Later calls find nothing more to do.
  void shutdown() const;

  // The server's name and version from its handshake, and the shared connection.
  const std::string& info() const { return info_; }
  const std::shared_ptr<McpConnection>& connection() const { return connection_; }

 private:
  // Made by start() alone.
  McpClient(std::shared_ptr<McpConnection> c, std::string info) : connection_(std::move(c)), info_(std::move(info)) {}
  std::shared_ptr<McpConnection> connection_;
  std::string info_;
};

// The text of one reply's content (the parts joined by "\n").
McpCallResult call_result_of(const json::Value& result);
// The id of a reply: a non-negative integer, or a string of digits (one "+" may lead).
std::optional<std::uint64_t> reply_id(const json::Value& message);

}  // namespace mv::mcp
