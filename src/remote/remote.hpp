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

// Where Remote is: off, starting, serving (with the address the phone uses), or failed with
// the sentence the desktop shows.
struct PhaseOff {};
struct PhaseStarting {};
struct PhaseRunning {
  std::string url, host, ip;  // "https://<name>:<port>", the MagicDNS name, the tailnet address
  std::uint16_t port = 0;
};
struct PhaseError {     // the start failed or the server ended by itself
  std::string message;  // a user sentence, already cleaned
};
using RemotePhase = std::variant<PhaseOff, PhaseStarting, PhaseRunning, PhaseError>;  // under phase_mu

// What remote_status answers: the setting, the phase and the paired devices.
struct RemoteStatus {
  bool enabled = false;  // the setting remote_enabled
  RemotePhase status;
  std::vector<Device> devices;
  json::Ordered to_json() const;  // {"enabled", "status": {"state", ...}, "devices"}
};

// The running server and what stops with it (held in RemoteState::server).
struct RunningServer {
  std::string url;                      // as PhaseRunning has it
  std::shared_ptr<HttpsServer> server;  // shut down by the stop
  std::shared_ptr<TlsSlot> tls;         // replaced by the renewal
  CancelToken renewal;                  // cancelled by the stop
  std::shared_ptr<void> keep;           // the renewal's own state
  std::function<void()> end_chats;      // asks the phone chats' model calls to stop
};

// Where tests move what a start uses.
struct StartOptions {
  std::vector<std::string> tailscale;  // the tool's places; empty: tailscale::cli_candidates()
  std::chrono::milliseconds renew_every{std::chrono::hours(24)};  // the certificate's renewal period
};

// Remote's one process-wide state (in the StateRegistry). Each field says which lock guards it;
// no two of these locks are held at once, except auth_mu with the AuthStore's own locks inside it.
class RemoteState {
 public:
  // Guards `server` and `exiting`.
  std::mutex server_mu;
  std::optional<RunningServer> server;
  bool exiting = false;  // set once by on_exit: no start registers a server after it

  // Guards `auth` (the pointer; the store has its own locks).
  std::mutex auth_mu;
  std::shared_ptr<AuthStore> auth;  // made on first use from the stored device list

  // Guards `phase`.
  std::mutex phase_mu;
  RemotePhase phase = PhaseOff{};

  // Set before the first start (by tests); read without a lock.
  StartOptions options;

  // The lifecycle lock: runs `job` (on the blocking pool) once every job before it has finished;
  // never waits. Callable from any thread.
  void locked(app::Runtime& rt, std::function<void()> job);

 private:
  void next(app::Runtime& rt);  // runs the next waiting job on the pool, or marks the lock free

  // Guards the queue of waiting jobs and whether one runs.
  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
};

// Sets the phase under phase_mu.
void set_phase(RemoteState& st, RemotePhase phase);
// The device store, made and loaded from the setting on first use; never null. Reads the database
// the first time: call on the pool.
std::shared_ptr<AuthStore> auth_store(app::AppState& app, RemoteState& st);
// The status as remote_status answers it (reads the setting and, before the store is made, the
// device list).
RemoteStatus build_status(app::AppState& app, RemoteState& st);

// Start and stop under the lifecycle lock, on the blocking pool; `done` is called once the job
// is over, whatever came of it (a failed start is in the phase and the activity log).
void start(const app::AppHandlePtr& app, std::function<void()> done = {});
void stop(const app::AppHandlePtr& app, std::function<void()> done = {});

// At exit: cancels a start under way (its tool is killed), shuts the server down, cancels the
// renewal and writes the device list. Synchronous and quick.
void on_exit(app::AppHandle& app);

// Opens a non-blocking listener on exactly that tailnet address and port: the descriptor (the
// caller owns it), or refused (not a tailnet address), unavailable (the port is in use) or io,
// each with the user sentence.
Result<int> listen_tailnet(const boost::asio::ip::address& address, std::uint16_t port);
// Whether the address is a tailnet address (an IPv4-mapped one counts as its IPv4 address).
bool is_tailnet_ip(const boost::asio::ip::address& address);

// The port of the setting remote_port (1024 to 65535, else 47821).
std::uint16_t read_port(app::AppState& app);

// The commands remote_status, remote_set_enabled, remote_pair_start, remote_pair_cancel and
// remote_revoke.
void register_remote_commands(app::CommandTable& table);

}  // namespace mv::remote
