// The phone server's listener on its own over loopback: the TLS it offers, what it does when
// the program has no descriptor left, and what it holds for HTTP/2 clients that do not read.
#include "remote/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <thread>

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
                                           unsigned threads = 2, remote::ServerLimits limits = {},
                                           remote::Handler handler = hello()) {
  const int fd = loopback_listener(port);
  if (fd < 0) return nullptr;
  auto tls = remote::TlsConfig::from_files(dir / (kind + ".pem"), dir / (kind + ".key"));
  if (!tls) return nullptr;
  limits.threads = threads;
  auto s = remote::HttpsServer::start(fd, std::make_shared<remote::TlsSlot>(*tls), std::move(handler), limits, nullptr);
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

// ---- clients that do not read ----

constexpr std::size_t kAnswer = 64 * 1024;

// "/big": 64 KiB of the answer's own; "/stream": 16 KiB pieces every millisecond, from a thread
// of the test, until the writer reads closed() (or 10 s passed); anything else "hello".
struct UnreadRoutes {
  std::atomic<int> pieces{0};
  std::atomic<bool> producer_stopped{false};
  std::vector<std::thread> producers;
  std::mutex mu;
  ~UnreadRoutes() {
    for (auto& t : producers) t.join();
  }
  remote::Handler handler() {
    remote::Handler h;
    h.check_head = [](const remote::Request&) -> std::optional<remote::Response> { return std::nullopt; };
    h.handle = [this](remote::Request req, remote::Respond respond) {
      remote::Response r;
      if (req.path == "/big") r.body.assign(kAnswer, 'b');
      else if (req.path == "/stream") r.stream = [this](std::shared_ptr<remote::BodyWriter> w) { produce(w); };
      else r.body = "hello";
      respond(std::move(r));
    };
    return h;
  }
  void produce(std::shared_ptr<remote::BodyWriter> w) {
    std::lock_guard lk(mu);
    producers.emplace_back([this, w] {
      for (int i = 0; i < 10'000 && !w->closed(); ++i) {
        w->push(std::string(16 * 1024, 's'));
        ++pieces;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a producer's pace, not a wait
      }
      producer_stopped = w->closed();
    });
  }
};

struct Unread {
  Ran ran;
  json::Value settled;
};

// Runs the client that never reads (tests/remote/programs/h2_unread.py) on its own thread; `while_held`
// runs once every stream has its head or its reset, while the client still holds them.
Unread unread_client(const fs::path& dir, std::uint16_t port, const std::string& path, int connections, int streams,
                     const std::string& until, const std::function<void()>& while_held = {}) {
  const fs::path settled = dir / ("settled-" + std::to_string(port) + path.substr(1));
  auto client = std::async(std::launch::async, [=] {
    return run_argv(
        {"python3", (source_dir() / "tests/remote/programs/h2_unread.py").string(), "127.0.0.1", std::to_string(port),
         path, std::to_string(connections), std::to_string(streams), settled.string(), until},
        150);
  });
  Unread u;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(settled) && std::chrono::steady_clock::now() < limit &&
         client.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {}
  if (auto text = files::read_file(settled, 1 << 16)) {
    if (auto v = json::parse_sorted(*text)) u.settled = *v;
  }
  if (while_held && u.settled.is_object()) while_held();
  u.ran = client.get();
  return u;
}

std::int64_t field(const json::Value& v, const char* name) {
  return v.is_object() && v.contains(name) ? v[name].get<std::int64_t>() : -1;
}

// A certificate in a folder of its own, and servers over UnreadRoutes with the limits asked.
class PhoneServerUnreadStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = files::TempDir::create("mv-tls-");
    ASSERT_TRUE(t);
    dir_ = std::make_unique<files::TempDir>(std::move(*t));
    ASSERT_TRUE(self_signed(dir(), "ec"));
  }
  const fs::path& dir() const { return dir_->path(); }
  std::shared_ptr<remote::HttpsServer> start(UnreadRoutes& routes, const remote::ServerLimits& limits) {
    auto server = serve(dir(), "ec", port_, 2, limits, routes.handler());
    EXPECT_NE(server, nullptr);
    return server;
  }
  // The client's last line once every stream it was answered on was reset.
  json::Value until_reset(const std::string& path, int connections, int streams) {
    const Unread u = unread_client(dir(), port_, path, connections, streams, "reset");
    auto done = json::parse_sorted(u.ran.out);
    EXPECT_TRUE(done) << u.ran.out << u.ran.err;
    return done ? *done : json::Value();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<files::TempDir> dir_;
  std::uint16_t port_ = 0;
};

