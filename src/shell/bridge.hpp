#pragma once
// The bridge between a page and the back end, the same for both transports (the native
// window's script-message handler and browser mode's HTTP bridge). It reads call messages,
// checks shell operations against the allow-list, runs the shell's own operations, hands every
// other call to the command table, and writes replies, channel messages and application events
// back to the page (see docs/ARCHITECTURE.md, "The bridge").

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/invoke.hpp"
#include "base/json.hpp"
#include "platform/windows.hpp"

namespace mv::shell {

// The command table as the shell sees it: true when the name is a command (the call then
// belongs to it and is answered through its Reply), false when it is not. It is called on the
// transport's thread (the GTK thread in the window) and must return at once: the command table
// runs sync commands on the run time's serial command thread and async ones as tasks.
using CommandHandler = std::function<bool(app::Invocation&)>;

// One page connected to the bridge (one load of the window's page, one browser-mode page).
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(std::string window) : window_(std::move(window)) {}
  virtual ~Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The window label of the page: "main" or "quick".
  const std::string& window() const { return window_; }

  // Sends one message (valid UTF-8 JSON text). Thread-safe; messages reach the page in the
  // order of the calls; after close() they are dropped.
  virtual void send_text(std::string text) = 0;
  // A binary channel message. By default a JSON message with the bytes in Base64.
  virtual void send_binary(std::uint64_t channel, std::uint64_t seq, std::vector<std::uint8_t> bytes);
  // One channel message. By default {"kind":"channel","channel":..,"seq":..,"data":..}.
  virtual void send_channel(std::uint64_t channel, std::uint64_t seq, const json::Ordered& message);
  // The same with the message as its compact JSON text (app::Channel::send_written); the
  // bytes sent are those send_channel sends for the parsed message.
  virtual void send_channel_written(std::uint64_t channel, std::uint64_t seq, std::string_view message);
  // One application event. By default {"kind":"event","event":..,"payload":..}.
  virtual void send_event(const std::string& event, const json::Ordered& payload);

  // After close() every send is dropped; either may be called from any thread.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  // Bytes sent to the page that it has not taken yet, where the transport can tell.
  virtual std::size_t waiting() const { return 0; }

  // Application-event listeners of this page.
  std::uint64_t listen(const std::string& event);
  void unlisten(std::uint64_t id);
  bool listens(const std::string& event) const;

 private:
  // window_ is fixed; m_ guards listeners_ and next_listener_; closed_ is atomic.
  const std::string window_;
  std::atomic<bool> closed_{false};
  mutable std::mutex m_;
  std::map<std::uint64_t, std::string> listeners_;
  std::uint64_t next_listener_ = 1;
};
using PeerPtr = std::shared_ptr<Peer>;

// File dialogs, which only the native window has. Each answers its Reply exactly once.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void open(const json::Ordered& options, app::ReplyPtr reply) = 0;
  virtual void save(const json::Ordered& options, app::ReplyPtr reply) = 0;
  virtual void message(const json::Ordered& args, app::ReplyPtr reply) = 0;
};

// The main window's close choice, from the platform module.
using platform::CloseChoice;

// The text dialogs answer in browser mode, so the page offers its own picker
// (plugin:dialog|browse) instead.
inline constexpr const char* kNoDialogs = "Dialogs are not available in browser mode.";

// What the bridge is built with; kept for its whole life.
struct BridgeOptions {
  CommandHandler commands;
  // nullptr: every dialog answers kNoDialogs.
  std::shared_ptr<Dialogs> dialogs;
  // Opens an address in scope with the user's default program (default: xdg-open).
  std::function<Status(const std::string& url)> open_url;
  // Shows files in the file manager (default: the file manager's D-Bus interface, else
  // xdg-open on the containing folder).
  std::function<Status(const std::vector<std::string>& paths)> reveal;
  // The folder plugin:dialog|browse is limited to (default: the home folder).
  std::filesystem::path home;
};

// Carries the pages' calls to the command table and its events to the pages. One per transport,
// shared with its peers; every method may be called from any thread.
class Bridge {
 public:
  explicit Bridge(BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // A page connected or went away.
  void attach(const PeerPtr& peer);
  void detach(const PeerPtr& peer);

  // One message from a page (the call's JSON text); the reply goes to the page as a message.
  void receive(const PeerPtr& peer, std::string_view text);

  // One call whose answer travels its own way (browser mode answers the HTTP request). Channel
  // messages and events still go to `peer`. `reply` is answered exactly once.
  void dispatch(const PeerPtr& peer, const std::string& cmd, json::Ordered args, const app::ReplyPtr& reply);

  // Sends an application event to every page (of `window`, when given) that listens to it.
  // Thread-safe.
  void emit(const std::string& event, const json::Ordered& payload,
            const std::optional<std::string>& window = std::nullopt);

  // From now on calls are no longer handed to the command table (the program is ending).
  void stop() { stopped_ = true; }

 private:
  // Hands one call to an operation or the command table; answers `reply` once.
  void run_command(const PeerPtr& peer, const std::string& cmd, json::Ordered args, const app::ReplyPtr& reply);

  // options_ is fixed; peers_m_ guards peers_; stopped_ is atomic.
  BridgeOptions options_;
  std::atomic<bool> stopped_{false};
  std::mutex peers_m_;
  std::vector<std::weak_ptr<Peer>> peers_;
};

// The reply handle of one call: the message {"kind":"reply",...} to its page, exactly once.
// A reply dropped without an answer answers "The command ended without an answer.".
app::ReplyPtr make_reply(const PeerPtr& peer, std::uint64_t id);

// The channel references ({"__channel": id}) among the top-level argument values.
std::set<std::uint64_t> channel_refs(const json::Ordered& args);

// A channel of one page: {"kind":"channel",...} messages numbered from 0.
app::ChannelPtr make_channel(const PeerPtr& peer, std::uint64_t id);

// Sends one message object to a page (written through json::write, made valid UTF-8).
void send_message(Peer& peer, const json::Ordered& message);

}  // namespace mv::shell
