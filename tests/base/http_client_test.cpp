#include "base/http_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "support/marked_stream.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace mv::http {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using mv::testing::Standin;
using mv::testing::base64_decode;
namespace fs = std::filesystem;

// A bound for tests that must not hang when the client misbehaves; never a timing check.
constexpr milliseconds kSafety{20000};

class HttpClientTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    auto made = Client::create();
    ASSERT_TRUE(made.ok()) << made.error();
    client_.emplace(std::move(made).value());
  }

  Client& client() { return *client_; }

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    r.total_timeout = kSafety;
    return r;
  }

  // The headers of a recorded request, as (name, value) pairs in order.
  static Headers recorded_headers(const json::Ordered& entry) {
    Headers out;
    for (const auto& h : entry.at("headers")) out.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    return out;
  }

  std::optional<Client> client_;
};

// A port on which nothing listens: bound once to get a free number, then closed.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- streamed and whole bodies ----------------------------------------------------------------

TEST_F(HttpClientTest, StreamedChunksArriveInOrderWhileTheBodyIsStillOpen) {
  // The body never ends: the pieces can only be seen if they are handed over as they arrive.
  Standin s(R"({"routes":[{"method":"GET","path":"/stream","reply":{
      "headers":[["Content-Type","application/x-ndjson"]],
      "chunks":["one\n","two\n",{"data":"three\n","delay":0.2}],
      "chunk_delay":0.1,"end":"hang"}}]})");
  Request r = get(s.url("/stream"));
  bool head_first = false;
  int heads = 0;
  std::string seen;
  r.on_head = [&](const Head& h) {
    ++heads;
    head_first = seen.empty();
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(*h.header("content-type"), "application/x-ndjson");
    return Flow::proceed;
  };
  r.on_body = [&](std::string_view bytes) {
    seen.append(bytes);
    return seen.size() >= std::string("one\ntwo\nthree\n").size() ? Flow::stop : Flow::proceed;
  };
  auto out = client().send(r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(out->status, 200);
  EXPECT_TRUE(out->body.empty());
  EXPECT_EQ(seen, "one\ntwo\nthree\n");
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(head_first);
}

TEST_F(HttpClientTest, WholeBodyArrivesIntactUnderEveryFraming) {
  Standin s;
  for (const char* framing : {"chunked", "length", "close"}) {
    SCOPED_TRACE(framing);
    s.set_script(std::string(R"({"routes":[{"path":"/b","reply":{"framing":")") + framing +
                 R"(","chunks":["alpha ",{"base64":"AP8NCg=="},"omega"],"chunk_delay":0.02}}]})");
    auto out = client().send(get(s.url("/b")));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->body, std::string("alpha \0\xff\r\nomega", 15));
    EXPECT_FALSE(out->stopped);
  }
}

TEST_F(HttpClientTest, ErrorStatusesAreRepliesWithTheirBodies) {
  Standin s(R"({"routes":[
      {"path":"/404","reply":{"status":404,"body":"{\"error\":\"no such model\"}"}},
      {"path":"/429","repeat":true,"reply":{"status":429,"headers":[["Retry-After","30"]],"body":"slow down"}},
      {"path":"/500","reply":{"status":500,"body":"boom"}},
      {"path":"/503","reply":{"status":503,"chunks":["<html>","busy</html>"]}}]})");
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  for (const Case& c : {Case{"/404", 404, R"({"error":"no such model"})"}, Case{"/429", 429, "slow down"},
                        Case{"/500", 500, "boom"}, Case{"/503", 503, "<html>busy</html>"}}) {
    SCOPED_TRACE(c.path);
    auto out = client().send(get(s.url(c.path)));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status, c.status);
    EXPECT_EQ(out->body, c.body);
  }
  auto out = client().send(get(s.url("/429")));
  ASSERT_TRUE(out.ok());
  ASSERT_NE(out->header("retry-after"), nullptr);
  EXPECT_EQ(*out->header("retry-after"), "30");
}

