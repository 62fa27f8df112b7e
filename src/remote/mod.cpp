/*
 * Turns the phone's HTTPS server on and off and answers the app's commands about it. Starts and
 * stops are queued through RemoteState::locked, so they run one at a time on the blocking pool. A
 * start asks the Tailscale tool for this computer's name and address, fetches a certificate, binds
 * a tailnet socket, registers the server and arms its certificate renewal. The outcome lands in
 * the phase, which build_status reads along with the setting and the devices. Separate mutexes
 * guard the job queue, the phase, the auth store and the running server; the exit bypasses the
 * queue and relies on the server's mutex and a flag.
 */
#include "remote/remote.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "base/os_error.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "remote/https_server.hpp"
#include "remote/phone_api.hpp"
#include "remote/router.hpp"
#include "remote/tailscale.hpp"
#include "remote/web_ui.hpp"

namespace mv::remote {

namespace ip = boost::asio::ip;
namespace fs = std::filesystem;

// ---- state ------------------------------------------------------------------------------------

json::Ordered RemoteStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["enabled"] = enabled;
  json::Ordered s = json::Ordered::object();
  // The phase decides which members join "state": a running one adds url, host, ip and port, an
  // error adds message, while off and starting add nothing.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PhaseOff>) s["state"] = "off";
        else if constexpr (std::is_same_v<P, PhaseStarting>) s["state"] = "starting";
        else if constexpr (std::is_same_v<P, PhaseRunning>) {
          s["state"] = "running";
          s["url"] = p.url;
          s["host"] = p.host;
          s["ip"] = p.ip;
          s["port"] = p.port;
        } else {
          s["state"] = "error";
          s["message"] = p.message;
        }
      },
      status);
  o["status"] = std::move(s);
  json::Ordered d = json::Ordered::array();
  for (const auto& dev : devices) d.push_back(dev.to_json());
  o["devices"] = std::move(d);
  return o;
}

// Queues a lifecycle job and returns without waiting for it. Only the caller that finds busy false
// starts the chain; with A running, B and C are merely queued and follow in that order. The
// RemoteState and the run time must outlive the queued jobs, as they are held by plain pointer and
// reference.
void RemoteState::locked(app::Runtime& rt, std::function<void()> job) {
  {
    std::lock_guard lk(queue_mu);
    queue.push_back(std::move(job));
    if (busy) return;
    busy = true;
  }
  next(rt);
}

void RemoteState::next(app::Runtime& rt) {
  std::function<void()> job;
  {
    std::lock_guard lk(queue_mu);
    if (queue.empty()) {
      // Cleared under the same lock that saw the queue empty, so a job pushed at that moment is
      // either found here or finds busy false and starts a new chain.
      busy = false;
      return;
    }
    job = std::move(queue.front());
    queue.pop_front();
  }
  rt.blocking([this, &rt, job = std::move(job)] {
    // A throwing job is swallowed so that next() still runs; otherwise busy would stay true and
    // later starts and stops would wait forever.
    try {
      job();
    } catch (...) {
    }
    next(rt);
  });
}

void set_phase(RemoteState& st, RemotePhase phase) {
  std::lock_guard lk(st.phase_mu);
  st.phase = std::move(phase);
}

// Gives the one shared store, loading the saved devices on first use. Creating it under auth_mu
// keeps two callers from making separate stores whose devices and pairing would drift apart.
std::shared_ptr<AuthStore> auth_store(app::AppState& app, RemoteState& st) {
  std::lock_guard lk(st.auth_mu);
  if (!st.auth) st.auth = std::make_shared<AuthStore>(load_devices(app));
  return st.auth;
}

// Puts together the status without creating the auth store: when none exists yet, the devices are
// read from what is saved. A missing or non-boolean setting counts as disabled.
RemoteStatus build_status(app::AppState& app, RemoteState& st) {
  RemoteStatus s;
  auto v = app.settings_get("remote_enabled");
  s.enabled = v && v->is_boolean() && v->get<bool>();
  {
    std::lock_guard lk(st.auth_mu);
    if (st.auth) {
      // The lock order is auth_mu first, then the store's own mu; taking them the other way round
      // elsewhere could deadlock.
      std::lock_guard a(st.auth->mu);
      s.devices = st.auth->devices;
    } else {
      s.devices = load_devices(app);
    }
  }
  std::lock_guard lk(st.phase_mu);
  s.status = st.phase;
  return s;
}

