// Browser mode over real loopback HTTP, with the program's own HTTP client.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "fake_table.hpp"
#include "shell/browser_server.hpp"
#include "support/temp_home.hpp"

namespace mv::shell {
namespace {

struct Answer {
  int status = 0;
  std::string body;
  http::Headers headers;
  std::string header(std::string_view name) const {
    const std::string* v = http::find_header(headers, name);
    return v ? *v : std::string();
  }
};

// Reads a server-sent event stream on a thread of its own and keeps its data lines.
class EventReader {
 public:
  EventReader(const http::Client& client, std::string url, http::Headers headers) {
    thread_ = std::thread([this, &client, url = std::move(url), headers = std::move(headers)] {
      http::Request req;
      req.url = url;
      req.headers = headers;
      req.cancel = cancel_;
      req.on_head = [this](const http::Head& h) {
        std::lock_guard lk(m_);
        status_ = h.status;
        cv_.notify_all();
        return http::Flow::proceed;
      };
      req.on_body = [this](std::string_view chunk) {
        std::lock_guard lk(m_);
        buffer_ += chunk;
        for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
          const std::string block = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          std::size_t at = 0;
          while (at < block.size()) {
            auto nl = block.find('\n', at);
            const std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (line.starts_with("data: ")) {
              auto parsed = json::parse(line.substr(6));
              events_.push_back(parsed.ok() ? *parsed : json::Ordered(line));
            }
            if (nl == std::string::npos) break;
            at = nl + 1;
          }
        }
        cv_.notify_all();
        return http::Flow::proceed;
      };
      auto r = client.send(req);
      std::lock_guard lk(m_);
      if (status_ == 0) status_ = -1;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~EventReader() {
    cancel_.cancel();
    thread_.join();
  }
  int status() {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return status_ != 0; });
    return status_;
  }
  std::vector<json::Ordered> wait_for(std::size_t n) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return events_.size() >= n || done_; });
    return events_;
  }

 private:
  CancelToken cancel_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<json::Ordered> events_;
  int status_ = 0;
  bool done_ = false;
  std::thread thread_;
};

class BrowserServerTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    mv::testing::write_file(data_dir() / "images" / "pic.png", "PNGDATA");
    mv::testing::write_file(data_dir() / "secret.txt", "SECRET");
    BridgeOptions options;
    options.commands = [this](app::Invocation& inv) {
      ++runs;
      return testing::fake_table(inv);
    };
    bridge = std::make_shared<Bridge>(std::move(options));
    auto s = BrowserServer::start(bridge, {0, data_dir() / "images", ""});
    ASSERT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
    port = std::to_string(server->port());
    base = "http://127.0.0.1:" + port;
    auto c = http::Client::create();
    ASSERT_TRUE(c.ok()) << c.error();
    client = std::make_unique<http::Client>(std::move(*c));
  }
  void TearDown() override {
    server.reset();
    bridge.reset();
    TempHomeTest::TearDown();
  }

  http::Headers with_cookie(http::Headers more = {}) const {
    more.emplace_back("Cookie", server->cookie_name() + "=" + server->token());
    return more;
  }

  Answer send(const std::string& method, const std::string& target, const http::Headers& headers,
              std::optional<std::string> body = std::nullopt) {
    http::Request req;
    req.method = method;
    req.url = base + target;
    req.headers = headers;
    req.body = std::move(body);
    req.max_redirects = 0;
    req.total_timeout = std::chrono::seconds(60);
    auto r = client->send(req);
    if (!r.ok()) return {-1, r.error(), {}};
    return {r->status, r->body, r->headers};
  }
  Answer get(const std::string& target) { return send("GET", target, with_cookie()); }
  Answer invoke(const std::string& body, const http::Headers& headers) {
    http::Headers h = headers;
    h.emplace_back("Content-Type", "application/json");
    return send("POST", "/bridge/invoke", h, body);
  }
  Answer invoke(const std::string& body) { return invoke(body, with_cookie()); }

  std::atomic<int> runs{0};
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<BrowserServer> server;
  std::unique_ptr<http::Client> client;
  std::string port, base;
};

