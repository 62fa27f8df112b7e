// The phone server's listener on its own over loopback: the TLS it offers, and what it does when
// the program has no descriptor left.
#include "remote/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "remote/remote_fixture.hpp"
#include "support/descriptor_child.hpp"
#include "support/descriptors_taken.hpp"

namespace mv::testing {
namespace {

// A listening socket on 127.0.0.1 at a port the system picks.
int loopback_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

remote::Handler hello() {
  remote::Handler h;
  h.check_head = [](const remote::Request&) -> std::optional<remote::Response> { return std::nullopt; };
  h.handle = [](remote::Request, remote::Respond respond) {
    remote::Response r;
    r.body = "hello";
    respond(std::move(r));
  };
  return h;
}

// A self-signed certificate of this key kind ("rsa" or "ec") for 127.0.0.1: <kind>.pem, <kind>.key.
bool self_signed(const fs::path& dir, const std::string& kind) {
  std::vector<std::string> argv = {"openssl", "req",  "-x509", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                                   "-keyout", (dir / (kind + ".key")).string(), "-out", (dir / (kind + ".pem")).string(),
                                   "-newkey"};
  if (kind == "rsa") argv.push_back("rsa:2048");
  else argv.insert(argv.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  return run_argv(argv).code == 0;
}

std::shared_ptr<remote::HttpsServer> serve(const fs::path& dir, const std::string& kind, std::uint16_t& port,
                                           unsigned threads = 2) {
  const int fd = loopback_listener(port);
  if (fd < 0) return nullptr;
  auto tls = remote::TlsConfig::from_files(dir / (kind + ".pem"), dir / (kind + ".key"));
  if (!tls) return nullptr;
  remote::ServerLimits limits;
  limits.threads = threads;
  auto s = remote::HttpsServer::start(fd, std::make_shared<remote::TlsSlot>(*tls), hello(), limits, nullptr);
  return s ? *s : nullptr;
}

// TLS 1.2 only with ECDHE key exchange and authenticated encryption, whatever the key: no static
// RSA, no CBC, no SHA-1 MAC, no finite-field DHE. TLS 1.3 stays as it is.
TEST(PhoneTls, TlsTwelveOffersOnlyEcdheWithAead) {
  auto t = files::TempDir::create("mv-tls-");
  ASSERT_TRUE(t);
  ASSERT_TRUE(self_signed(t->path(), "rsa"));
  ASSERT_TRUE(self_signed(t->path(), "ec"));
  std::map<std::string, std::pair<std::shared_ptr<remote::HttpsServer>, std::uint16_t>> servers;
  for (const std::string kind : {"rsa", "ec"}) {
    std::uint16_t port = 0;
    auto s = serve(t->path(), kind, port);
    ASSERT_TRUE(s) << kind;
    servers[kind] = {s, port};
  }
  struct Row {
    std::string key, version, cipher;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"rsa", "-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"rsa", "-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384", true},
      {"rsa", "-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305", true},
      {"ec", "-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ec", "-tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"rsa", "-tls1_2", "AES128-GCM-SHA256", false},            // static RSA key exchange
      {"rsa", "-tls1_2", "AES256-GCM-SHA384", false},            // static RSA key exchange
      {"rsa", "-tls1_2", "AES128-SHA", false},                   // static RSA, CBC, SHA-1
      {"rsa", "-tls1_2", "AES256-SHA256", false},                // static RSA, CBC
      {"rsa", "-tls1_2", "ECDHE-RSA-AES128-SHA", false},         // CBC, SHA-1
      {"rsa", "-tls1_2", "ECDHE-RSA-AES256-SHA384", false},      // CBC
      {"rsa", "-tls1_2", "DHE-RSA-AES128-GCM-SHA256", false},    // finite-field DHE
      {"ec", "-tls1_2", "ECDHE-ECDSA-AES128-SHA", false},        // CBC, SHA-1
      {"ec", "-tls1_2", "ECDHE-ECDSA-AES128-SHA256", false},     // CBC
      {"rsa", "-tls1_3", "", true},
      {"ec", "-tls1_3", "", true},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(servers[r.key].second), r.version};
    // The client offers the suite even where its own default level would not.
    if (!r.cipher.empty()) argv.insert(argv.end(), {"-cipher", r.cipher + ":@SECLEVEL=0"});
    const Ran ran = run_argv(argv, 20, "\n");
    // Judged by what the handshake agreed: the server may close a connection that sends no request.
    const bool agreed = ran.out.find("Cipher is ") != std::string::npos && ran.out.find("Cipher is (NONE)") == std::string::npos;
    EXPECT_EQ(agreed, r.ok) << r.key << " " << r.version << " " << r.cipher << "\n" << ran.out.substr(0, 600) << ran.err;
    if (r.ok && !r.cipher.empty()) {
      EXPECT_NE(ran.out.find("Cipher is " + r.cipher), std::string::npos) << r.cipher;
    }
  }
}

// Started with no descriptor left for its event loops, the phone server says so in a sentence
// (not Asio's words for its parts) and keeps nothing of the listener; once descriptors are back
// it starts.
TEST(PhoneServerOutOfDescriptors, StartingAnswersASentence) {
  auto t = files::TempDir::create("mv-tls-");
  ASSERT_TRUE(t);
  ASSERT_TRUE(self_signed(t->path(), "ec"));
  auto tls = remote::TlsConfig::from_files(t->path() / "ec.pem", t->path() / "ec.key");
  ASSERT_TRUE(tls) << tls.error();
  std::uint16_t port = 0;
  const int fd = loopback_listener(port);
  ASSERT_GE(fd, 0);
  remote::ServerLimits limits;
  limits.threads = 4;
  DescriptorsTaken taken(1);
  ASSERT_TRUE(taken.taking());
  auto refused = remote::HttpsServer::start(fd, std::make_shared<remote::TlsSlot>(*tls), hello(), limits, nullptr);
  taken.give_back();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not start the server: Too many open files (os error 24).");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the listener is closed";
  auto again = serve(t->path(), "ec", port, 4);
  EXPECT_NE(again, nullptr);
}

// With every descriptor of the program taken, connections wait in the backlog while the listener
// rests (it does not spin) and are answered once descriptors come back; the program lives on.
// The server has more threads than the first connections reach, so a thread whose event loop
// was made lazily would need a descriptor here.
TEST(PhoneServerOutOfDescriptors, TheListenerRestsAndAnswersOnceDescriptorsComeBack) {
  auto t = files::TempDir::create("mv-tls-");
  ASSERT_TRUE(t);
  ASSERT_TRUE(self_signed(t->path(), "ec"));
  const fs::path dir = t->path();
  DescriptorChild child(64, [&]() -> std::uint16_t {
    std::uint16_t port = 0;
    static std::shared_ptr<remote::HttpsServer> keep = serve(dir, "ec", port, 4);  // until the child is killed
    return keep ? port : 0;
  });
  ASSERT_NE(child.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(child.port()) + "/";
  ASSERT_TRUE(child.take_all());
  std::vector<std::future<Ran>> calls;
  for (const std::string proto : {"--http1.1", "--http2"})
    calls.push_back(std::async(std::launch::async, [=] {
      return run_argv({"curl", "-sSk", proto, "--max-time", "20", url}, 30);
    }));
  EXPECT_LT(child.cpu_in(std::chrono::milliseconds(1500)), 0.5) << "CPU seconds in 1.5 s while out of descriptors";
  EXPECT_TRUE(child.alive());
  ASSERT_TRUE(child.give_back());
  for (auto& c : calls) {
    const Ran r = c.get();
    EXPECT_EQ(r.out, "hello") << r.err;
  }
  EXPECT_EQ(run_argv({"curl", "-sSk", "--max-time", "20", url}, 30).out, "hello");
  EXPECT_TRUE(child.alive());
}

}  // namespace
}  // namespace mv::testing
