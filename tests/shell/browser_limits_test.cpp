// Browser mode against clients that misbehave: bodies without a token, connections that never
// finish their head, pages that stop reading, heads the server must not guess about. Each probe
// looks at what it costs the program (resident memory, descriptors, CPU from /proc and
// getrusage) and checks that a real call still answers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/text.hpp"
#include "browser_fixture.hpp"
#include "support/descriptors_taken.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {
namespace {

using testing::Answer;
using testing::BrowserServerTest;
using testing::EventReader;

constexpr const char* kEcho = R"({"cmd":"echo","args":{"value":1}})";

// The stored front-end file with the largest gzip copy (the main script), or nullptr.
const webassets::Asset* largest_stored_file() {
  const webassets::Asset* script = nullptr;
  for (const auto& a : webassets::all())
    if (!script || a.gzip.size() > script->gzip.size()) script = &a;
  return script;
}

std::string as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::size_t resident_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int connect_to(int port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What arrives until the server closes, or `until` is in the text, or 10 s pass.
std::string read_answer(int fd, std::string_view until = {}) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// One request on a connection of its own; the answer's text.
std::string exchange(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  std::string out = send_all(fd, request) ? read_answer(fd) : "";
  ::close(fd);
  return out;
}

// A child process holding `count` connections that send `text` and then nothing more, until it
// is killed; then `more` connections, one every 2 ms. Its descriptors are its own, so they do not
// count against the server's.
class Holder {
 public:
  Holder(int port, int count, std::string text, int more = 0) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    int go[2];
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      ::close(ready[0]);
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(1);
      int held = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = connect_to(port);
        if (fd >= 0 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0) ++held;
      }
      if (::write(ready[1], &held, sizeof held) != sizeof held) ::_exit(1);
      for (int i = 0; i < more; ++i) {
        const int fd = connect_to(port);
        if (fd >= 0) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ::usleep(2000);
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ::close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
  }
  // Lets the child connect; the number of connections it made.
  int open() {
    EXPECT_EQ(::write(go_, "g", 1), 1);
    int held = 0;
    EXPECT_EQ(::read(ready_, &held, sizeof held), static_cast<ssize_t>(sizeof held));
    return held;
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(ready_);
    ::close(go_);
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int go_ = -1;
};

TEST_F(BrowserServerTest, ABodyWithoutTheTokenIsNeverRead) {
  const std::size_t before = resident_kib();
  constexpr std::size_t kBody = std::size_t{64} << 20;
  const std::string head = "POST /bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody) +
                           "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    const int fd = connect_to(std::stoi(port));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head));
    // Refused on the head alone, with the body still to come.
    EXPECT_TRUE(read_answer(fd, "\r\n\r\n").starts_with("HTTP/1.1 401")) << i;
    fds.push_back(fd);
  }
  // Then each tries to send its 64 MiB body anyway: it stalls or is cut, and is not kept.
  const std::string chunk(std::size_t{1} << 20, 'x');
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (std::size_t sent = 0; sent < kBody;) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  const std::size_t grown_mib = (resident_kib() - std::min(before, resident_kib())) / 1024;
  EXPECT_LT(grown_mib, 64u) << "resident memory grew by " << grown_mib << " MiB";
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(invoke(kEcho).status, 200);
  EXPECT_EQ(runs.load(), 1);
}

// Requests sent back to back on one connection, the stored copies among them sent from their
// file, to a client whose small receive buffer takes them a little at a time: every answer
// arrives whole and in order, a HEAD carries no body, and the call after them still answers.
TEST_F(BrowserServerTest, PipelinedAnswersToASlowReaderArriveWholeAndInOrder) {
  const webassets::Asset* script = largest_stored_file();
  ASSERT_NE(script, nullptr);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string get = "GET " + std::string(script->path) + " HTTP/1.1\r\n" + host;
  const std::string call = kEcho;
  const std::string requests =
      get + "Accept-Encoding: br\r\n\r\n" + "HEAD " + std::string(script->path) + " HTTP/1.1\r\n" + host +
      "Accept-Encoding: gzip\r\n\r\n" + get + "Accept-Encoding: gzip\r\n\r\n" + "POST /bridge/invoke HTTP/1.1\r\n" +
      host + "Authorization: Bearer " + server->token() +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(call.size()) +
      "\r\n\r\n" + call;
  const int fd = connect_to(std::stoi(port), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, requests));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's side fills and waits
  const std::string wire = read_answer(fd);
  ::close(fd);