TEST_F(HttpClientTest, BodyCapRefusesOnlyWhatGoesPastIt) {
  const std::string body(100, 'x');
  Standin s(R"({"routes":[{"path":"/big","repeat":true,"reply":{"chunks":[")" + std::string(60, 'x') + R"(",")" +
            std::string(40, 'x') + R"("]}}]})");
  struct Case {
    std::size_t cap;
    bool fits;
  };
  for (const Case& c : {Case{100, true}, Case{99, false}, Case{10, false}}) {
    SCOPED_TRACE(c.cap);
    Request r = get(s.url("/big"));
    r.max_body = c.cap;
    auto out = client().send(r);
    if (c.fits) {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(out->body, body);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.failure().detail().fault, Fault::too_large);
      EXPECT_TRUE(out.failure().detail().head_received);
      EXPECT_THAT(out.error(), HasSubstr("larger than " + std::to_string(c.cap) + " bytes"));
    }
  }
}

TEST_F(HttpClientTest, ReplyHeadersKeepTheirOrderNamesAndRepeats) {
  Standin s(R"({"routes":[{"path":"/h","reply":{"headers":[
      ["X-Zeta","1"],["set-cookie","a=1"],["X-Alpha","  padded  "],["Set-Cookie","b=2"]],"body":"ok"}}]})");
  auto out = client().send(get(s.url("/h")));
  ASSERT_TRUE(out.ok()) << out.error();
  Headers expected = {{"X-Zeta", "1"}, {"set-cookie", "a=1"}, {"X-Alpha", "padded"}, {"Set-Cookie", "b=2"},
                      {"Content-Length", "2"}};
  EXPECT_EQ(out->headers, expected);
  EXPECT_EQ(*out->header("SET-COOKIE"), "a=1");  // the first of a repeated name
  EXPECT_EQ(out->header("x-missing"), nullptr);
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndOnlyTheFinalHeadIsReported) {
  Standin s(R"({"routes":[
      {"path":"/old","reply":{"status":302,"headers":[["Location","/new"]],"body":"moved"}},
      {"path":"/new","reply":{"status":200,"headers":[["X-Final","yes"]],"body":"here"}}]})");
  Request r = get(s.url("/old"));
  std::vector<int> heads;
  r.on_head = [&](const Head& h) {
    heads.push_back(h.status);
    return Flow::proceed;
  };
  auto out = client().send(r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "here");
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(out->header("location"), nullptr);

  s.set_script(R"({"routes":[{"path":"/old","reply":{"status":302,"headers":[["Location","/new"]],"body":"moved"}}]})");
  r.max_redirects = 0;
  heads.clear();
  auto raw = client().send(r);
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->body, "moved");
  EXPECT_EQ(heads, std::vector<int>{302});
}

// ---- what is sent -----------------------------------------------------------------------------

TEST_F(HttpClientTest, RecordShowsMethodPathHeadersInOrderAndTheRawBody) {
  Standin s(R"({"routes":[{"method":"PUT","path":"/api/x","reply":{"status":201}}]})");
  const std::string body("{\"a\":1}\r\n\0\xff\xfe end", 16);
  Request r = get(s.url("/api/x?b=%20two&a=1"));
  r.method = "PUT";
  r.headers = {{"X-Second", "2"}, {"Content-Type", "application/json"}, {"X-First", "1"}};
  r.body = body;
  auto out = client().send(r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, 201);

  auto rec = s.requests();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].at("method"), "PUT");
  EXPECT_EQ(rec[0].at("path"), "/api/x?b=%20two&a=1");
  EXPECT_EQ(base64_decode(rec[0].at("body_base64").get<std::string>()), body);

  Headers sent = recorded_headers(rec[0]);
  std::vector<std::string> ours;
  for (const auto& [k, v] : sent)
    if (k.starts_with("X-") || k == "Content-Type") ours.push_back(k + "=" + v);
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Second=2", "Content-Type=application/json", "X-First=1"}));
  EXPECT_EQ(*find_header(sent, "content-length"), "16");
  EXPECT_EQ(find_header(sent, "expect"), nullptr);
  EXPECT_EQ(*find_header(sent, "user-agent"), "Morrowvane");
}

