#pragma once
// What the phone server's tests share: a test CA with a server certificate for the tailnet
// name, the Tailscale stand-in's answers, a network namespace with a phone beside the server,
// a counting RemoteHost, and a client that calls the router in-process.

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "providers/secret_backend_fake.hpp"
#include "remote/router.hpp"
#include "support/app_test.hpp"

namespace mv::testing {

namespace fs = std::filesystem;

inline constexpr const char* kTailnetName = "mv-test.tail1234.ts.net";

// openssl's CA and a certificate for kTailnetName (and 100.64.0.1) signed by it.
struct TestCa {
  explicit TestCa(const fs::path& dir);
  // Another certificate of the same CA for the same name (a renewal); gives its serial.
  std::string issue(const std::string& stem);
  std::string serial_of(const fs::path& cert) const;
  fs::path dir, ca_cert, cert, key;
};

// The stand-in's folder: answers.json and argv.log.
struct FakeTailscale {
  explicit FakeTailscale(const fs::path& dir);
  void answer(const json::Value& answers);
  // A running tailnet with this certificate.
  static json::Value running(const TestCa& ca, const std::string& ip_line = "100.64.0.1\n");
  std::vector<json::Value> argv() const;
  fs::path dir;
  fs::path bin;  // the folder to put first on PATH
};

// The test process's own network namespace (gone with the process) with the server's address
// 100.64.0.1/10 on a veth whose other end is in the phone's named namespace, which holds
// 100.64.0.9/10 and 10.0.0.5/24. The phone's namespace is removed by the destructor.
class NetLab {
 public:
  NetLab();
  ~NetLab();
  bool ok() const { return ok_; }
  const std::string& phone() const { return phone_; }
  // argv run inside the phone's namespace.
  std::vector<std::string> in_phone(std::vector<std::string> argv) const;

 private:
  bool ok_ = false;
  std::string phone_;
};

// Runs a command (argv, no shell) and gives its exit code and output.
struct Ran {
  int code = -1;
  std::string out, err;
};
Ran run_argv(const std::vector<std::string>& argv, int timeout_s = 30, const std::string& input = "");

// A RemoteHost over the test's state that counts what the handlers ask of it.
class CountingHost final : public remote::RemoteHost {
 public:
  CountingHost(std::shared_ptr<app::AppState> state, app::AppHandle& app) : state_(std::move(state)), app_(app) {}
  app::AppState& app_state() override {
    ++calls;
    return *state_;
  }
  app::AppHandle& app() override { return app_; }
  Result<std::string> start_run(runs::AgentConfig) override { return (++calls, std::string("run-1")); }
  Result<std::string> resume_run(const std::string&, runs::AgentConfig) override { return (++calls, std::string("run-2")); }
  Result<std::string> follow_up(const std::string&, std::string, std::optional<runs::AccessMode>, std::optional<runs::Harness>,
                                std::optional<std::string>) override {
    return (++calls, std::string("run-3"));
  }
  GitPrograms git_programs() override { return (++calls, GitPrograms{"git", "gh"}); }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<app::AppState> state_;
  app::AppHandle& app_;
};

// The application state with a fake keyring, a server state around it and the router.
class RouterTest : public AppTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Rebuilds the router with these routes below "/api" (api_routes() when not called).
  void use_routes(std::vector<remote::Route> routes);
  // One request through the router, from `peer`.
  remote::Response send(std::string method, std::string target, std::vector<remote::Header> headers = {},
                        std::string body = "", const std::string& peer = "100.64.0.9");
  // POST /api/pair with this secret (and name).
  remote::Response pair(const std::string& secret, const std::string& name = "Test phone",
                        const std::string& peer = "100.64.0.9");
  // A paired device's token, through a real pairing.
  std::string paired_token(const std::string& name = "Test phone");
  std::string open_pairing();

  std::shared_ptr<providers::secrets::FakeBackend> keyring = std::make_shared<providers::secrets::FakeBackend>();
  std::shared_ptr<CountingHost> host;
  std::shared_ptr<remote::ServerState> server;
  std::shared_ptr<remote::WebFiles> files;
  remote::Handler handler;
};

}  // namespace mv::testing