  struct Expected {
    const char* what;
    std::string coding;
    std::size_t length;
    std::string body;  // what follows the head
  } expected[] = {
      {"Brotli", "br", script->brotli.size(), as_text(script->brotli)},
      {"HEAD", "gzip", script->gzip.size(), ""},
      {"gzip", "gzip", script->gzip.size(), as_text(script->gzip)},
      {"the call", "", 21, R"({"ok":true,"value":1})"},
  };
  std::string_view rest = wire;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.what);
    const auto end = rest.find("\r\n\r\n");
    ASSERT_NE(end, std::string_view::npos) << "the answer is missing";
    const std::string head = text::ascii_lower(rest.substr(0, end + 2));  // each field ends in CRLF
    rest.remove_prefix(end + 4);
    EXPECT_TRUE(head.starts_with("http/1.1 200 ok")) << head;
    EXPECT_NE(head.find("content-length: " + std::to_string(e.length) + "\r\n"), std::string::npos) << head;
    if (!e.coding.empty()) {
      EXPECT_NE(head.find("content-encoding: " + e.coding + "\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("etag: " + text::ascii_lower(script->etag)), std::string::npos) << head;
      EXPECT_NE(head.find("vary: accept-encoding"), std::string::npos) << head;
      EXPECT_NE(head.find("cache-control: "), std::string::npos) << head;
    }
    ASSERT_GE(rest.size(), e.body.size());
    EXPECT_TRUE(rest.substr(0, e.body.size()) == e.body) << "the body differs from the stored bytes";
    rest.remove_prefix(e.body.size());
  }
  EXPECT_TRUE(rest.empty()) << rest.size() << " bytes more than the answers";
}

// A request that arrives in pieces, each after a pause (cut in its first line, in a field, at
// the head's end, between head and body, a byte at a time): the server waits for each piece and
// answers once the request is whole, then the same connection's next request, sent whole.
TEST_F(BrowserServerTest, ARequestArrivingInPiecesIsAnsweredWhenWhole) {
  const std::string call = kEcho;
  const std::string request = "POST /bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\nAuthorization: Bearer " + server->token() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) +
                              "\r\n\r\n" + call;
  const std::size_t head_end = request.find("\r\n\r\n");
  struct Case {
    const char* what;
    std::vector<std::size_t> cuts;  // where the request is cut, in order
  } cases[] = {
      {"in the first line", {6}},
      {"in a field", {request.find("Bearer") + 3}},
      {"inside the blank line", {head_end + 2}},
      {"between head and body", {head_end + 4}},
      {"a byte at a time", {}},
  };
  for (std::size_t i = 1; i < 40; ++i) cases[4].cuts.push_back(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connect_to(std::stoi(port));
    ASSERT_GE(fd, 0);
    std::size_t from = 0;
    for (const std::size_t cut : c.cuts) {
      ASSERT_TRUE(send_all(fd, request.substr(from, cut - from)));
      from = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.cuts.size() > 4 ? 5 : 60));
    }
    ASSERT_TRUE(send_all(fd, request.substr(from)));
    for (int round = 0; round < 2; ++round) {
      const std::string a = read_answer(fd, R"({"ok":true,"value":1})");
      EXPECT_TRUE(a.starts_with("HTTP/1.1 200")) << round << ": " << a.substr(0, 200);
      EXPECT_TRUE(a.ends_with(R"({"ok":true,"value":1})")) << round << ": " << a.substr(0, 300);
      if (round == 0) {
        ASSERT_TRUE(send_all(fd, request));
      }
    }
    ::close(fd);
  }
}