TEST_F(HttpClientTest, ALaterHeaderOfTheSameNameReplacesTheEarlierInPlace) {
  Standin s(R"({"routes":[{"method":"POST","path":"/p","reply":{"status":200}}]})");
  Request r = get(s.url("/p"));
  r.method = "POST";
  r.headers = {{"Authorization", "Bearer old"}, {"X-Mid", "m"}, {"authorization", "Bearer new"},
               {"User-Agent", "tester/1"}, {"X-Empty", ""}};
  auto out = client().send(r);
  ASSERT_TRUE(out.ok()) << out.error();

  Headers sent = recorded_headers(s.requests().at(0));
  std::vector<std::string> names;
  for (const auto& [k, v] : sent) names.push_back(k);
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](auto& h) { return h.first == "Authorization" || h.first == "authorization"; }), 1);
  EXPECT_EQ(*find_header(sent, "authorization"), "Bearer new");
  EXPECT_LT(pos("Authorization"), pos("X-Mid"));  // kept in the first one's place
  EXPECT_EQ(*find_header(sent, "user-agent"), "tester/1");
  ASSERT_NE(find_header(sent, "x-empty"), nullptr);
  EXPECT_EQ(*find_header(sent, "x-empty"), "");
  // A POST without a body or a content type gets none from the library either.
  EXPECT_EQ(find_header(sent, "content-type"), nullptr);
  EXPECT_EQ(*find_header(sent, "content-length"), "0");
}

TEST_F(HttpClientTest, HeadersThatWouldChangeTheRequestAreRefusedAndNothingIsSent) {
  Standin s(R"({"routes":[{"path":"/x","repeat":true,"reply":{"status":200}}]})");
  struct Case {
    std::string name;
    std::string value;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"X-Ok", "secret\r\nInjected: 1", "holds a line break"},
      {"X-Ok", "secret\nmore", "holds a line break"},
      {"X-Ok", "secret\rmore", "holds a line break"},
      {"X-Ok", std::string("sec\0ret", 7), "NUL"},
      {"X-Bad\r\nInjected", "v", "X-Bad\\r\\nInjected"},
      {"X-Bad\n", "v", "is not valid"},
      {"Bad Name", "v", "is not valid"},
      {"X:Y", "v", "is not valid"},
      {"", "v", "is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.value);
    Request r = get(s.url("/x"));
    r.headers = {{"X-Fine", "1"}, {c.name, c.value}};
    auto out = client().send(r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().code, ErrorCode::invalid);
    EXPECT_THAT(out.error(), HasSubstr(c.says));
    EXPECT_THAT(out.error(), Not(HasSubstr("secret")));  // values are never quoted
    EXPECT_THAT(out.error(), Not(HasSubstr("\n")));
  }
  EXPECT_TRUE(s.requests().empty());
}

TEST_F(HttpClientTest, AddressesAndMethodsOutsideHttpAreRefused) {
  struct Case {
    std::string url;
    std::string method;
  };
  for (const Case& c : {Case{"file:///etc/passwd", "GET"}, Case{"ftp://127.0.0.1/x", "GET"},
                        Case{"http://127.0.0.1/a b", "GET"}, Case{"http://127.0.0.1/a\r\nX: y", "GET"},
                        Case{"http://127.0.0.1/", "GET /x HTTP/1.1\r\n"}, Case{"http://127.0.0.1/", ""}}) {
    SCOPED_TRACE(c.url + " " + c.method);
    Request r = get(c.url);
    r.method = c.method;
    auto out = client().send(r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().code, ErrorCode::invalid);
    EXPECT_THAT(out.error(), Not(HasSubstr("\n")));
  }
}