TEST_F(BrowserServerTest, RoutesGetTheEntryDocumentWithTheBridgeScriptFirst) {
  for (const char* target : {"", "/", "/agents/", "/settings/providers", "/index.html?x=1"}) {
    SCOPED_TRACE(target);
    Answer a = get(target);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.header("Content-Type").starts_with("text/html")) << a.header("Content-Type");
    EXPECT_NE(a.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    const auto tag = a.body.find("<script src=\"/bridge/bridge.js\"></script>");
    ASSERT_NE(tag, std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("<script"), tag);  // before every script of the page
    EXPECT_TRUE(a.header("ETag").empty());
  }
  Answer js = get("/bridge/bridge.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_TRUE(js.header("Content-Type").starts_with("text/javascript"));
  EXPECT_EQ(js.body, bridge_script());
}

TEST_F(BrowserServerTest, TheKeyInTheAddressBecomesACookieAndLeavesTheAddress) {
  const std::string key = "key=" + server->token();
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/?" + key, "/"},
      {"/agents?x=1&" + key + "&y=2", "/agents?x=1&y=2"},
      {"//evil.example/?" + key, "/evil.example/"},  // never a protocol-relative address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = send("GET", c.target, {});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header("Location"), c.location);
    EXPECT_EQ(a.header("Set-Cookie"),
              server->cookie_name() + "=" + server->token() + "; HttpOnly; SameSite=Strict; Path=/");
  }
  Answer wrong = send("GET", "/?key=" + std::string(64, '0'), {});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(wrong.header("Set-Cookie").empty());
  EXPECT_EQ(server->url(), base + "/?" + key);
}

TEST_F(BrowserServerTest, RefusedRequestsRunNothing) {
  const std::string call = R"({"cmd":"echo","args":{"value":1}})";
  const std::string cookie = server->cookie_name() + "=" + server->token();
  struct Case {
    const char* what;
    http::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"a wrong cookie", {{"Cookie", server->cookie_name() + "=" + std::string(64, 'a')}}, 401},
      {"another port's cookie", {{"Cookie", "mv_key_1=" + server->token()}}, 401},
      {"a wrong bearer token", {{"Authorization", "Bearer nope"}}, 401},
      {"the token as Basic", {{"Authorization", "Basic " + server->token()}}, 401},
      {"a foreign Host", {{"Host", "evil.example:" + port}, {"Cookie", cookie}}, 421},
      {"another port in Host", {{"Host", "127.0.0.1:1"}, {"Cookie", cookie}}, 421},
      {"a foreign Origin", {{"Origin", "http://evil.example"}, {"Cookie", cookie}}, 403},
      {"an opaque Origin", {{"Origin", "null"}, {"Cookie", cookie}}, 403},
      {"an https Origin", {{"Origin", "https://127.0.0.1:" + port}, {"Cookie", cookie}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(invoke(call, c.headers).status, c.status);
    EXPECT_EQ(send("GET", "/", c.headers).status, c.status);
    EXPECT_EQ(send("GET", "/asset/pic.png", c.headers).status, c.status);
  }
  EXPECT_EQ(runs.load(), 0);

  struct Good {
    const char* what;
    http::Headers headers;
  } goods[] = {
      {"the cookie", {{"Cookie", "other=1; " + cookie}}},
      {"a bearer token", {{"Authorization", "Bearer " + server->token()}}},
      {"localhost and its origin", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}, {"Cookie", cookie}}},
      {"our own origin", {{"Origin", base}, {"Cookie", cookie}}},
  };
  for (const auto& g : goods) {
    SCOPED_TRACE(g.what);
    Answer a = invoke(call, g.headers);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"ok":true,"value":1})");
  }
  EXPECT_EQ(runs.load(), 4);
}

