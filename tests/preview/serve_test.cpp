// The static preview server over real loopback connections.
#include "preview/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "preview/wire.hpp"
#include "support/descriptor_child.hpp"

namespace mv::preview {
namespace {

namespace fs = std::filesystem;
using namespace mv::testing;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

constexpr const char* kCanary = "CANARY-SECRET";

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = files::TempDir::create("mv-serve-");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    const fs::path base = tmp_->path();
    root_ = base / "site";
    fs::create_directories(root_);
    write(root_ / "a.txt", std::string(100, 'x'));
    write(root_ / "page.html", "<p>page</p>");
    write(root_ / "my page.html", "spaced");
    write(root_ / "a+b.txt", "plus");
    write(root_ / "a" / "b.txt", "nested");
    write(root_ / "docs" / "index.html", "docs index");
    write(root_ / "empty.txt", "");
    fs::create_directories(root_ / "sub");
    write(root_ / ".env", kCanary);
    write(root_ / ".git" / "config", kCanary);
    write(root_ / "sub" / ".hidden.txt", kCanary);
    write(base / "outside.txt", kCanary);
    fs::create_symlink(".env", root_ / "leak.txt");
    fs::create_symlink(".git", root_ / "gitdir");
    fs::create_symlink(base / "outside.txt", root_ / "out.txt");
    fs::create_symlink("../outside.txt", root_ / "out-rel.txt");
    fs::create_symlink(root_ / "a.txt", root_ / "abs-inside.txt");
    fs::create_symlink("a", root_ / "alink");
    root_ = fs::canonical(root_);
    start();
  }
  void TearDown() override {
    server_.reset();
    pool_.reset();
  }

  void start(ServeLimits limits = {}) {
    server_.reset();
    state_ = std::make_shared<StaticServerState>();
    state_->root = root_;
    state_->token = random_hex(16);
    if (!pool_) pool_ = std::make_unique<ServePool>(2);
    auto s = StaticServer::start(*pool_, state_, std::nullopt, limits);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    port_ = server_->port();
  }
  std::string t(const std::string& rest = "") const { return "/" + state_->token + rest; }

  std::optional<files::TempDir> tmp_;
  fs::path root_;
  std::unique_ptr<ServePool> pool_;
  std::shared_ptr<StaticServerState> state_;
  std::shared_ptr<StaticServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServeTest, AnswersEachRequestAsItsRowSays) {
  struct Row {
    std::string method, target, extra;
    int status;
    std::string body;  // expected body (exact) when not empty
  };
  const std::string T = "/" + state_->token;
  const std::vector<Row> rows = {
      {"GET", "/", "", 404, "Not Found"},
      {"GET", "/favicon.ico", "", 404, "Not Found"},
      {"GET", T + "/a.txt", "", 200, std::string(100, 'x')},
      {"GET", T + "/docs/", "", 200, "docs index"},
      {"GET", T + "/docs", "", 200, "docs index"},
      {"GET", T + "/sub/", "", 404, "Not Found"},
      {"GET", T + "/my%20page.html", "", 200, "spaced"},
      {"GET", T + "/a+b.txt", "", 200, "plus"},
      {"GET", T + "/a%2Fb.txt", "", 200, "nested"},
      {"GET", T + "/page.html?v=3", "", 200, "<p>page</p>"},
      {"GET", T + "/alink/b.txt", "", 200, "nested"},
      {"GET", T + "/abs-inside.txt", "", 200, std::string(100, 'x')},
      {"GET", T + "/x%4", "", 404, "Not Found"},
      {"GET", T + "/x%zz", "", 404, "Not Found"},
      {"GET", T + "/missing.txt", "", 404, "Not Found"},
      {"GET", "/" + std::string(32, '0') + "/a.txt", "", 404, "Not Found"},
      {"POST", T + "/a.txt", "Content-Length: 0\r\n", 405, "Method Not Allowed"},
      {"DELETE", "/", "", 405, "Method Not Allowed"},
      {"GET", T + "/missing", "Service-Worker: script\r\n", 403, "Forbidden"},
      {"HEAD", T + "/a.txt", "", 200, ""},
  };
  for (const auto& r : rows) {
    Reply a = http_get(port_, r.target, r.extra, r.method);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.target;
    if (!r.body.empty()) {
      EXPECT_EQ(a.body, r.body) << r.method << " " << r.target;
    }
  }
  // HEAD: the head of the GET, no body.
  Reply head = http_get(port_, T + "/a.txt", "Range: bytes=0-9\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(head.header("content-range"), "bytes 0-9/100");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ServeTest, TheRootIsItsIndexOrTheListing) {
  for (const std::string& target : {t(), t("/"), t("/./"), t("//")}) {
    Reply a = http_get(port_, target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_NE(a.body.find("<h3>No index.html yet</h3>"), std::string::npos) << target;
    EXPECT_EQ(a.body.find(".env"), std::string::npos);
  }
  write(root_ / "index.html", "home");
  EXPECT_EQ(http_get(port_, t("/")).body, "home");
}

TEST_F(ServeTest, TheHostMustBeThisServersLoopbackAddress) {
  const std::string p = std::to_string(port_);
  const std::vector<std::pair<std::string, int>> hosts = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200}, {"Host: localhost:" + p + "\r\n", 200},
      {"Host: LOCALHOST:" + p + "\r\n", 400}, {"Host: 127.0.0.1\r\n", 400},
      {"Host: [::1]:" + p + "\r\n", 400},     {"Host: evil.example:" + p + "\r\n", 400},
      {"", 400},
  };
  for (const auto& [host, status] : hosts) {
    Reply a = http_exchange(port_, "GET " + t("/a.txt") + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, status) << host;
  }
}