// ---- failures ---------------------------------------------------------------------------------

// The client's program, run with libcurl's file hidden under /dev/null in its own mount
// namespace (bwrap), and as it is: without the library each send fails with the loader's
// sentence and the program goes on to its end.
TEST(HttpClientWithoutLibcurl, EverySendFailsWithTheLoadersSentenceAndNothingAborts) {
  void* curl = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(curl, nullptr) << ::dlerror();
  link_map* map = nullptr;
  ASSERT_EQ(::dlinfo(curl, RTLD_DI_LINKMAP, &map), 0);
  const std::string file = fs::canonical(map->l_name).string();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";

  const std::string missing = std::to_string(static_cast<int>(ErrorCode::unavailable)) +
                              " Sending HTTP requests needs the library libcurl.so.4, which could not be opened (";
  const std::string refused = std::to_string(static_cast<int>(ErrorCode::unavailable)) + " Could not connect to " + url;
  const struct {
    bool hidden;
    const std::string& starts;
  } cases[] = {{true, missing}, {false, refused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden ? "hidden" : "present");
    process::Command cmd;
    if (c.hidden) cmd.argv = {"bwrap", "--dev-bind", "/", "/", "--ro-bind", "/dev/null", file, "--"};
    cmd.argv.insert(cmd.argv.end(), {MV_BASE_HTTP_SEND, url});
    auto ran = process::run(cmd, {.timeout = kSafety});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status.code, 0) << ran->err;
    const auto lines = text::split(ran->out, '\n');
    ASSERT_GE(lines.size(), 2u) << ran->out;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(std::string(lines[i]).rfind(c.starts, 0), 0u) << lines[i];
  }
}

TEST_F(HttpClientTest, ClosedPortIsAConnectFailureWithTheSystemCauseAndNoCredentials) {
  const int port = closed_port();
  Request r = get("http://maria:hunter22@127.0.0.1:" + std::to_string(port) + "/v1/models");
  auto out = client().send(r);
  ASSERT_FALSE(out.ok());
  const Error& f = out.failure();
  EXPECT_EQ(f.code, ErrorCode::unavailable);
  EXPECT_EQ(f.detail().fault, Fault::connect);
  EXPECT_FALSE(f.detail().head_received);
  EXPECT_EQ(f.detail().os_error, ECONNREFUSED);
  EXPECT_EQ(f.detail().cause, "Connection refused (os error 111)");
  EXPECT_EQ(f.text, "Could not connect to http://127.0.0.1:" + std::to_string(port) +
                        "/v1/models: Connection refused (os error 111).");
  EXPECT_THAT(f.text + f.detail().cause, Not(HasSubstr("hunter22")));
  EXPECT_THAT(f.text + f.detail().cause, Not(HasSubstr("maria")));
  EXPECT_EQ(out.error(), f.text);
}

// A listener whose accept queue is full and never drained: a further connect gets no answer.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(milliseconds(100));  // let the handshakes settle
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(HttpClientTest, AConnectionThatNeverOpensTimesOutUnderTheTighterLimit) {
  FullListener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  struct Case {
    std::optional<milliseconds> connect, total;
    TimeoutKind kind;
    const char* says;
  };
  for (const Case& c : {Case{milliseconds(300), kSafety, TimeoutKind::connect, "no connection within 0.3 s"},
                        Case{std::nullopt, milliseconds(300), TimeoutKind::total, "took longer than 0.3 s"}}) {
    SCOPED_TRACE(c.says);
    Request r = get(url);
    r.connect_timeout = c.connect;
    r.total_timeout = c.total;
    auto out = client().send(r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().code, ErrorCode::timed_out);
    EXPECT_EQ(out.failure().detail().timeout, c.kind);
    EXPECT_THAT(out.failure().detail().cause, HasSubstr(c.says));
  }
}