TEST_F(BrowserServerTest, InvokeAnswers) {
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"cmd":"echo","args":{"value":{"b":[1,"x"]}},"page":"p1"})", 200, R"({"ok":true,"value":{"b":[1,"x"]}})"},
      {R"({"cmd":"echo"})", 200, R"({"ok":true,"value":null})"},
      {R"({"cmd":"fail","args":{}})", 200, R"({"ok":false,"error":"It went wrong."})"},
      {R"({"cmd":"later","args":{}})", 200, R"({"ok":true,"value":"done later"})"},
      {R"({"cmd":"forget","args":{}})", 200, R"({"ok":false,"error":"The command ended without an answer."})"},
      {R"({"cmd":"nope","args":{}})", 200, R"({"ok":false,"error":"Command nope not found"})"},
      {R"({"cmd":"window"})", 200, R"({"ok":true,"value":"main"})"},
      {R"({"cmd":"plugin:window|close"})", 200, R"({"ok":false,"error":"Command plugin:window|close not allowed by ACL"})"},
      {R"({"cmd":"plugin:dialog|open","args":{"options":{}}})", 200,
       R"({"ok":false,"error":"Dialogs are not available in browser mode."})"},
      {R"([1])", 400, R"({"ok":false,"error":"The call is not a JSON object."})"},
      {R"({"args":{}})", 400, R"({"ok":false,"error":"The call names no command."})"},
      {R"({"cmd":"echo","args":[1]})", 400, R"({"ok":false,"error":"The arguments of echo must be a JSON object."})"},
      {R"({"cmd":"echo","page":"../x"})", 400,
       R"({"ok":false,"error":"The page id may only hold letters, digits, \"-\" and \"_\" (at most 64)."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = invoke(c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(send("GET", "/bridge/invoke", with_cookie()).status, 405);
  EXPECT_EQ(send("DELETE", "/", with_cookie()).status, 405);
}

TEST_F(BrowserServerTest, ChannelMessagesAndEventsReachThePageInOrder) {
  // Messages sent before the page's stream is open wait for it.
  Answer early = invoke(R"({"cmd":"stream","args":{"n":3,"onEvent":{"__channel":5}},"page":"pg"})");
  EXPECT_EQ(early.body, R"({"ok":true,"value":3})");

  EventReader events(*client, base + "/bridge/events?page=pg", with_cookie());
  ASSERT_EQ(events.status(), 200);
  constexpr int kMany = 500;
  Answer a = invoke(R"({"cmd":"stream","args":{"n":)" + std::to_string(kMany) +
                    R"(,"onEvent":{"__channel":7}},"page":"pg"})");
  EXPECT_EQ(a.body, R"({"ok":true,"value":500})");
  Answer b = invoke(R"({"cmd":"bytes","args":{"onFrame":{"__channel":8}},"page":"pg"})");
  EXPECT_EQ(b.body, R"({"ok":true,"value":null})");
  Answer l = invoke(R"({"cmd":"plugin:event|listen","args":{"event":"platform://navigate"},"page":"pg"})");
  EXPECT_EQ(l.status, 200);
  bridge->emit("platform://check-updates", nullptr);  // not listened to
  bridge->emit("platform://navigate", "/settings");

  const std::size_t total = 3 + kMany + 2 + 1;
  const auto got = events.wait_for(total);
  ASSERT_EQ(got.size(), total);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(json::write(got[static_cast<std::size_t>(i)]),
              R"({"channel":5,"seq":)" + std::to_string(i) + R"(,"message":{"i":)" + std::to_string(i) + "}}");
  for (int i = 0; i < kMany; ++i) {
    const auto& m = got[static_cast<std::size_t>(3 + i)];
    ASSERT_EQ(json::write(m), R"({"channel":7,"seq":)" + std::to_string(i) + R"(,"message":{"i":)" + std::to_string(i) + "}}");
  }
  EXPECT_EQ(json::write(got[3 + kMany]), R"({"channel":8,"seq":0,"bytes":"AQID"})");
  EXPECT_EQ(json::write(got[3 + kMany + 1]), R"({"channel":8,"seq":1,"bytes":"+vs="})");
  EXPECT_EQ(json::write(got[3 + kMany + 2]), R"({"event":"platform://navigate","payload":"/settings"})");

  // Another page hears nothing of this one's.
  EventReader other(*client, base + "/bridge/events?page=other", with_cookie());
  ASSERT_EQ(other.status(), 200);
  EXPECT_EQ(invoke(R"({"cmd":"stream","args":{"n":1,"onEvent":{"__channel":1}},"page":"other"})").status, 200);
  const auto o = other.wait_for(1);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(json::write(o[0]), R"({"channel":1,"seq":0,"message":{"i":0}})");

  EXPECT_EQ(send("GET", "/bridge/events?page=", with_cookie()).status, 400);
  EXPECT_EQ(send("GET", "/bridge/events?page=pg", {}).status, 401);
}

TEST_F(BrowserServerTest, AssetsComeOnlyFromTheImagesFolder) {
  Answer abs = get("/asset/" + (data_dir() / "images" / "pic.png").string().substr(1));
  EXPECT_EQ(abs.status, 200);
  EXPECT_EQ(abs.body, "PNGDATA");
  for (const std::string& target : {"/asset/" + (data_dir() / "secret.txt").string().substr(1),
                                    std::string("/asset/..%2Fsecret.txt"), std::string("/asset/missing.png")}) {
    SCOPED_TRACE(target);
    Answer a = get(target);
    EXPECT_TRUE(a.status == 403 || a.status == 404) << a.status;
    EXPECT_EQ(a.body.find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace mv::shell