// Nothing outside the folder and nothing hidden comes out, however the path is written and
// wherever links point.
TEST_F(ServeTest, NoTraversalEscapes) {
  const std::vector<std::string> corpus = {
      "/../outside.txt",     "/%2e%2e/outside.txt",   "/%2e%2e%2foutside.txt", "/%252e%252e/outside.txt",
      "/.env",               "/%2eenv",               "/a/..%2f.env",          "/%00.env",
      "/a.txt%00",           "/a%5cb.txt",            "/..%5c.env",            "/%c0%ae%c0%ae/outside.txt",
      "/%c0%ae%c0%ae%2foutside.txt",                  "/.git/config",          "/a/.git/config",
      "/C:/x",               "/leak.txt",             "/gitdir/config",        "/out.txt",
      "/out-rel.txt",        "/sub/.hidden.txt",      "/sub/%2e%68idden.txt",  "//../outside.txt",
      "/./.env",             "/a/../../outside.txt",  "/alink/../.env",
  };
  int escapes = 0;
  for (const auto& rest : corpus) {
    Reply a = http_get(port_, t(rest));
    if (a.raw.find(kCanary) != std::string::npos) {
      ++escapes;
      ADD_FAILURE() << "escaped: " << rest;
    }
    EXPECT_EQ(a.status, 404) << rest;
  }
  EXPECT_EQ(escapes, 0);
}

TEST_F(ServeTest, RangesAndHeaders) {
  struct Row {
    std::string range;
    int status;
    std::string content_range;
    std::size_t length;
  };
  const std::vector<Row> rows = {
      {"bytes=0-9", 206, "bytes 0-9/100", 10},     {"bytes=90-", 206, "bytes 90-99/100", 10},
      {"bytes=-10", 206, "bytes 90-99/100", 10},   {"bytes=-500", 206, "bytes 0-99/100", 100},
      {"bytes=50-1000", 206, "bytes 50-99/100", 50}, {"bytes= 2 - 3", 206, "bytes 2-3/100", 2},
      {"bytes=100-", 416, "bytes */100", 21},      {"bytes=-0", 416, "bytes */100", 21},
      {"bytes=5-3", 416, "bytes */100", 21},       {"bytes=abc", 416, "bytes */100", 21},
      {"bytes=", 416, "bytes */100", 21},          {"bytes=0-1,5-6", 200, "", 100},
      {"items=0-1", 200, "", 100},
  };
  for (const auto& r : rows) {
    Reply a = http_get(port_, t("/a.txt"), "Range: " + r.range + "\r\n");
    EXPECT_EQ(a.status, r.status) << r.range;
    EXPECT_EQ(a.header("content-range").value_or(""), r.content_range) << r.range;
    EXPECT_EQ(a.body.size(), r.length) << r.range;
  }
  EXPECT_EQ(http_get(port_, t("/empty.txt"), "Range: bytes=0-\r\n").header("content-range"), "bytes */0");

  // Every answer carries the fixed headers; only HTML carries the policy.
  for (const std::string& target : {t("/a.txt"), t("/page.html"), t("/"), t("/missing"), std::string("/")}) {
    Reply a = http_get(port_, target);
    EXPECT_EQ(a.header("cache-control"), "no-store") << target;
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << target;
    EXPECT_EQ(a.header("referrer-policy"), "no-referrer") << target;
    EXPECT_EQ(a.header("accept-ranges"), "bytes") << target;
    EXPECT_FALSE(a.header("etag") || a.header("last-modified")) << target;
    const bool html = target == t("/page.html") || target == t("/");
    EXPECT_EQ(a.header("content-security-policy").has_value(), html) << target;
  }
  EXPECT_EQ(http_get(port_, t("/a.txt")).header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ServeTest, ARequestWaitsItsTurnForAPermit) {
  ServeLimits limits;
  limits.permit_wait = std::chrono::milliseconds(500);
  start(limits);
  // With every permit taken a request waits (its activity counted), and a permit given back
  // answers it.
  state_->request_permits.set_free(0);
  const auto before = state_->last_request();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto waiting = std::async(std::launch::async, [&] { return http_get(port_, t("/a.txt")).status; });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_GT(state_->last_request(), before);
  state_->request_permits.give();
  EXPECT_EQ(waiting.get(), 200);
  // One that waits past the limit is told 503.
  state_->request_permits.set_free(0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get(port_, t("/a.txt")).status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, limits.permit_wait);
  state_->request_permits.set_free(32);
  EXPECT_EQ(http_get(port_, t("/a.txt")).status, 200);
}

// 32 downloads in flight hold every request permit: the 33rd request waits, and is answered as
// soon as one of them ends.
TEST_F(ServeTest, ThirtyTwoStreamsThenTheNextWaits) {
  {
    std::ofstream(root_ / "stream.bin", std::ios::binary);
  }
  fs::resize_file(root_ / "stream.bin", 64u << 20);  // sparse: reads as zeros, costs no disk
  const std::string request =
      "GET " + t("/stream.bin") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  std::vector<int> streams;
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_loopback(port_, 64 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, request));
    // The head has come, so this download holds its permit; the client reads no further.
    char head[12];
    ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 12);
    ASSERT_EQ(std::string(head + 9, 3), "200");
    streams.push_back(fd);
  }
  auto next = std::async(std::launch::async, [&] { return http_get(port_, t("/a.txt")).status; });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::close(streams.back());
  streams.pop_back();
  EXPECT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(next.get(), 200);
  for (int fd : streams) ::close(fd);
}