TEST_F(HttpClientTest, EachLimitEndsTheTransferAsItsOwnKindOfTimeOut) {
  Standin s(R"({"routes":[
      {"path":"/stall","reply":{"chunks":["first"],"end":"hang"}},
      {"path":"/late","repeat":true,"reply":{"head_delay":30,"body":"too late"}},
      {"path":"/trickle","reply":{"chunks":["a","b","c","d","e","f","g","h","i","j","k","l","m","n"],
                                  "chunk_delay":0.2}}]})");
  struct Case {
    const char* path;
    std::optional<milliseconds> head, idle, total;
    TimeoutKind kind;
    bool head_received;
    const char* says;
  };
  const std::vector<Case> cases = {
      // The reply stalls mid-body: no byte for the idle limit.
      {"/stall", std::nullopt, milliseconds(300), kSafety, TimeoutKind::idle, true, "no data for 0.3 s"},
      // Silence before the head counts as idle too.
      {"/late", std::nullopt, milliseconds(300), kSafety, TimeoutKind::idle, false, "no data for 0.3 s"},
      {"/late", milliseconds(300), std::nullopt, kSafety, TimeoutKind::head, false, "no reply within 0.3 s"},
      // With a head limit, silence before the head is the head limit's alone.
      {"/late", milliseconds(600), milliseconds(200), kSafety, TimeoutKind::head, false, "no reply within 0.6 s"},
      // A body that keeps coming never trips the idle limit, only the total one.
      {"/trickle", std::nullopt, milliseconds(1500), milliseconds(700), TimeoutKind::total, true,
       "took longer than 0.7 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(s.url(c.path));
    r.head_timeout = c.head;
    r.idle_timeout = c.idle;
    r.total_timeout = c.total;
    std::string seen;
    r.on_body = [&](std::string_view b) {
      seen.append(b);
      return Flow::proceed;
    };
    auto out = client().send(r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().code, ErrorCode::timed_out);
        EXPECT_EQ(out.failure().detail().timeout, c.kind);
    EXPECT_EQ(out.failure().detail().head_received, c.head_received);
    EXPECT_THAT(out.failure().detail().cause, HasSubstr(c.says));
    EXPECT_THAT(out.error(), HasSubstr(s.url(c.path)));
    if (std::string(c.path) == "/stall") {
      EXPECT_EQ(seen, "first");
    }
  }
}

TEST_F(HttpClientTest, ABodyCutOffMidwayIsAFailureAfterTheHead) {
  Standin s(R"({"routes":[
      {"path":"/chunked","reply":{"chunks":["part"],"end":"close"}},
      {"path":"/length","reply":{"framing":"length","headers":[["Content-Length","100"]],"chunks":["part"],"end":"close"}}]})");
  for (const char* path : {"/chunked", "/length"}) {
    SCOPED_TRACE(path);
    std::string seen;
    Request r = get(s.url(path));
    r.on_body = [&](std::string_view b) {
      seen.append(b);
      return Flow::proceed;
    };
    auto out = client().send(r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().code, ErrorCode::unavailable);
    EXPECT_TRUE(out.failure().detail().head_received);
    EXPECT_EQ(seen, "part");
    EXPECT_THAT(out.error(), HasSubstr("broke off"));
    EXPECT_THAT(out.failure().detail().cause, Not(HasSubstr("127.0.0.1")));
  }
}