// Only an integer from 1024 to 65535 is accepted: 8443 is used as it is, while 80, 70000 or the
// text "8443" give 47821.
std::uint16_t read_port(app::AppState& app) {
  auto v = app.settings_get("remote_port");
  if (v && v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 1024 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return 47821;
}

bool is_tailnet_ip(const ip::address& a) { return tailscale::in_tailnet_range(a, true); }

static std::string not_tailnet(const ip::address& a) {
  return a.to_string() + " is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so Remote will not listen on it.";
}

// Opens a non-blocking listening socket on a tailnet address and hands the descriptor to the
// caller, who then owns it. An address outside the tailnet ranges is refused before a socket
// exists, and each failure after the socket is made closes it.
Result<int> listen_tailnet(const ip::address& address, std::uint16_t port) {
  if (!is_tailnet_ip(address)) return fail(ErrorCode::refused, not_tailnet(address));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    const auto b = address.to_v4().to_bytes();
    // The address bytes are already in network order, so they are copied as they stand; only the
    // port needs htons.
    std::memcpy(&in->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    const auto b = address.to_v6().to_bytes();
    std::memcpy(&in->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto where = [&] { return address.to_string() + ":" + std::to_string(port); };
  if (fd < 0) return fail(ErrorCode::io, "Could not listen on " + where() + ": " + os_error_text(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 listener from also accepting IPv4 connections.
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first because close may overwrite errno, and both messages below depend on it.
    const int e = errno;
    ::close(fd);
    if (e == EADDRINUSE)
      return fail(ErrorCode::unavailable, "Port " + std::to_string(port) + " on " + address.to_string() +
                                              " is already in use by another program, so Remote cannot start.");
    return fail(ErrorCode::io, "Could not listen on " + where() + ": " + os_error_text(e));
  }
  // The address is read back from the kernel and put through the range test again, so what counts
  // is where the socket is really bound, not only what was asked for.
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(ErrorCode::io, os_error_text(e));
  }
  ip::address bound;
  if (got.ss_family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(&got)->sin_addr, 4);
    bound = ip::address_v4(b);
  } else {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(&got)->sin6_addr, 16);
    bound = ip::address_v6(b);
  }
  if (!is_tailnet_ip(bound)) {
    ::close(fd);
    return fail(ErrorCode::refused, not_tailnet(bound));
  }
  // The current flags are read and kept; only O_NONBLOCK is added.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(ErrorCode::io, os_error_text(e));
  }
  return fd;
}

// ---- renewal ----------------------------------------------------------------------------------

namespace {

// Refreshes a running server's certificate at a fixed interval. Each round is a timer that hands
// the fetch to the pool, swaps the new certificate into the slot shared with the server, and then
// arms the next round.
struct Renewal : std::enable_shared_from_this<Renewal> {
  std::string name;
  fs::path folder;
  std::shared_ptr<TlsSlot> tls;
  CancelToken cancel;
  std::chrono::milliseconds every;
  app::Runtime* rt = nullptr;
  // Null stands for the tool's default places. Like rt, this is a borrowed pointer that must stay
  // valid as long as renewals can run.
  const std::vector<std::string>* places = nullptr;
  std::mutex m;
  app::Timer timer;