// At the cap a new connection is not refused: the oldest connection that holds no request is
// closed to make room, and the new one is answered.
TEST_F(ServeTest, AtTheCapTheOldestFreeConnectionMakesRoom) {
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(connect_loopback(port_));
    // The first is the oldest by far, whatever the machine's load does to the others.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(http_get(port_, t("/a.txt")).status, 200);
  EXPECT_TRUE(closed_within(held.front(), std::chrono::seconds(3)));
  int closed = 0;
  for (std::size_t i = 1; i < held.size(); ++i) closed += closed_within(held[i], std::chrono::milliseconds(5)) ? 1 : 0;
  EXPECT_EQ(closed, 0);
  for (int fd : held) ::close(fd);
}

// Idle connections and ones that send half a head, held by a local process, lock no one out:
// a real request is answered at once (a bound that shows it does not wait for a time-out).
TEST_F(ServeTest, HeldIdleAndSlowConnectionsLockNoOneOut) {
  std::vector<int> held;
  const std::string half = "GET " + t("/a.txt") + " HTTP/1.1\r\nHo";
  for (int i = 0; i < 200; ++i) held.push_back(connect_loopback(port_));
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_loopback(port_);
    send_all(fd, half);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get(port_, t("/a.txt")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  for (int fd : held) ::close(fd);
}

// Clients that go away in the middle of a download (as a benchmark's do when its time is up):
// the server takes it as the end of that connection, not as a signal that ends the process.
TEST_F(ServeTest, ClientsLeavingMidDownloadLeaveTheServerServing) {
  write(root_ / "big.bin", std::string(4u << 20, 'b'));
  const std::string request =
      "GET " + t("/big.bin") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  for (int round = 0; round < 20; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      const int fd = connect_loopback(port_);
      ASSERT_GE(fd, 0);
      send_all(fd, request);
      char some[4096];
      ASSERT_GT(::recv(fd, some, sizeof some, 0), 0);
      if (i % 2 == 0) ::shutdown(fd, SHUT_RDWR);
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
  }
  EXPECT_EQ(http_get(port_, t("/a.txt")).status, 200);
}

// A file cut shorter while it is being sent: the answer stops at the new end with the file's own
// bytes (nothing made up past it), the connection ends, and the server goes on serving.
TEST_F(ServeTest, AFileThatShrinksMidSendEndsTheConnection) {
  constexpr std::size_t kWhole = 16u << 20, kCut = 8u << 20;
  std::string bytes(kWhole, '\0');
  for (std::size_t i = 0; i < kWhole; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  write(root_ / "shrinks.bin", bytes);
  const int fd = connect_loopback(port_, 64 * 1024);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET " + t("/shrinks.bin") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  // Let the server fill the small buffers (far less than the cut) and wait for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fs::resize_file(root_ / "shrinks.bin", kCut);
  Reply r = parse_reply(read_to_close(fd, std::chrono::seconds(20)));
  char more;
  const ssize_t after = ::recv(fd, &more, 1, MSG_DONTWAIT);
  EXPECT_TRUE(after == 0 || (after < 0 && errno != EAGAIN)) << "the connection is still open";
  ::close(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(kWhole));
  ASSERT_EQ(r.body.size(), kCut);
  EXPECT_TRUE(r.body == std::string_view(bytes).substr(0, kCut));
  EXPECT_EQ(http_get(port_, t("/a.txt")).body, std::string(100, 'x'));
}

// Clients that send their request head a byte a second lose their connections when the head
// time runs out, and the server answers again.
TEST_F(ServeTest, SlowClientsAreClosedAtTheHeadLimit) {
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) slow.push_back(connect_loopback(port_));
  const std::string request = "GET " + t("/a.txt") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const auto began = std::chrono::steady_clock::now();
  std::vector<bool> closed(slow.size(), false);
  std::size_t sent = 0, open = slow.size();
  while (open > 0 && std::chrono::steady_clock::now() - began < std::chrono::seconds(12)) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (closed[i]) continue;
      if (::send(slow[i], request.data() + (sent % request.size()), 1, MSG_NOSIGNAL) <= 0 ||
          closed_within(slow[i], std::chrono::milliseconds(1))) {
        closed[i] = true;
        --open;
      }
    }
    ++sent;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(open, 0u);
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_EQ(http_get(port_, t("/a.txt")).status, 200);
  for (int fd : slow) ::close(fd);
}