// Many connections of each loop with a stored copy out that their clients have not read yet: a
// loop's first answers go out in one write from memory, the later ones by sendfile. Whichever
// way, every answer arrives whole with its own head, and the server answers on afterwards.
TEST_F(BrowserServerTest, StoredCopiesOutOnManyConnectionsAtOnceArriveWhole) {
  const webassets::Asset* script = largest_stored_file();
  ASSERT_NE(script, nullptr);
  struct Copy {
    const char* accept;
    std::string coding;
    std::string body;
  } copies[] = {
      {"br", "br", as_text(script->brotli)},
      {"gzip", "gzip", as_text(script->gzip)},
      {"identity", "", std::string(*webassets::decompress(*script))},  // more than one write's worth
  };
  // More than the most loops a server has, times a few, so every loop has several out at once.
  constexpr int kConnections = 48;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const Copy& c = copies[i % 3];
    const int fd = connect_to(std::stoi(port), 4096);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(send_all(fd, "GET " + std::string(script->path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                 "\r\nAccept-Encoding: " + c.accept + "\r\nConnection: close\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every answer begun, none read
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i) + ", " + copies[i % 3].accept);
    const Copy& c = copies[i % 3];
    const std::string wire = read_answer(fds[static_cast<std::size_t>(i)]);
    ::close(fds[static_cast<std::size_t>(i)]);
    const auto end = wire.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << "the answer is missing";
    const std::string head = text::ascii_lower(wire.substr(0, end + 2));
    EXPECT_TRUE(head.starts_with("http/1.1 200 ok")) << head;
    EXPECT_NE(head.find("content-length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-encoding: ") != std::string::npos, !c.coding.empty()) << head;
    if (!c.coding.empty()) {
      EXPECT_NE(head.find("content-encoding: " + c.coding + "\r\n"), std::string::npos) << head;
    }
    EXPECT_NE(head.find("etag: " + text::ascii_lower(script->etag)), std::string::npos) << head;
    EXPECT_EQ(wire.size() - end - 4, c.body.size());
    EXPECT_TRUE(wire.compare(end + 4, std::string::npos, c.body) == 0) << "the body differs from the stored bytes";
  }
  // Asked again, more times than there are loops: each loop answers from the head it kept, the
  // coding the request asked for and no other.
  for (int round = 0; round < 9; ++round) {
    for (const Copy& c : copies) {
      SCOPED_TRACE(std::string(c.accept) + " again, " + std::to_string(round));
      Answer a = send("GET", std::string(script->path), {{"Accept-Encoding", c.accept}});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.header("Content-Encoding"), c.coding);
      EXPECT_EQ(a.header("ETag"), script->etag);
      EXPECT_TRUE(a.body == c.body) << "the body differs from the stored bytes";
    }
  }
  EXPECT_EQ(invoke(kEcho).body, R"({"ok":true,"value":1})");
}

