/*
 * Switches Remote on and off: an HTTPS server for the phone that listens on this computer's
 * Tailscale address alone. start and stop queue their work in RemoteState, which runs one job at a
 * time on the blocking pool; a start finds the address, gets the certificate, opens the listener
 * and registers the running server together with its certificate renewal. Server, device store and
 * phase are shared with the commands, each under its own mutex. on_exit does not wait in that
 * queue: it sets a flag that a start still under way checks before it registers its server.
 */
#include "remote/remote.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "base/os_error.hpp"
#include "remote/https_server.hpp"
#include "remote/internal/phone_api.hpp"
#include "remote/internal/tailscale.hpp"
#include "remote/router.hpp"
#include "remote/web_ui.hpp"

namespace mv::remote {

namespace ip = boost::asio::ip;
namespace fs = std::filesystem;

// ---- state ------------------------------------------------------------------------------------

json::Ordered RemoteStatus::to_json() const {
  // The phase becomes a nested "status" object whose fields depend on its state: the address
  // fields are there only while running, the message only after an error.
  json::Ordered o = json::Ordered::object();
  o["enabled"] = enabled;
  json::Ordered s = json::Ordered::object();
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

void RemoteState::locked(app::Runtime& rt, std::function<void()> job) {
  {
    // busy_ means that a chain of jobs is already under way and will reach the new job by itself,
    // so only the caller that finds it false starts a chain. This keeps starts and stops from
    // overlapping and in the order they were asked for.
    std::lock_guard lk(queue_mu_);
    queue_.push_back(std::move(job));
    if (busy_) return;
    busy_ = true;
  }
  // Called after the lock is released, because next() takes the same non-recursive mutex.
  next(rt);
}

void RemoteState::next(app::Runtime& rt) {
  std::function<void()> job;
  {
    std::lock_guard lk(queue_mu_);
    if (queue_.empty()) {
      // Cleared under the same lock that saw the queue empty. Otherwise a job added in between
      // would find busy_ still true and wait with nobody left to run it.
      busy_ = false;
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  // The job holds plain references to this state and the runtime, so both must outlive the queued
  // work.
  rt.blocking([this, &rt, job = std::move(job)] {
    // Whatever a job throws is dropped here, so that next() still runs and one failed job does not
    // block the later ones.
    try {
      job();
    } catch (...) {}
    next(rt);
  });
}

void set_phase(RemoteState& st, RemotePhase phase) {
  std::lock_guard lk(st.phase_mu);
  st.phase = std::move(phase);
}

std::shared_ptr<AuthStore> auth_store(app::AppState& app, RemoteState& st) {
  std::lock_guard lk(st.auth_mu);
  // Loaded on first use and then shared, so the server and the commands work on the same devices
  // and pairing state.
  if (!st.auth) st.auth = std::make_shared<AuthStore>(load_devices(app));
  return st.auth;
}

RemoteStatus build_status(app::AppState& app, RemoteState& st) {
  RemoteStatus s;
  auto v = app.settings_get("remote_enabled");
  // A missing setting or one that is not a boolean counts as off.
  s.enabled = v && v->is_boolean() && v->get<bool>();
  {
    // auth_mu is taken before the store's own mutex; code that needs both must keep this order.
    // Without a store the devices are read directly, and asking for the status does not create
    // one.
    std::lock_guard lk(st.auth_mu);
    if (st.auth) {
      std::lock_guard a(st.auth->mu);
      s.devices = st.auth->devices;
    } else {
      s.devices = load_devices(app);
    }
  }
  // Taken after auth_mu is released, so the two locks are never nested here. The phase may
  // therefore be slightly newer than the device list.
  std::lock_guard lk(st.phase_mu);
  s.status = st.phase;
  return s;
}

std::uint16_t read_port(app::AppState& app) {
  auto v = app.settings_get("remote_port");
  if (v && v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    // Checked at full width before narrowing: 70000 cast straight to 16 bits would turn into port
    // 4464. Values outside the range or of another type give the default port.
    if (n >= 1024 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return 47821;
}

bool is_tailnet_ip(const ip::address& a) { return tailscale::in_tailnet_range(a, true); }

static std::string not_tailnet(const ip::address& a) {
  return a.to_string() +
         " is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so Remote will not listen on it.";
}

// Opens a non-blocking listening socket, and only on a Tailscale address. The range is checked
// before the socket is made and again on the address the system reports as bound. On success the
// caller owns the descriptor; each failure after its creation closes it first.
Result<int> listen_tailnet(const ip::address& address, std::uint16_t port) {
  if (!is_tailnet_ip(address)) return fail(ErrorCode::refused, not_tailnet(address));
  // Zeroed and large enough for either address family; len then tells bind which of the two
  // layouts is in use.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    const auto b = address.to_v4().to_bytes();
    // to_bytes already gives network byte order, so the address is copied unswapped, while the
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
  // Close-on-exec keeps programs started by this process from inheriting the listener and holding
  // the port.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto where = [&] { return address.to_string() + ":" + std::to_string(port); };
  if (fd < 0) return fail(ErrorCode::io, "Could not listen on " + where() + ": " + os_error_text(errno));
  // Address reuse lets a restart bind while old connections on the port are still winding down.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first because close may change errno, and both the test and the text below depend on
    // it.
    const int e = errno;
    ::close(fd);
    if (e == EADDRINUSE)
      return fail(ErrorCode::unavailable, "Port " + std::to_string(port) + " on " + address.to_string() +
                                              " is already in use by another program, so Remote cannot start.");
    return fail(ErrorCode::io, "Could not listen on " + where() + ": " + os_error_text(e));
  }
  // Reads back what was really bound, so the second range check rests on the socket's own address
  // and not on the argument.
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
  // Adds the flag to those already set; setting O_NONBLOCK alone would clear the others.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(ErrorCode::io, os_error_text(e));
  }
  return fd;
}

// ---- renewal ----------------------------------------------------------------------------------

namespace {

// The certificate renewal of a running server: once a period, on the blocking pool, Tailscale is
// asked for the certificate again and a good one replaces the TLS configuration new handshakes
// take. Every failure is silent (the certificate in use stays, the next try comes a period later).
// The stop cancels token(), which cancels the timer of the next try.
class Renewal : public std::enable_shared_from_this<Renewal> {
 public:
  Renewal(std::string name, fs::path folder, std::shared_ptr<TlsSlot> tls, std::chrono::milliseconds every,
          app::Runtime& rt, const std::vector<std::string>* places)
      : name_(std::move(name)),
        folder_(std::move(folder)),
        tls_(std::move(tls)),
        every_(every),
        rt_(rt),
        places_(places) {}

  CancelToken token() const { return cancel_; }

  // Arms the first try; from then on each try arms the next.
  void start() {
    // Weak, because cancel_ belongs to this object: a strong reference in its callback would be a
    // cycle that keeps the renewal alive. This is also why start() is separate from the
    // constructor, where no shared_ptr owns the object yet.
    std::weak_ptr<Renewal> weak = weak_from_this();
    cancel_.on_cancel([weak] {
      if (auto r = weak.lock()) {
        std::lock_guard lk(r->m_);
        r->timer_.cancel();
      }
    });
    schedule();
  }

 private:
  void schedule() {
    // The cancel callback takes the same mutex, so arming and cancelling cannot touch timer_ at
    // the same time. The call made at the end of a try stops here once the renewal is cancelled.
    std::lock_guard lk(m_);
    if (cancel_.cancelled()) return;
    std::weak_ptr<Renewal> weak = shared_from_this();
    // The waiting timer holds only a weak reference, so a pending try does not keep the renewal
    // alive. The pool job holds a strong one, which keeps the members valid for as long as a try
    // runs.
    timer_ = rt_.after(every_, [weak] {
      auto self = weak.lock();
      if (!self || self->cancel_.cancelled()) return;
      self->rt_.blocking([self] {
        // Checked again because a stop can come between the timer firing and the pool running the
        // job.
        if (self->cancel_.cancelled()) return;
        if (auto files = tailscale::fetch_cert(self->name_, self->folder_, self->cancel_, self->places_)) {
          // The new files must load before anything is replaced.
          if (auto cfg = TlsConfig::from_files(files->cert, files->key)) self->tls_->replace(*cfg);
        }
        // Armed only after the try has ended, so tries cannot overlap and the period counts from
        // the end of one to the start of the next.
        self->schedule();
      });
    });
  }

  const std::string name_;
  const fs::path folder_;
  const std::shared_ptr<TlsSlot> tls_;
  const std::chrono::milliseconds every_;
  app::Runtime& rt_;
  const std::vector<std::string>* const places_;  // RemoteState's options: they outlive the renewal
  CancelToken cancel_;
  std::mutex m_;  // guards timer_
  app::Timer timer_;
};

RemoteState& remote_state(app::AppHandle& app) {
  // Creates the state on first use. on_exit looks it up with get instead, so an exit does not
  // create it.
  return *app.states().get_or_manage<RemoteState>([] { return std::make_shared<RemoteState>(); });
}

// Callers first take the server out of st.server and then call this without holding server_mu.
// server and end_chats may both be empty.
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
  // Called from the server's own thread, so the clean-up is moved to the pool. Only weak
  // references are carried along, and the app is looked up again because it may be gone by the
  // time the job runs.
  app->runtime().blocking([weak, which, message] {
    auto app = weak.lock();
    if (!app) return;
    RemoteState& st = remote_state(*app);
    std::optional<RunningServer> taken;
    {
      std::lock_guard lk(st.server_mu);
      // A late message from an earlier server must not take down one started since, so the
      // registered server has to be the one that stopped. If a stop or an exit has already taken
      // it, there is nothing to do and the phase stays as it was set there.
      if (!st.server || st.server->server != which.lock()) return;
      taken = std::move(st.server);
      // A moved-from optional still counts as holding a value. Without the reset the state would
      // look as if a server were running, and the next start would return at once.
      st.server.reset();
    }
    shut(*taken);
    set_phase(st, PhaseError{message});
  });
}

// A start that has its address, certificate and listener.
struct Ready {
  // -1 until listen_tailnet has delivered a descriptor.
  int listener = -1;
  std::shared_ptr<const TlsConfig> tls;
  tailscale::SelfInfo self;
  std::uint16_t port = 0;
  fs::path folder;  // where the certificate is renewed
  std::shared_ptr<ServerState> server_state;
};

// Serves on the ready listener and registers the server with its renewal: true when it runs,
// false when the exit came first (it was shut down again), or the failure.
Result<bool> serve(const app::AppHandlePtr& app, RemoteState& st, Ready ready) {
  // The server and the renewal share this slot, which is how a renewed certificate reaches new
  // handshakes without a restart.
  auto tls = std::make_shared<TlsSlot>(ready.tls);
  // The server may stop (on its own thread) before start() has even returned: the hold of it is
  // set and read under a lock.
  struct Holder {
    std::mutex m;
    std::weak_ptr<HttpsServer> server;
  };
  auto holder = std::make_shared<Holder>();
  std::weak_ptr<app::AppHandle> weak_app = app;
  auto server = HttpsServer::start(ready.listener, tls, router(ready.server_state), ServerLimits{},
                                   [weak_app, holder](std::string message) {
                                     std::weak_ptr<HttpsServer> which;
                                     {
                                       std::lock_guard lk(holder->m);
                                       // May still be empty if the server stops that early; lock()
                                       // on it then gives null.
                                       which = holder->server;
                                     }
                                     on_server_stopped(weak_app, std::move(which), std::move(message));
                                   });
  if (!server) return std::move(server).take_error();
  {
    std::lock_guard lk(holder->m);
    holder->server = *server;
  }

  // An empty list is passed as null. The pointer leads into the state's options, so those must
  // stay in place while the renewal lives.
  const std::vector<std::string>* places = st.options.tailscale.empty() ? nullptr : &st.options.tailscale;
  auto renewal =
      std::make_shared<Renewal>(ready.self.name, ready.folder, tls, st.options.renew_every, app->runtime(), places);
  const std::string url = "https://" + ready.self.name + ":" + std::to_string(ready.port);
  {
    // The exit flag is tested and the server registered under one lock, the same one on_exit holds
    // to set the flag and take the server. So either on_exit finds this server and shuts it down,
    // or the flag is seen here and the server is shut down at once.
    std::lock_guard lk(st.server_mu);
    if (st.exiting) {
      (*server)->shutdown();
      return false;
    }
    RunningServer rs;
    rs.url = url;
    rs.server = *server;
    rs.tls = tls;
    rs.renewal = renewal->token();
    // The timer and the cancel callback hold only weak references, so this is what keeps the
    // renewal alive between tries.
    rs.keep = renewal;
    rs.end_chats = [server_state = ready.server_state] { cancel_phone_chats(*server_state); };
    st.server = std::move(rs);
  }
  // Started after registration: a stop that comes in between has already cancelled the token, and
  // schedule() then arms nothing.
  renewal->start();
  set_phase(st, PhaseRunning{url, ready.self.name, ready.self.address.to_string(), ready.port});
  return true;
}

// One start, under the lifecycle lock, on the pool.
void do_start(const app::AppHandlePtr& app) {
  RemoteState& st = remote_state(*app);
  auto state = app->state<app::AppState>();
  if (!state) return;
  {
    std::lock_guard lk(st.server_mu);
    // A start while a server is registered changes nothing, not even the phase.
    if (st.server || st.exiting) return;
  }
  // Read when the job runs and not when it was queued, so a start that was overtaken by switching
  // Remote off does nothing.
  auto enabled = state->settings_get("remote_enabled");
  if (!(enabled && enabled->is_boolean() && enabled->get<bool>())) return;
  set_phase(st, PhaseStarting{});

  // Each failure from here on is both logged and kept as the phase, which is how it reaches the
  // status.
  auto failed = [&](const std::string& text) {
    state->activity_log("warn", "remote", "Remote did not start: " + text);
    set_phase(st, PhaseError{text});
  };

  // The exit cancels this token: a tool run under way is killed at once.
  app::CancelGuard guard = state->cancels.register_key("remote:start");
  const CancelToken cancel = guard.token();
  Ready ready;
  ready.folder = state->data_dir / "remote";
  ready.port = read_port(*state);
  std::optional<fs::path> webroot;
  if (const char* w = std::getenv("MORROWVANE_REMOTE_WEBROOT")) webroot = fs::path(w);
  auto host = make_host(app);
  auto files = std::make_shared<WebFiles>(webroot);
  auto auth = auth_store(*state, st);
  // Done before the server exists, so the first request already meets a store with its tokens.
  load_tokens(*auth, *state);

  const std::vector<std::string>* places = st.options.tailscale.empty() ? nullptr : &st.options.tailscale;
  auto self = tailscale::find_self(cancel, places);
  if (!self) return failed(self.error());
  ready.self = *self;
  if (cancel.cancelled()) return failed("The start was cancelled.");
  auto cert = tailscale::fetch_cert(ready.self.name, ready.folder, cancel, places);
  if (!cert) return failed(cert.error());
  auto tls_cfg = TlsConfig::from_files(cert->cert, cert->key);
  if (!tls_cfg)
    return failed("The certificate from Tailscale could not be loaded: " + tls_cfg.error() + ". " +
                  tailscale::kHttpsHint);
  ready.tls = *tls_cfg;
  // Opened only once the certificate has loaded, so a failure in the earlier steps leaves no
  // socket to close.
  auto listener = listen_tailnet(ready.self.address, ready.port);
  if (!listener) return failed(listener.error());
  ready.listener = *listener;

  ready.server_state = std::make_shared<ServerState>();
  ready.server_state->host = host;
  ready.server_state->auth = auth;
  ready.server_state->web_files = files;
  // The same range test that limits the listening address is handed to the server state for
  // judging peers.
  ready.server_state->peer_allowed = is_tailnet_ip;
  auto served = serve(app, st, std::move(ready));
  if (!served) return failed(served.error());
  // False means the exit came first and the server is already shut down; neither a success nor a
  // failure is logged then.
  if (*served) state->activity_log("info", "remote", "Remote is on.");
}

void do_stop(const app::AppHandlePtr& app) {
  RemoteState& st = remote_state(*app);
  auto state = app->state<app::AppState>();
  std::optional<RunningServer> taken;
  {
    std::lock_guard lk(st.server_mu);
    // Taken out under the lock and shut down after it, so others who need server_mu do not wait
    // for the shutdown.
    taken = std::move(st.server);
    st.server.reset();
  }
  // With no server registered nothing is shut or logged, but the pairing is still cleared, the
  // devices saved and the phase set to off. That also clears an error left by a failed start.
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

void start(const app::AppHandlePtr& app, std::function<void()> done) {
  RemoteState& st = remote_state(*app);
  // done is called on the pool after the attempt, whether or not a server now runs; the outcome
  // has to be read from the phase. The captured handle keeps the app alive until then.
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

// Works at once on the calling thread instead of joining the queue, where a slow start could be
// ahead of it.
void on_exit(app::AppHandle& app) {
  auto st_ptr = app.states().get<RemoteState>();
  if (!st_ptr) return;
  RemoteState& st = *st_ptr;
  std::optional<RunningServer> taken;
  {
    std::lock_guard lk(st.server_mu);
    // Set in the same locked step that takes the server. It is not cleared again here, so a start
    // that is still queued returns early.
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

app::Later<RemoteStatus> remote_set_enabled(const StatePtr& state, const RemotePtr& st, const app::AppHandlePtr& app,
                                            bool enabled) {
  auto [later, promise] = app::make_later<RemoteStatus>();
  // Saved before the job is queued, because do_start reads the setting and would do nothing while
  // it is still off. If saving fails, the command ends with that error and neither start nor stop
  // runs.
  auto saved = state->settings_set("remote_enabled", json::Value(enabled));
  if (!saved) {
    promise.resolve(std::move(saved).take_error());
    return later;
  }
  // The answer is the status built after the job has ended. A start that failed therefore resolves
  // normally, with the phase "error" and its message inside the status.
  auto done = [state, st, promise = promise] { promise.resolve(build_status(*state, *st)); };
  if (enabled) start(app, done);
  else stop(app, done);
  return later;
}

Result<PairStartReply> remote_pair_start(const StatePtr& state, const RemotePtr& st) {
  std::string url;
  {
    // Only the address is copied under the lock; an empty one means that no server is registered.
    // The pairing itself runs without holding server_mu.
    std::lock_guard lk(st->server_mu);
    if (st->server) url = st->server->url;
  }
  if (url.empty()) return fail(ErrorCode::refused, "Remote is not running. Turn it on first.");
  auto auth = auth_store(*state, *st);
  auto reply = pair_start(*auth, url);
  if (reply) state->activity_log("info", "remote", "Pairing code shown (valid 5 minutes).");
  return reply;
}

// Goes through auth_store, so the device store is created if nothing has used it yet.
void remote_pair_cancel(const StatePtr& state, const RemotePtr& st) { clear_pairing(*auth_store(*state, *st)); }

Result<RemoteStatus> remote_revoke(const StatePtr& state, const RemotePtr& st, std::string id) {
  auto revoked = revoke(auth_store(*state, *st), *state, id);
  if (!revoked) return std::move(revoked).take_error();
  // Built after the revoke, so the reply carries the device list as it now stands.
  return build_status(*state, *st);
}

}  // namespace

void register_remote_commands(app::CommandTable& table) {
  using app::arg;
  using app::state;
  table.sync("remote_status", remote_status, state<app::AppState>(), state<RemoteState>());
  // Registered as async because its answer comes only when the queued start or stop has finished.
  // The sources listed after the function stand in the order of its parameters, here state, remote
  // state, app handle and the "enabled" argument.
  table.async("remote_set_enabled", remote_set_enabled, state<app::AppState>(), state<RemoteState>(), app::app_handle(),
              arg<bool>("enabled"));
  table.sync("remote_pair_start", remote_pair_start, state<app::AppState>(), state<RemoteState>());
  table.sync("remote_pair_cancel", remote_pair_cancel, state<app::AppState>(), state<RemoteState>());
  table.sync("remote_revoke", remote_revoke, state<app::AppState>(), state<RemoteState>(), arg<std::string>("id"));
}

}  // namespace mv::remote
