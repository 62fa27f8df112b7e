#pragma once
// What a front-end call looks like when it reaches the command table, whichever transport
// carried it (the native window's script-message bridge, or browser mode's HTTP bridge).
// The transports (src/shell) build an Invocation; the command table (app/command_table.hpp)
// answers it exactly once through its Reply and streams events through its Channels.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace mv::app {

// A one-way message path from one call back to the page that made it. Messages reach the page
// in the order they were sent, also after the call has been answered. Thread-safe.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const json::Ordered& message) = 0;
  // One message given as its compact JSON text, as json::write writes it (valid UTF-8): for
  // senders of many small messages (a chat's tokens) that write them without building a tree.
  // A transport that does not take the text as it is gets it parsed and sent as send() does.
  virtual void send_written(std::string_view text) { send(json::Ordered::parse(text)); }
  virtual void send_bytes(std::vector<std::uint8_t> frame) = 0;  // audio frames
  // Bytes sent that the page has not taken yet, as far as the transport can tell (0 when it
  // cannot). A sender that can wait (a terminal's output) holds back while much waits.
  virtual std::size_t waiting() const { return 0; }
  // False once the page that made the channel is gone: later messages are dropped.
  virtual bool alive() const { return true; }
};
using ChannelPtr = std::shared_ptr<Channel>;

// The page's pending call. Exactly one of ok() / err() is called, once. Thread-safe.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void ok(const json::Ordered& value) = 0;
  // The failure value: one JSON string for every command but sysaudio_start (an object).
  virtual void err(const json::Ordered& value) = 0;
};
using ReplyPtr = std::shared_ptr<Reply>;

// A channel reference inside the arguments: the page writes {"__channel": <id>} as the value
// of the channel's key ("onEvent", "onProgress", "onFrame").
inline constexpr const char* kChannelRefKey = "__channel";

// One call of a command from a page; the reply is answered exactly once, from any thread.
struct Invocation {
  std::string command;                // the snake_case command name, unchecked
  std::optional<json::Ordered> args;  // the argument object; nullopt when the call carried bytes
  std::string window;                 // the calling window's label: "main", "quick", ...
  ReplyPtr reply;
  // Opens the channel that the page made under this id for this call; nullptr when the id is
  // unknown to the transport.
  std::function<ChannelPtr(std::uint64_t id)> open_channel;
};

}  // namespace mv::app
