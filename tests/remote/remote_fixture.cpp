/*
 * Sets up what the phone-server tests run against and sends requests to the router without a
 * socket. External commands go through run_argv(), which reports failure in its result; the
 * certificate steps turn that into an exception, while NetLab stops early and leaves ok() false.
 * RouterTest::SetUp() fills one shared ServerState before building the router over it, so a test
 * can change that state between requests. send() asks the head check first and hands the request
 * on only when it passes; pair() and paired_token() take the same path.
 */
#include "remote/remote_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <sched.h>

#include "base/process.hpp"
#include "providers/secrets.hpp"
#include "remote/remote.hpp"

namespace mv::testing {

// A command that cannot be run gives code -1 with the reason in err. A status without an exit code
// also becomes -1, but out and err then hold what the command wrote, so callers need only test for
// 0.
Ran run_argv(const std::vector<std::string>& argv, int timeout_s, const std::string& input) {
  process::Command cmd;
  cmd.argv = argv;
  process::RunLimits limits;
  limits.timeout = std::chrono::seconds(timeout_s);
  limits.kill_group_on_exit = true;
  if (!input.empty()) limits.input = input;
  auto r = process::run(cmd, limits);
  Ran out;
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.code = r->status.code.value_or(-1);
  out.out = r->out;
  out.err = r->err;
  return out;
}

static void must(const std::vector<std::string>& argv) {
  auto r = run_argv(argv);
  if (r.code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

// The CA's key and certificate must exist before issue() signs with them. cert and key already
// name server.pem and server.key, the files that the stem "server" produces.
TestCa::TestCa(const fs::path& d) : dir(d), ca_cert(d / "ca.pem"), cert(d / "server.pem"), key(d / "server.key") {
  fs::create_directories(dir);
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        (dir / "ca.key").string(), "-out", ca_cert.string(), "-days", "2", "-subj", "/CN=Morrowvane test CA"});
  issue("server");
}

// Each call makes a fresh key, and the stem decides the file names, so repeating "server" replaces
// the pair that cert and key point to.
std::string TestCa::issue(const std::string& stem) {
  const fs::path k = dir / (stem + ".key"), csr = dir / (stem + ".csr"), c = dir / (stem + ".pem"), ext = dir / (stem + ".ext");
  // The temporary stream is closed at the end of this statement, so the extension file is complete
  // before openssl reads it below.
  std::ofstream(ext) << "subjectAltName=DNS:" << kTailnetName << ",IP:100.64.0.1\nextendedKeyUsage=serverAuth\n";
  must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", k.string(), "-out",
        csr.string(), "-subj", std::string("/CN=") + kTailnetName});
  must({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey", (dir / "ca.key").string(),
        "-CAcreateserial", "-out", c.string(), "-days", "2", "-extfile", ext.string()});
  return serial_of(c);
}

std::string TestCa::serial_of(const fs::path& c) const {
  auto r = run_argv({"openssl", "x509", "-in", c.string(), "-noout", "-serial"});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // openssl prints a line such as "serial=0A1B"; cutting up to the "=" leaves "0A1B".
  if (auto eq = s.find('='); eq != std::string::npos) s = s.substr(eq + 1);
  return s;
}

FakeTailscale::FakeTailscale(const fs::path& d) : dir(d), bin(source_dir() / "tests" / "fakes" / "tailscale_bin") {
  fs::create_directories(dir);
  ::setenv("MV_FAKE_TAILSCALE", dir.c_str(), 1);
}

void FakeTailscale::answer(const json::Value& answers) { std::ofstream(dir / "answers.json") << answers.dump(); }

// The status is dumped to a string first, so it is stored as text and not as a nested object. The
// certificate entry holds paths, not file contents.
json::Value FakeTailscale::running(const TestCa& ca, const std::string& ip_line) {
  json::Value status = {{"BackendState", "Running"},
                        {"Self", {{"DNSName", std::string(kTailnetName) + "."}, {"TailscaleIPs", {"100.64.0.1", "fd7a:115c:a1e0::1"}}}}};
  return {{"status", {{"out", status.dump()}}},
          {"ip", {{"out", ip_line}}},
          {"cert", {{"cert", ca.cert.string()}, {"key", ca.key.string()}}}};
}

std::vector<json::Value> FakeTailscale::argv() const {
  std::vector<json::Value> out;
  std::ifstream in(dir / "argv.log");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::Value::parse(line));
  return out;
}