// Streams whose window never opens hold no more than the connection's, the address's and the
// server's budgets allow, and none past the connection's count: past them a stream is refused
// before or after its handler, never left hanging; what the server reports held is exactly the
// answers the client holds. Another address is answered in full meanwhile, even when the whole
// server's budget is spent (a connection holding nothing may take one answer).
TEST_F(PhoneServerUnreadStreams, ClientsThatDoNotReadAreHeldWithinTheBudgets) {
  struct Case {
    const char* what;
    std::size_t conn_bytes, peer_bytes, all_bytes;
    std::uint32_t streams;
    int connections, per_connection;
    std::int64_t at_least, at_most;  // answers the client holds
  };
  const Case cases[] = {
      {"streams of a connection", 1u << 20, 16u << 20, 48u << 20, 4, 2, 12, 8, 8},
      {"bytes of a connection", 200 * 1024, 16u << 20, 48u << 20, 32, 2, 12, 6, 6},
      {"bytes of an address", 1u << 20, 300 * 1024, 48u << 20, 32, 3, 8, 4, 4},
      {"bytes of the server", 1u << 20, 16u << 20, 300 * 1024, 32, 3, 8, 4, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remote::ServerLimits limits;
    limits.queued_bytes = c.conn_bytes;
    limits.peer_queued_bytes = c.peer_bytes;
    limits.all_queued_bytes = c.all_bytes;
    limits.queued_streams = c.streams;
    limits.stalled = std::chrono::minutes(5);  // the streams stay stalled through the test
    UnreadRoutes routes;
    auto server = start(routes, limits);
    ASSERT_NE(server, nullptr);
    remote::QueuedNow held;
    Ran honest;
    const Unread u = unread_client(dir(), port(), "/big", c.connections, c.per_connection, "60", [&] {
      held = server->queued();
      honest = run_argv({"curl", "-sSk", "--http2", "--interface", "127.0.0.2", "--max-time", "20", "-o", "/dev/null",
                         "-w", "%{http_code} %{size_download}", "https://127.0.0.1:" + std::to_string(port()) + "/big"},
                        30);
      server->shutdown();  // the client's connections close, and it reports
    });
    ASSERT_TRUE(u.settled.is_object()) << u.ran.out << u.ran.err;
    const std::int64_t answered = field(u.settled, "answered"), refused = field(u.settled, "refused");
    EXPECT_EQ(answered + refused, c.connections * c.per_connection) << json::write(u.settled);
    EXPECT_GE(answered, c.at_least);
    EXPECT_LE(answered, c.at_most);
    EXPECT_EQ(field(u.settled, "data"), 0);
    EXPECT_EQ(held.bytes, static_cast<std::size_t>(answered) * kAnswer);
    EXPECT_EQ(held.streams, static_cast<std::size_t>(answered));
    EXPECT_EQ(honest.out, "200 " + std::to_string(kAnswer)) << honest.err;
  }
}

// An answer whose client takes none of its bytes for the stall limit is reset, and everything
// it held goes back: the server keeps nothing for the client that never reads.
TEST_F(PhoneServerUnreadStreams, AStalledAnswerIsResetAndGivesBackItsBytes) {
  remote::ServerLimits limits;
  limits.stalled = std::chrono::milliseconds(200);
  UnreadRoutes routes;
  auto server = start(routes, limits);
  ASSERT_NE(server, nullptr);
  const json::Value done = until_reset("/big", 2, 5);
  EXPECT_EQ(field(done, "answered"), 10);
  EXPECT_EQ(field(done, "reset"), 10);
  EXPECT_EQ(done.value("codes", json::Value()).dump(), R"({"8":10})") << "each reset is a CANCEL";
  EXPECT_EQ(field(done, "closed"), 0) << "the connections stay; only their stalled streams go";
  EXPECT_EQ(server->queued().bytes, 0u);
  EXPECT_EQ(server->queued().streams, 0u);
}

// A streamed answer whose window never opens is reset once its pieces pass the connection's
// budget, and its producer reads closed() and stops: nothing more is made for it.
TEST_F(PhoneServerUnreadStreams, AStreamNobodyReadsIsResetAndItsProducerStops) {
  remote::ServerLimits limits;
  limits.queued_bytes = 256 * 1024;
  limits.stalled = std::chrono::minutes(5);  // the budget, not the stall, ends it
  UnreadRoutes routes;
  auto server = start(routes, limits);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(field(until_reset("/stream", 1, 1), "reset"), 1);
  {
    std::lock_guard lk(routes.mu);
    for (auto& p : routes.producers) p.join();
    routes.producers.clear();
  }
  EXPECT_TRUE(routes.producer_stopped);
  EXPECT_LT(routes.pieces.load(), 10'000);
  EXPECT_EQ(server->queued().bytes, 0u);
}

// Over HTTP/1.1 a streamed answer whose client reads nothing ends once its chunks waiting pass
// the connection's budget, and its producer stops.
TEST_F(PhoneServerUnreadStreams, AnHttp1StreamNobodyReadsEndsAndItsProducerStops) {
  remote::ServerLimits limits;
  limits.queued_bytes = 256 * 1024;
  UnreadRoutes routes;
  auto server = start(routes, limits);
  ASSERT_NE(server, nullptr);
  const fs::path done = dir() / "done";
  auto client = std::async(std::launch::async, [&] {
    return run_argv({"python3", (source_dir() / "tests/remote/programs/h2_unread.py").string(), "--http1", "127.0.0.1",
                     std::to_string(port()), "/stream", done.string()},
                    150);
  });
  // The producer starts once the request is read, and stops when its writer reads closed().
  while (routes.pieces.load() == 0 && client.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  {
    std::lock_guard lk(routes.mu);
    for (auto& p : routes.producers) p.join();
    routes.producers.clear();
  }
  EXPECT_TRUE(routes.producer_stopped);
  EXPECT_LT(routes.pieces.load(), 10'000);
  ASSERT_TRUE(files::write_new(done, "", 0600).ok());
  EXPECT_EQ(client.get().out, "{}\n");
}

}  // namespace
}  // namespace mv::testing