  void schedule() {
    // The check and the arming share m with the cancel handler set in do_start, so a handler that
    // has to wait for m finds the new timer and cancels it.
    std::lock_guard lk(m);
    if (cancel.cancelled()) return;
    // The timer is a member of this object; a strong reference in its callback would form a cycle
    // and keep the renewal alive after the server is gone.
    std::weak_ptr<Renewal> weak = shared_from_this();
    timer = rt->after(every, [weak] {
      auto self = weak.lock();
      if (!self || self->cancel.cancelled()) return;
      self->rt->blocking([self] {
        if (self->cancel.cancelled()) return;
        // Every failure is silent: the certificate in use stays, the next try is a day later.
        if (auto files = tailscale::fetch_cert(self->name, self->folder, self->cancel, self->places)) {
          if (auto cfg = TlsConfig::from_files(files->cert, files->key)) self->tls->replace(*cfg);
        }
        self->schedule();
      });
    });
  }
};

// Creates the state on first use, so callers can rely on getting one.
RemoteState& remote_state(app::AppHandle& app) {
  return *app.states().get_or_manage<RemoteState>([] { return std::make_shared<RemoteState>(); });
}

// Ends a server that was already taken out of the state. The renewal is cancelled first, so no new
// certificate is fetched for a server on its way down; the phone chats' model calls are asked to
// stop last.
void shut(RunningServer& rs) {
  rs.renewal.cancel();
  if (rs.server) rs.server->shutdown();
  if (rs.end_chats) rs.end_chats();
}

// The server ended by itself: it is unregistered, its renewal cancelled, and the phase says so;
// switching Remote on starts anew.
void on_server_stopped(std::weak_ptr<app::AppHandle> weak, std::weak_ptr<HttpsServer> which, std::string message) {
  auto app = weak.lock();
  if (!app) return;
  // The work moves to the pool instead of running on the thread that reported the end.
  app->runtime().blocking([weak, which, message] {
    auto app = weak.lock();
    if (!app) return;
    RemoteState& st = remote_state(*app);
    std::optional<RunningServer> taken;
    {
      std::lock_guard lk(st.server_mu);
      // Acts only if the server that ended is still the registered one. After a stop, or a stop
      // and a new start, the pointers differ and the newer state and phase are left alone.
      if (!st.server || st.server->server != which.lock()) return;
      taken = std::move(st.server);
      // Moving from an optional leaves it engaged, so without the reset the state would still look
      // as if a server were running.
      st.server.reset();
    }
    shut(*taken);
    set_phase(st, PhaseError{message});
  });
}

std::string first_line(std::string_view s) {
  const auto nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

const std::string kNotRunning = "Tailscale is not running. Open Tailscale, then turn Remote on again. Nothing is being served.";

// One start, under the lifecycle lock, on the pool.
void do_start(const app::AppHandlePtr& app) {
  RemoteState& st = remote_state(*app);
  auto state = app->state<app::AppState>();
  if (!state) return;
  {
    std::lock_guard lk(st.server_mu);
    // A start while a server is registered changes nothing, and none may begin once the exit has
    // set its flag.
    if (st.server || st.exiting) return;
  }
  // The setting is read again because the job may have waited in the queue: if Remote was switched
  // off meanwhile, this start does nothing and the queued stop sets the phase.
  auto enabled = state->settings_get("remote_enabled");
  if (!(enabled && enabled->is_boolean() && enabled->get<bool>())) return;
  set_phase(st, PhaseStarting{});

  auto failed = [&](const std::string& text) {
    state->activity_log("warn", "remote", "Remote did not start: " + text);
    set_phase(st, PhaseError{text});
  };

  // The exit cancels this token: a tool run under way is killed at once.
  app::CancelGuard guard = state->cancels.register_key("remote:start");
  const CancelToken cancel = guard.token();
  const fs::path folder = state->data_dir / "remote";
  const std::uint16_t port = read_port(*state);
  std::optional<fs::path> webroot;
  if (const char* w = std::getenv("MORROWVANE_REMOTE_WEBROOT")) webroot = fs::path(w);
  auto host = make_host(app);
  auto files = std::make_shared<WebFiles>(webroot);
  auto auth = auth_store(*state, st);
  load_tokens(*auth, *state);

  const std::vector<std::string>* places = st.options.tailscale.empty() ? nullptr : &st.options.tailscale;
  auto status = tailscale::run_cli({"status", "--json"}, std::chrono::seconds(10), cancel, places);
  if (!status) return failed(tailscale::kNotInstalled);
  // The output decides, not the exit status: a JSON object is used even if the tool reported
  // failure. Anything else counts as Tailscale not running, with the tool's redacted error text
  // when there is one.
  auto doc = json::parse_sorted(status->out);
  if (!doc || !doc->is_object()) {
    const std::string err(unicode::trim(status->err));
    if (err.empty()) return failed(kNotRunning);
    return failed("Tailscale is not running (" + redact::error_text(err) +
                  "). Open Tailscale, then turn Remote on again. Nothing is being served.");
  }
  std::string backend;
  if (auto b = doc->find("BackendState"); b != doc->end() && b->is_string()) backend = b->get<std::string>();
  std::optional<std::string> name;
  std::vector<ip::address> addresses;
  if (auto self = doc->find("Self"); self != doc->end() && self->is_object()) {
    if (auto n = self->find("DNSName"); n != self->end() && n->is_string()) {
      // DNS names come with a closing dot; "box.example.ts.net." becomes "box.example.ts.net", the
      // form used for the certificate and the URL.
      std::string s = n->get<std::string>();
      while (!s.empty() && s.back() == '.') s.pop_back();
      name = s;
    }
    if (auto list = self->find("TailscaleIPs"); list != self->end() && list->is_array())
      for (const auto& e : *list) {
        if (!e.is_string()) continue;
        boost::system::error_code ec;
        auto a = ip::make_address(e.get<std::string>(), ec);
        if (!ec) addresses.push_back(a);
      }
  }
  // Checked before the name and the address, so a backend that is not running is reported as such
  // and not as a missing MagicDNS name.
  if (backend != "Running") return failed(tailscale::explain_state(backend));
  if (!name)
    return failed("Tailscale did not report a name for this computer. Turn on MagicDNS in the Tailscale admin console → "
                  "DNS, then turn Remote on again.");
  std::optional<ip::address> chosen;
  auto ip_run = tailscale::run_cli({"ip", "-4"}, std::chrono::seconds(10), cancel, places);
  // The status's addresses are used only when this command could not run, failed or printed
  // nothing. A first line that is printed but refused ends the start instead of falling back.
  if (ip_run && ip_run->success && !ip_run->out.empty()) {
    auto parsed = tailscale::parse_ip_line(first_line(ip_run->out));
    if (!parsed) return failed(parsed.error());
    chosen = *parsed;
  } else {
    for (const auto& a : addresses)
      if (a.is_v4() && tailscale::in_tailnet_range(a, false)) {
        chosen = a;
        break;
      }
    if (!chosen)
      return failed("Tailscale has no address for this computer yet. Check that it is connected, then turn Remote on again.");
  }
  if (cancel.cancelled()) return failed("The start was cancelled.");
  auto cert = tailscale::fetch_cert(*name, folder, cancel, places);
  if (!cert) return failed(cert.error());
  auto tls_cfg = TlsConfig::from_files(cert->cert, cert->key);
  if (!tls_cfg)
    return failed("The certificate from Tailscale could not be loaded: " + tls_cfg.error() + ". " + tailscale::kHttpsHint);
  // The port is opened only after the name, address and certificate are in hand, so the earlier
  // failures leave no socket to close.
  auto listener = listen_tailnet(*chosen, port);
  if (!listener) return failed(listener.error());

  auto server_state = std::make_shared<ServerState>();
  server_state->host = host;
  server_state->auth = auth;
  server_state->web_files = files;
  server_state->peer_allowed = is_tailnet_ip;
  // The server and the renewal share this slot, which lets a renewed certificate take over without
  // restarting the server.
  auto tls = std::make_shared<TlsSlot>(*tls_cfg);
  // The stop callback has to name the server, which does not exist until start returns; the holder
  // is filled in just after.
  auto holder = std::make_shared<std::weak_ptr<HttpsServer>>();
  std::weak_ptr<app::AppHandle> weak_app = app;
  auto server = HttpsServer::start(*listener, tls, router(server_state), ServerLimits{},
                                   [weak_app, holder](std::string message) { on_server_stopped(weak_app, *holder, message); });
  if (!server) return failed(server.error());
  *holder = *server;

  auto renewal = std::make_shared<Renewal>();
  renewal->name = *name;
  renewal->folder = folder;
  renewal->tls = tls;
  renewal->every = st.options.renew_every;
  renewal->rt = &app->runtime();
  renewal->places = places;

  const std::string url = "https://" + *name + ":" + std::to_string(port);
  {
    std::lock_guard lk(st.server_mu);
    // The exit sets the flag and takes the server under this same mutex. Either it finds the
    // server registered and shuts it down, or this start sees the flag and shuts it down itself.
    if (st.exiting) {
      (*server)->shutdown();
      return;
    }
    RunningServer rs;
    rs.url = url;
    rs.server = *server;
    rs.tls = tls;
    rs.renewal = renewal->cancel;
    // Holds the strong reference that keeps the renewal alive, since its timer refers to it only
    // weakly.
    rs.keep = renewal;
    rs.end_chats = [server_state] { cancel_phone_chats(*server_state); };
    st.server = std::move(rs);
  }
  // The stop cancels the token, and with it the timer of the next renewal.
  std::weak_ptr<Renewal> weak_renewal = renewal;
  renewal->cancel.on_cancel([weak_renewal] {
    if (auto r = weak_renewal.lock()) {
      std::lock_guard lk(r->m);
      r->timer.cancel();
    }
  });
  renewal->schedule();
  set_phase(st, PhaseRunning{url, *name, chosen->to_string(), port});
  state->activity_log("info", "remote", "Remote is on.");
}

// Also does its work when no server is registered: a pairing under way is cleared, the devices are
// saved and the phase becomes off, which clears the error of a failed start.
void do_stop(const app::AppHandlePtr& app) {
  RemoteState& st = remote_state(*app);
  auto state = app->state<app::AppState>();
  std::optional<RunningServer> taken;
  {
    // The server is only taken out under the lock and shut down after it is released, so others
    // needing server_mu do not wait for the shutdown.
    std::lock_guard lk(st.server_mu);
    taken = std::move(st.server);
    st.server.reset();
  }
  if (taken) {
    shut(*taken);
    if (state) state->activity_log("info", "remote", "Remote is off.");
  }
  {
    std::lock_guard lk(st.auth_mu);
    if (st.auth) {
      clear_pairing(*st.auth);
      if (state) save_devices(st.auth, *state, true);
    }
  }
  set_phase(st, PhaseOff{});
}

}  // namespace

// Queues a start and returns at once. `done`, if given, runs on the pool after the attempt,
// whether or not the server came up; the phase tells which.
void start(const app::AppHandlePtr& app, std::function<void()> done) {
  RemoteState& st = remote_state(*app);
  st.locked(app->runtime(), [app, done = std::move(done)] {
    do_start(app);
    if (done) done();
  });
}

void stop(const app::AppHandlePtr& app, std::function<void()> done) {
  RemoteState& st = remote_state(*app);
  st.locked(app->runtime(), [app, done = std::move(done)] {
    do_stop(app);
    if (done) done();
  });
}

// Runs directly on the caller's thread instead of the queue, so it does not wait for a start under
// way. The lookup does not create a state, so there is nothing to do if Remote was never used.
void on_exit(app::AppHandle& app) {
  auto st_ptr = app.states().get<RemoteState>();
  if (!st_ptr) return;
  RemoteState& st = *st_ptr;
  std::optional<RunningServer> taken;
  {
    std::lock_guard lk(st.server_mu);
    st.exiting = true;
    taken = std::move(st.server);
    st.server.reset();
  }
  if (taken) shut(*taken);
  auto state = app.state<app::AppState>();
  std::lock_guard lk(st.auth_mu);
  if (st.auth && state) save_devices(st.auth, *state, true);
}

// ---- commands ---------------------------------------------------------------------------------

namespace {

using StatePtr = std::shared_ptr<app::AppState>;
using RemotePtr = std::shared_ptr<RemoteState>;

RemoteStatus remote_status(const StatePtr& state, const RemotePtr& st) { return build_status(*state, *st); }

// The setting is saved before the job is queued, because do_start reads it again. A failed save
// resolves with its error and starts nothing; a failed start resolves with a normal status whose
// phase carries the message.
app::Later<RemoteStatus> remote_set_enabled(const StatePtr& state, const RemotePtr& st, const app::AppHandlePtr& app,
                                            bool enabled) {
  auto [later, promise] = app::make_later<RemoteStatus>();
  auto saved = state->settings_set("remote_enabled", json::Value(enabled));
  if (!saved) {
    promise.resolve(std::move(saved).take_error());
    return later;
  }
  auto done = [state, st, promise] { promise.resolve(build_status(*state, *st)); };
  if (enabled) start(app, done);
  else stop(app, done);
  return later;
}

// Pairing needs a running server because the reply is built from its URL. The URL is copied under
// server_mu and the lock released before the auth store's lock is taken.
Result<PairStartReply> remote_pair_start(const StatePtr& state, const RemotePtr& st) {
  std::string url;
  {
    std::lock_guard lk(st->server_mu);
    if (st->server) url = st->server->url;
  }
  if (url.empty()) return fail(ErrorCode::refused, "Remote is not running. Turn it on first.");
  auto auth = auth_store(*state, *st);
  auto reply = pair_start(*auth, url);
  if (reply) state->activity_log("info", "remote", "Pairing code shown (valid 5 minutes).");
  return reply;
}

void remote_pair_cancel(const StatePtr& state, const RemotePtr& st) { clear_pairing(*auth_store(*state, *st)); }

// Answers with the full status, so the caller gets the device list as it stands after the removal.
Result<RemoteStatus> remote_revoke(const StatePtr& state, const RemotePtr& st, std::string id) {
  auto revoked = revoke(auth_store(*state, *st), *state, id);
  if (!revoked) return std::move(revoked).take_error();
  return build_status(*state, *st);
}

}  // namespace

// The state and argument bindings after each function follow the order of its parameters, so
// changing one means changing the other. Enabling is registered as async because its answer comes
// only once the queued job has ended.
void register_remote_commands(app::CommandTable& table) {
  using app::arg;
  using app::state;
  table.sync("remote_status", remote_status, state<app::AppState>(), state<RemoteState>());
  table.async("remote_set_enabled", remote_set_enabled, state<app::AppState>(), state<RemoteState>(), app::app_handle(),
              arg<bool>("enabled"));
  table.sync("remote_pair_start", remote_pair_start, state<app::AppState>(), state<RemoteState>());
  table.sync("remote_pair_cancel", remote_pair_cancel, state<app::AppState>(), state<RemoteState>());
  table.sync("remote_revoke", remote_revoke, state<app::AppState>(), state<RemoteState>(), arg<std::string>("id"));
}

}  // namespace mv::remote