TEST_F(HttpClientTest, CancelEndsASilentTransferPromptly) {
  Standin s(R"({"routes":[
      {"path":"/nothing","reply":{"hang":true}},
      {"path":"/stalled","reply":{"chunks":["x"],"end":"hang"}}]})");
  FullListener never_accepts;
  const std::string connecting = "http://127.0.0.1:" + std::to_string(never_accepts.port()) + "/connecting";
  for (const std::string& url : {s.url("/nothing"), s.url("/stalled"), connecting}) {
    SCOPED_TRACE(url);
    const std::string path = url.substr(url.rfind('/'));
    CancelToken token;
    Request r = get(url);
    r.total_timeout = std::nullopt;  // nothing but the cancel can end it
    r.cancel = token;
    r.on_body = [](std::string_view) { return Flow::proceed; };
    std::atomic<std::int64_t> cancelled_at{0};
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(300));
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      token.cancel();
    });
    auto out = client().send(r);
    auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::duration(ended - cancelled_at.load()));
    std::cout << "[ measure  ] cancel of " << path << " took " << took.count() / 1000.0 << " ms\n";
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().code, ErrorCode::cancelled);
    EXPECT_EQ(out.failure().detail().head_received, path == "/stalled");
    EXPECT_THAT(out.error(), HasSubstr("was cancelled"));
    EXPECT_LT(took, std::chrono::seconds(1));  // asked for: well within 250 ms in practice
  }
}

TEST_F(HttpClientTest, ATokenAlreadyCancelledSendsNothing) {
  Standin s(R"({"routes":[{"path":"/x","reply":{"status":200}}]})");
  CancelToken token;
  token.cancel();
  Request r = get(s.url("/x"));
  r.cancel = token;
  auto out = client().send(r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().code, ErrorCode::cancelled);
  EXPECT_TRUE(s.requests().empty());
}

TEST_F(HttpClientTest, StoppingAtTheHeadEndsTheTransferWithoutTheBody) {
  Standin s(R"({"routes":[{"path":"/x","reply":{"status":400,"chunks":["never read"],"end":"hang"}}]})");
  Request r = get(s.url("/x"));
  r.on_head = [](const Head& h) { return h.status >= 400 ? Flow::stop : Flow::proceed; };
  auto out = client().send(r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(out->status, 400);
  EXPECT_TRUE(out->body.empty());
}

// ---- sharing ----------------------------------------------------------------------------------

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  Standin s(R"({"routes":[{"method":"POST","path":"/echo","repeat":true,
      "reply":{"head_delay":0.2,"chunks":["a","b"],"chunk_delay":0.05}}]})");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(kThreads), errors(kThreads);
  Client shared = client();  // a copy shares the same connections
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Request r = get(s.url("/echo"));
      r.method = "POST";
      r.body = "n=" + std::to_string(i);
      auto out = shared.send(r);
      if (out) bodies[i] = out->body;
      else errors[i] = out.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(bodies[i], "ab");
  }
  std::vector<std::string> got;
  for (const auto& e : s.requests()) got.push_back(base64_decode(e.at("body_base64").get<std::string>()));
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 0; i < kThreads; ++i) want.push_back("n=" + std::to_string(i));
  EXPECT_EQ(got, want);
}

TEST_F(HttpClientTest, SequentialRequestsReuseTheConnection) {
  Standin s(R"({"routes":[{"path":"/k","repeat":true,"reply":{"body":"ok"}}]})");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client().send(get(s.url("/k"))).ok());
  auto rec = s.requests();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].at("client_port"), rec[1].at("client_port"));
  EXPECT_EQ(rec[1].at("client_port"), rec[2].at("client_port"));
}

// ---- TLS --------------------------------------------------------------------------------------

// Writes a self-signed certificate for 127.0.0.1 (usable as its own CA) and its key.
void make_certificate(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_NE(pkey, nullptr);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST_F(HttpClientTest, TlsIsVerifiedAndTrustsAGivenCaFile) {
  const fs::path cert = scratch() / "cert.pem", key = scratch() / "key.pem";
  make_certificate(cert, key);
  Standin s(Standin::Options{R"({"routes":[{"path":"/s","repeat":true,"reply":{"body":"secure"}}]})", cert, key});

  auto untrusted = client().send(get(s.url("/s")));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.failure().detail().fault, Fault::tls);
  EXPECT_THAT(untrusted.error(), HasSubstr("secure connection"));

  ClientOptions with_ca;
  with_ca.ca_file = cert.string();
  auto trusting = Client::create(with_ca);
  ASSERT_TRUE(trusting.ok());
  auto out = trusting->send(get(s.url("/s")));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->body, "secure");
  EXPECT_EQ(s.requests().size(), 1u);  // the refused handshake never became a request
}

