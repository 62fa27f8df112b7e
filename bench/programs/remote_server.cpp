// The phone server alone, for bench/remote_vs_nginx.sh: the real router and HTTPS server over a
// fresh data folder with one paired device, on a tailnet address of the caller's network
// namespace. Prints "ready <token>" once it listens; ends on SIGTERM or SIGINT.
//
//   mv_remote_server ADDRESS PORT CERT KEY THREADS DATA_DIR
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"
#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "remote/auth.hpp"
#include "remote/https_server.hpp"
#include "remote/remote.hpp"
#include "remote/router.hpp"

namespace {
class BenchApp final : public mv::app::AppHandle {
 public:
  void emit(const std::string&, const mv::json::Ordered&) override {}
  mv::app::StateRegistry& states() override { return states_; }
  mv::app::Runtime& runtime() override { return runtime_; }

 private:
  mv::app::StateRegistry states_;
  mv::app::Runtime runtime_;
};
}  // namespace

int main(int argc, char** argv) {
  using namespace mv;
  if (argc != 7) {
    std::cerr << "usage: mv_remote_server ADDRESS PORT CERT KEY THREADS DATA_DIR\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto app = std::make_shared<BenchApp>();
  auto state = app::AppState::open(argv[6]);
  if (!state) {
    std::cerr << state.error() << "\n";
    return 1;
  }
  app->states().manage(*state);
  (*state)->parts.manage(std::make_shared<providers::secrets::SecretStore>(std::make_shared<providers::secrets::FakeBackend>()));
  auto auth = std::make_shared<remote::AuthStore>(std::vector<remote::Device>{});
  const std::string token = remote::random_hex(32);
  remote::add_device(*auth, {remote::random_hex(8), "Bench phone", "t", "t"}, remote::token_digest(token));
  // Nineteen more devices: the check compares with every stored token.
  for (int i = 0; i < 19; ++i)
    remote::add_device(*auth, {remote::random_hex(8), "Other", "t", "t"}, remote::token_digest(remote::random_hex(32)));

  auto server_state = std::make_shared<remote::ServerState>();
  server_state->host = remote::make_host(app);
  server_state->auth = auth;
  server_state->web_files = std::make_shared<remote::WebFiles>(std::nullopt);
  server_state->peer_allowed = remote::is_tailnet_ip;
  auto tls = remote::TlsConfig::from_files(argv[3], argv[4]);
  if (!tls) {
    std::cerr << tls.error() << "\n";
    return 1;
  }
  auto listener = remote::listen_tailnet(boost::asio::ip::make_address(argv[1]), static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (!listener) {
    std::cerr << listener.error() << "\n";
    return 1;
  }
  remote::ServerLimits limits;
  limits.threads = static_cast<unsigned>(std::atoi(argv[5]));
  limits.connections = 4096;
  limits.per_peer = 4096;  // every load client comes from one address
  auto server = remote::HttpsServer::start(*listener, std::make_shared<remote::TlsSlot>(*tls), remote::router(server_state),
                                           limits, [](std::string m) { std::cerr << m << "\n"; });
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  std::cout << "ready " << token << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->shutdown();
  return 0;
}