NetLab::NetLab() {
  if (::unshare(CLONE_NEWNET) != 0) return;
  // Named namespaces are visible to the whole machine, so the pid keeps parallel test processes
  // apart. The name is set before the first step, which lets the destructor clean up after a step
  // that failed.
  phone_ = "mvphone-" + std::to_string(::getpid());
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "netns", "add", phone_},
      {"ip", "link", "add", "mvs0", "type", "veth", "peer", "name", "mvp0", "netns", phone_},
      {"ip", "addr", "add", "100.64.0.1/10", "dev", "mvs0"},
      {"ip", "link", "set", "mvs0", "up"},
      {"ip", "route", "add", "10.0.0.0/24", "dev", "mvs0"},
      {"ip", "-n", phone_, "link", "set", "lo", "up"},
      {"ip", "-n", phone_, "addr", "add", "100.64.0.9/10", "dev", "mvp0"},
      {"ip", "-n", phone_, "addr", "add", "100.64.0.10/10", "dev", "mvp0"},
      {"ip", "-n", phone_, "addr", "add", "10.0.0.5/24", "dev", "mvp0"},
      {"ip", "-n", phone_, "link", "set", "mvp0", "up"},
  };
  for (const auto& s : steps)
    if (run_argv(s).code != 0) return;
  // The addresses are usable once duplicate-address detection is done (IPv4 has none, but the
  // link needs a moment to come up).
  for (int i = 0; i < 50; ++i) {
    if (run_argv(in_phone({"ping", "-c1", "-W1", "100.64.0.1"}), 5).code == 0) break;
    ::usleep(100'000);
  }
  ok_ = true;
}

NetLab::~NetLab() {
  if (!phone_.empty()) (void)run_argv({"ip", "netns", "del", phone_});
}

std::vector<std::string> NetLab::in_phone(std::vector<std::string> argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", phone_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// ---- the router in-process --------------------------------------------------------------------

void RouterTest::SetUp() {
  AppTest::SetUp();
  state().parts.manage(std::make_shared<providers::secrets::SecretStore>(keyring));
  host = std::make_shared<CountingHost>(state_ptr(), driver().app());
  files = std::make_shared<remote::WebFiles>(std::nullopt);
  server = std::make_shared<remote::ServerState>();
  server->host = host;
  server->auth = std::make_shared<remote::AuthStore>(std::vector<remote::Device>{});
  server->web_files = files;
  server->peer_allowed = remote::is_tailnet_ip;
  handler = remote::router(server);
}

void RouterTest::TearDown() { AppTest::TearDown(); }

// The ServerState is kept, so devices paired before the rebuild stay paired.
void RouterTest::use_routes(std::vector<remote::Route> routes) { handler = remote::router(server, std::move(routes)); }

remote::Response RouterTest::send(std::string method, std::string target, std::vector<remote::Header> headers,
                                  std::string body, const std::string& peer) {
  remote::Request req;
  req.method = std::move(method);
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.headers = std::move(headers);
  // Taken before the move below, after which body no longer has a dependable size.
  req.content_length = body.size();
  req.body = std::move(body);
  req.peer = boost::asio::ip::make_address(peer);
  if (auto refused = handler.check_head(req)) return *refused;
  // Shared with the callback, which may still fire after the wait below has given up and this
  // function has returned.
  auto done = std::make_shared<std::promise<remote::Response>>();
  auto answer = done->get_future();
  handler.handle(std::move(req), [done](remote::Response r) { done->set_value(std::move(r)); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return answer.get();
}

remote::Response RouterTest::pair(const std::string& secret, const std::string& name, const std::string& peer) {
  json::Value body = {{"secret", secret}, {"name", name}};
  return send("POST", "/api/pair", {{"content-type", "application/json"}}, body.dump(), peer);
}

std::string RouterTest::open_pairing() {
  auto reply = remote::pair_start(*server->auth, "https://mv-test.tail1234.ts.net:47821");
  EXPECT_TRUE(reply.ok());
  // The secret is the URL's fragment, the part after "#".
  return reply->url.substr(reply->url.find('#') + 1);
}

// Spends one pairing attempt of the default peer, which counts toward the per-minute limit.
std::string RouterTest::paired_token(const std::string& name) {
  auto r = pair(open_pairing(), name);
  EXPECT_EQ(r.status, 200u) << r.body;
  return json::Value::parse(r.body).value("token", "");
}

}  // namespace mv::testing