// A body over the limit, declared or sent in chunks, is answered 413 with a sentence and the
// connection is closed, with the token or without.
TEST_F(BrowserServerTest, ABodyOverTheLimitIsAnswered413AndClosed) {
  const std::string over = std::to_string((std::size_t{64} << 20) + 1);
  for (const bool token : {false, true}) {
    std::string head = "POST /bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
    if (token) head += "Authorization: Bearer " + server->token() + "\r\n";
    head += "Content-Type: application/json\r\n";
    std::vector<std::string> framings = {"Content-Length: " + over + "\r\n\r\n"};
    // Without the token a body in chunks is refused (401) before it is read.
    if (token) framings.push_back("Transfer-Encoding: chunked\r\n\r\n");
    for (const std::string& framing : framings) {
      const int fd = connect_to(std::stoi(port));
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, head + framing));
      if (framing.starts_with("Transfer")) {
        // Chunks past the limit: the refusal comes while they are read.
        const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
        for (int i = 0; i < 65 && send_all(fd, chunk); ++i) {}
      }
      const auto t0 = std::chrono::steady_clock::now();
      const std::string a = read_answer(fd);
      ::close(fd);
      EXPECT_TRUE(a.starts_with("HTTP/1.1 413")) << token << framing << a.substr(0, 200);
      EXPECT_NE(a.find("its body may hold at most 64 MiB."), std::string::npos) << a.substr(0, 300);
      EXPECT_NE(text::ascii_lower(a).find("connection: close"), std::string::npos) << a.substr(0, 300);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "the connection was not closed";
    }
  }
  EXPECT_EQ(invoke(kEcho).status, 200);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(BrowserServerTest, ConnectionsThatNeverFinishTheirHeadAreClosedAndStarveNoOne) {
  BrowserServerOptions options;
  options.header_timeout = std::chrono::milliseconds(500);
  restart(options);
  const std::size_t before = open_descriptors();
  Holder holder(std::stoi(port), 300, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n");
  ASSERT_EQ(holder.open(), 300);
  // A real call answers while they hang, and they are closed once their time is up.
  EXPECT_EQ(invoke(kEcho).body, R"({"ok":true,"value":1})");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open_descriptors() > before + 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(open_descriptors(), before + 5);
}

TEST_F(BrowserServerTest, ACommandThatOutlastsTheHeadsTimeIsStillAnswered) {
  BrowserServerOptions options;
  options.header_timeout = std::chrono::milliseconds(300);
  restart(options);
  // The head's time bounds reading the head, not the command: its answer still goes out, and
  // the connection then serves the next call.
  EXPECT_EQ(invoke(R"({"cmd":"later","args":{"ms":900}})").body, R"({"ok":true,"value":"done later"})");
  EXPECT_EQ(invoke(kEcho).body, R"({"ok":true,"value":1})");
}

// Started with no descriptor left for its event loops, browser mode's server says so in a
// sentence (not Asio's words for its parts), and starts once descriptors are back.
TEST_F(BrowserServerTest, OutOfDescriptorsStartingAnswersASentence) {
  server.reset();
  mv::testing::DescriptorsTaken taken(1);
  ASSERT_TRUE(taken.taking());
  BrowserServerOptions options;
  options.threads = 4;
  auto refused = BrowserServer::start(bridge, options);
  taken.give_back();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not start browser mode's server: Too many open files (os error 24).");
  restart(options);
  EXPECT_EQ(send("POST", "/bridge/invoke", with_key(), kEcho).status, 200);
}

TEST_F(BrowserServerTest, OutOfDescriptorsTheListenerRestsInsteadOfSpinning) {
  // 200 at once, then more and more while the CPU is measured.
  Holder holder(std::stoi(port), 200, "GET / HTTP/1.1\r\n", 1000);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = open_descriptors() + 24;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(holder.open(), 200);  // more than the server can take
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const double used = cpu_seconds() - cpu;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(used, 0.5) << "CPU seconds used in 1.5 s while out of descriptors";
  EXPECT_EQ(invoke(kEcho).body, R"({"ok":true,"value":1})");
}

// The stream and the call share a loop (the first connections fill one), so the pushes come while
// the stream's own thread is busy running the command: the bound holds at the push.
TEST_F(BrowserServerTest, APageThatStopsReadingLosesItsStreamNotTheProgramsMemory) {
  const int fd = connect_to(std::stoi(port), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /bridge/events?page=slow HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nAuthorization: Bearer " + server->token() + "\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t before = resident_kib();
  // 192 MiB of channel messages for a page that reads none of them.
  Answer a = invoke(R"({"cmd":"fill","args":{"n":3072,"size":65536,"onEvent":{"__channel":1}},"page":"slow"})");
  EXPECT_EQ(a.body, R"({"ok":true,"value":3072})");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t grown_mib = (resident_kib() - std::min(before, resident_kib())) / 1024;
#ifdef MV_SANITIZE
  // AddressSanitizer keeps freed memory resident in its quarantine (256 MiB by default), so the
  // bound there only shows that the 192 MiB sent was not all kept as well.
  constexpr std::size_t kBoundMib = 448;
#else
  constexpr std::size_t kBoundMib = 128;
#endif
  EXPECT_LT(grown_mib, kBoundMib) << "resident memory grew by " << grown_mib << " MiB";
  // The stream was closed: reading it now ends.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool ended = false;
  char buf[65536];
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !ended && std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ended = n == 0 || (n < 0 && errno != EAGAIN);
  }
  ::close(fd);
  EXPECT_TRUE(ended);
  EXPECT_EQ(invoke(kEcho).status, 200);
  // Reconnecting, the page gets what it still keeps, from where it was.
  EventReader again(*client, base + "/bridge/events?page=slow", with_key({{"Last-Event-ID", "3000"}}));
  ASSERT_EQ(again.status(), 200);
  EXPECT_EQ(again.wait_for(72).size(), 72u);
}

TEST_F(BrowserServerTest, APagesNewStreamReplacesItsOldOne) {
  EventReader first(*client, base + "/bridge/events?page=pg", with_key());
  ASSERT_EQ(first.status(), 200);
  EventReader second(*client, base + "/bridge/events?page=pg", with_key());
  ASSERT_EQ(second.status(), 200);
  EXPECT_TRUE(first.ended());
  EXPECT_EQ(invoke(R"({"cmd":"stream","args":{"n":1,"onEvent":{"__channel":2}},"page":"pg"})").status, 200);
  const auto got = second.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::write(got[0]), R"({"channel":2,"seq":0,"message":{"i":0}})");
}