TEST_F(ServeTest, StopLetsADownloadFinishAndClosesThePort) {
  write(root_ / "big.bin", std::string(32u << 20, 'b'));
  const int fd = connect_loopback(port_);
  send_all(fd, "GET " + t("/big.bin") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  char first[1];
  ASSERT_EQ(::recv(fd, first, 1, 0), 1);
  const int idle = connect_loopback(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server_->stop();
  EXPECT_TRUE(closed_within(idle, std::chrono::seconds(3)));
  std::string rest = read_to_close(fd, std::chrono::seconds(20));
  Reply a = parse_reply(std::string(first, 1) + rest);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 32u << 20);
  ::close(fd);
  ::close(idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(connect_loopback(port_), 0);
}

// With every descriptor taken, a connection to the preview waits in the backlog while the
// listener rests (it does not spin), and is answered once descriptors come back; the program
// lives on. The server's pool has more threads than the first connections reach, so a thread
// whose event loop was made lazily would need a descriptor here.
TEST(ServeOutOfDescriptors, TheListenerRestsAndAnswersOnceDescriptorsComeBack) {
  auto t = files::TempDir::create("mv-serve-");
  ASSERT_TRUE(t);
  const fs::path root = fs::canonical(t->path());
  write(root / "a.txt", "served");
  const std::string token = random_hex(16);
  DescriptorChild child(64, [&]() -> std::uint16_t {
    static ServePool pool(4);  // lives until the child is killed
    auto state = std::make_shared<StaticServerState>();
    state->root = root;
    state->token = token;
    auto s = StaticServer::start(pool, state, std::nullopt);
    if (!s) return 0;
    static std::shared_ptr<StaticServer> keep = *s;
    return keep->port();
  });
  ASSERT_NE(child.port(), 0);
  const std::uint16_t port = child.port();
  const std::string request = "GET /" + token + "/a.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(child.take_all());
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, request));
    waiting.push_back(fd);
  }
  EXPECT_LT(child.cpu_in(std::chrono::milliseconds(1500)), 0.5) << "CPU seconds in 1.5 s while out of descriptors";
  EXPECT_TRUE(child.alive());
  ASSERT_TRUE(child.give_back());
  for (int fd : waiting) {
    Reply r = parse_reply(read_to_close(fd, std::chrono::seconds(10)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "served");
    ::close(fd);
  }
  EXPECT_EQ(http_get(port, "/" + token + "/a.txt").status, 200);
  EXPECT_TRUE(child.alive());
}

TEST(ByteRange, PureCases) {
  using K = ByteRange::Kind;
  EXPECT_EQ(byte_range(std::nullopt, 100).kind, K::whole);
  EXPECT_EQ(byte_range("bytes=0-", 0).kind, K::unsatisfiable);
  EXPECT_EQ(byte_range("bytes=99999999999999999999-", 100).kind, K::unsatisfiable);
  auto r = byte_range("  bytes=7-7 ", 10);
  EXPECT_EQ(r.kind, K::partial);
  EXPECT_EQ(r.first, 7u);
  EXPECT_EQ(r.last, 7u);
}

}  // namespace
}  // namespace mv::preview
