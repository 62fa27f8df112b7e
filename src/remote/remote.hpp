#pragma once
// Remote access: the phone server's one process-wide state, its start and stop, and the five
// desktop commands. A start asks the Tailscale tool for this computer's name, tailnet address
// and certificate, and serves HTTPS on that one address; a stop shuts the server down at once.
//
// The lifecycle lock is asynchronous: a start or stop that finds it held is queued (first come
// first served) and runs on the blocking pool once the holder is done, so no thread waits on it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app/states.hpp"
#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "remote/auth.hpp"

namespace mv::app {
class AppState;
class CommandTable;
}  // namespace mv::app

namespace mv::remote {

class HttpsServer;
class TlsSlot;

struct PhaseOff {};
struct PhaseStarting {};
struct PhaseRunning {
  std::string url, host, ip;
  std::uint16_t port = 0;
};
struct PhaseError {
  std::string message;
};
using RemotePhase = std::variant<PhaseOff, PhaseStarting, PhaseRunning, PhaseError>;

struct RemoteStatus {
  bool enabled = false;
  RemotePhase status;
  std::vector<Device> devices;
  json::Ordered to_json() const;
};

struct RunningServer {
  std::string url;
  std::shared_ptr<HttpsServer> server;
  std::shared_ptr<TlsSlot> tls;
  CancelToken renewal;  // cancelled by the stop
  std::shared_ptr<void> keep;  // the renewal's own state
  std::function<void()> end_chats;  // asks the phone chats' model calls to stop
};

// Where tests move what a start uses.
struct StartOptions {
  std::vector<std::string> tailscale;  // the tool's places; empty: tailscale::cli_candidates()
  std::chrono::milliseconds renew_every{std::chrono::hours(24)};
};

class RemoteState {
 public:
  std::mutex server_mu;
  std::optional<RunningServer> server;
  std::mutex auth_mu;
  std::shared_ptr<AuthStore> auth;
  std::mutex phase_mu;
  RemotePhase phase = PhaseOff{};
  StartOptions options;

  // The lifecycle lock: run `job` (on the blocking pool) once every job before it has finished.
  void locked(app::Runtime& rt, std::function<void()> job);

  // The cancel token of the start under way (its tool runs end at once when it fires).
  std::mutex start_mu;
  std::optional<CancelToken> start_cancel;
  bool exiting = false;

 private:
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  bool busy = false;
  void next(app::Runtime& rt);
};

void set_phase(RemoteState& st, RemotePhase phase);
std::shared_ptr<AuthStore> auth_store(app::AppState& app, RemoteState& st);
RemoteStatus build_status(app::AppState& app, RemoteState& st);

// Start and stop, each settling its Later when done (under the lifecycle lock).
void start(const app::AppHandlePtr& app, std::function<void()> done = {});
void stop(const app::AppHandlePtr& app, std::function<void()> done = {});

// At exit: cancels a start under way (its tool is killed), shuts the server down, cancels the
// renewal and writes the device list. Synchronous and quick.
void on_exit(app::AppHandle& app);

// Opens a listener on exactly that tailnet address and port; the descriptor, or the user text.
Result<int> listen_tailnet(const boost::asio::ip::address& address, std::uint16_t port);
bool is_tailnet_ip(const boost::asio::ip::address& address);

// The port of the setting remote_port (1024 to 65535, else 47821).
std::uint16_t read_port(app::AppState& app);

// The commands remote_status, remote_set_enabled, remote_pair_start, remote_pair_cancel and
// remote_revoke.
void register_remote_commands(app::CommandTable& table);

}  // namespace mv::remote