TEST_F(BrowserServerTest, PagesWithoutAStreamAreForgottenAndToldSoWhenTheyComeBack) {
  BrowserServerOptions options;
  options.page_grace = std::chrono::milliseconds(1000);
  restart(options);
  {
    EventReader soon(*client, base + "/bridge/events?page=soon", with_key());
    ASSERT_EQ(soon.status(), 200);
    EXPECT_EQ(invoke(R"({"cmd":"stream","args":{"n":1,"onEvent":{"__channel":1}},"page":"soon"})").status, 200);
    ASSERT_EQ(soon.wait_for(1).size(), 1u);
    EXPECT_EQ(invoke(R"({"cmd":"stream","args":{"n":1,"onEvent":{"__channel":1}},"page":"late"})").status, 200);
  }
  // Back within the grace: the stream goes on from where it was.
  EventReader soon(*client, base + "/bridge/events?page=soon", with_key({{"Last-Event-ID", "1"}}));
  ASSERT_EQ(soon.status(), 200);
  EXPECT_EQ(invoke(R"({"cmd":"stream","args":{"n":2,"onEvent":{"__channel":1}},"page":"soon"})").status, 200);
  const auto kept = soon.wait_for(2);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(json::write(kept[0]), R"({"channel":1,"seq":0,"message":{"i":0}})");
  EXPECT_EQ(json::write(kept[1]), R"({"channel":1,"seq":1,"message":{"i":1}})");
  // Back after it: the page is told to load itself again.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EventReader late(*client, base + "/bridge/events?page=late", with_key({{"Last-Event-ID", "1"}}));
  ASSERT_EQ(late.status(), 200);
  const auto told = late.wait_for(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(json::write(told[0]), R"({"reset":true})");
}

TEST_F(BrowserServerTest, APageLoadedAnewMakesAGonePageForgetWhatItsStreamWrote) {
  {
    EventReader gone(*client, base + "/bridge/events?page=gone", with_key());
    ASSERT_EQ(gone.status(), 200);
    EXPECT_EQ(invoke(R"({"cmd":"stream","args":{"n":2,"onEvent":{"__channel":1}},"page":"gone"})").status, 200);
    ASSERT_EQ(gone.wait_for(2).size(), 2u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server sees the stream end
  EXPECT_EQ(invoke(R"({"cmd":"stream","args":{"n":1,"onEvent":{"__channel":1}},"page":"next"})").status, 200);
  {
    // It had everything: it goes on.
    EventReader back(*client, base + "/bridge/events?page=gone", with_key({{"Last-Event-ID", "2"}}));
    ASSERT_EQ(back.status(), 200);
    EXPECT_EQ(invoke(R"({"cmd":"stream","args":{"n":1,"onEvent":{"__channel":1}},"page":"gone"})").status, 200);
    const auto got = back.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::write(got[0]), R"({"channel":1,"seq":0,"message":{"i":0}})");
  }
  // It had not had the second message, which is no longer kept: it is told to load again.
  EventReader behind(*client, base + "/bridge/events?page=gone", with_key({{"Last-Event-ID", "1"}}));
  ASSERT_EQ(behind.status(), 200);
  const auto told = behind.wait_for(1);
  ASSERT_GE(told.size(), 1u);
  EXPECT_EQ(json::write(told[0]), R"({"reset":true})");
}

TEST_F(BrowserServerTest, AmbiguousOrOversizedHeadsAreRefused) {
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string key = "Authorization: Bearer " + server->token() + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + port + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    std::string location;
  } cases[] = {
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + key, "400", ""},
      {"two Hosts, one foreign", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + key, "400", ""},
      {"no Host", "GET / HTTP/1.1\r\n" + key, "400", ""},
      {"two Origins", "GET / HTTP/1.1\r\n" + host + origin + origin + key, "400", ""},
      {"a head over the limit", "GET / HTTP/1.1\r\n" + host + key + "X-Pad: " + std::string(40000, 'p') + "\r\n", "431",
       ""},
      {"a key redirect to /\\host", "GET /\\evil.example/?key=" + server->token() + " HTTP/1.1\r\n" + host, "303",
       "/evil.example/#key=" + server->token()},
      {"a key redirect to //\\/host", "GET //\\/evil.example?key=" + server->token() + " HTTP/1.1\r\n" + host, "303",
       "/evil.example#key=" + server->token()},
      {"the same, well formed", "GET / HTTP/1.1\r\n" + host + origin + key, "200", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = exchange(std::stoi(port), c.request + "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer.substr(0, 80);
    if (!c.location.empty()) {
      EXPECT_NE(answer.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << answer;
    }
  }
}

TEST_F(BrowserServerTest, ADeeplyNestedCallLeavesTheProgramServing) {
  constexpr int kDepth = 50'000;
  const std::string deep = R"({"cmd":"fail","args":{"a":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}}";
  const Answer a = invoke(deep);
  EXPECT_TRUE(a.status == 200 || a.status == 400) << a.status << " " << a.body;
  EXPECT_EQ(invoke(kEcho).body, R"({"ok":true,"value":1})");
}

}  // namespace
}  // namespace mv::shell