// ---- helpers ----------------------------------------------------------------------------------

// ---- the stand-in's script --------------------------------------------------------------------

TEST_F(HttpClientTest, StandinRepliesInSequenceAndTakesScriptChangesAtRunTime) {
  Standin s(R"({"routes":[
      {"method":"GET","path":"/seq","replies":[{"status":200,"body":"first"},{"status":503,"body":"second"}]},
      {"method":"POST","path":"/seq","reply":{"status":201,"body":"posted"}}]})");
  auto send = [&](const char* method) {
    Request r = get(s.url("/seq"));
    r.method = method;
    auto out = client().send(r);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? std::to_string(out->status) + " " + out->body : out.error();
  };
  EXPECT_EQ(send("GET"), "200 first");
  EXPECT_EQ(send("POST"), "201 posted");
  EXPECT_EQ(send("GET"), "503 second");
  EXPECT_THAT(send("GET"), HasSubstr("404 standin: no reply scripted for GET /seq"));

  s.extend_script(R"({"routes":[{"method":"GET","path":"/seq","repeat":true,"reply":{"body":"again"}}]})");
  EXPECT_EQ(send("GET"), "200 again");
  EXPECT_EQ(send("GET"), "200 again");

  s.set_script(R"({"routes":[{"path":"/other","reply":{"body":"new"}}]})");
  EXPECT_THAT(send("GET"), HasSubstr("404"));
  EXPECT_EQ(s.requests().size(), 7u);
  s.clear_requests();
  EXPECT_TRUE(s.requests().empty());

  EXPECT_THROW(s.set_script(R"({"routes":[{"path":"/x","reply":{"framing":"smoke"}}]})"), std::runtime_error);
}

// A model turn answers in the service's wire format: the whole message when the request does not
// ask to stream, the event stream when it does; a turn with a block of no known kind is refused.
TEST_F(HttpClientTest, StandinModelTurnsFollowTheRequest) {
  Standin s(mv::testing::messages_script(
      {mv::testing::ModelTurn{{mv::testing::text_block("Hi there"), mv::testing::tool_use_block("Read", {{"file_path", "/a"}})}, 7, 3}}));
  auto ask = [&](const char* body) {
    Request r = get(s.url("/v1/messages?beta=true"));
    r.method = "POST";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    auto out = client().send(r);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? out->body : std::string();
  };
  const auto whole = json::parse(ask(R"({"model":"m1","messages":[]})"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(json::write((*whole)["content"]),
            R"([{"type":"text","text":"Hi there"},{"type":"tool_use","id":"toolu_00_1","name":"Read","input":{"file_path":"/a"}}])");
  EXPECT_EQ((*whole)["model"], "m1");
  EXPECT_EQ((*whole)["stop_reason"], "tool_use");
  EXPECT_EQ((*whole)["usage"]["output_tokens"], 3);

  const std::string streamed = ask(R"({"model":"m2","stream":true})");
  std::vector<std::string> kinds;
  for (auto line : text::split(streamed, '\n'))
    if (line.starts_with("event: ")) kinds.emplace_back(line.substr(7));
  EXPECT_EQ(text::join(kinds, ","),
            "message_start,content_block_start,ping,content_block_delta,content_block_delta,content_block_stop,"
            "content_block_start,content_block_delta,content_block_delta,content_block_stop,message_delta,message_stop");
  EXPECT_THAT(streamed, HasSubstr(R"("model": "m2")"));
  EXPECT_THAT(streamed, HasSubstr(R"("stop_reason": "tool_use")"));

  EXPECT_THROW(s.set_script(R"({"routes":[{"path":"/v1/responses","reply":{"responses":{"blocks":[{"image":"x"}]}}}]})"),
               std::runtime_error);
}

}  // namespace
}  // namespace mv::http
