/*
 * SetUp builds the bridge, then a server on it, then the client, and a test sends its requests
 * through the helpers to the address kept in base. Plain requests block and come back as an
 * Answer, while EventReader follows a stream on its own thread and shares what it has read under a
 * mutex. A reader keeps a reference to the client, so it must be gone before the fixture releases
 * that.
 */
#pragma once
// Browser mode over real loopback HTTP: a server on a fake command table, the program's own HTTP
// client, and raw sockets for what a well-behaved client never sends.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "fake_table.hpp"
#include "shell/browser_server.hpp"
#include "support/temp_home.hpp"

namespace mv::shell::testing {

// When the request itself fails, send sets the status to -1 and puts the error text in the body.
struct Answer {
  int status = 0;
  std::string body;
  http::Headers headers;
  // A missing header and an empty one both give an empty text.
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
      // The destructor cancels through this token, which is what ends a stream the server keeps
      // open.
      req.cancel = cancel_;
      // The head arrives long before a stream ends, so status() can answer while events are still
      // coming.
      req.on_head = [this](const http::Head& h) {
        std::lock_guard lk(m_);
        status_ = h.status;
        cv_.notify_all();
        return http::Flow::proceed;
      };
      req.on_body = [this](std::string_view chunk) {
        std::lock_guard lk(m_);
        // Chunks need not end where events end. Only blocks closed by an empty line are taken out
        // and the rest waits: "data: 1\n" followed by "\ndata: 2" yields one event and leaves
        // "data: 2" in the buffer.
        buffer_ += chunk;
        for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
          const std::string block = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          std::size_t at = 0;
          while (at < block.size()) {
            auto nl = block.find('\n', at);
            const std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            // Other lines of a block, such as its id, are skipped. The prefix is six characters
            // long, hence the 6 below.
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
      // Without a head there is no status; -1 wakes status() at once instead of letting it run
      // into its time limit.
      if (status_ == 0) status_ = -1;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~EventReader() {
    // Must come before the join, which would otherwise wait for as long as the server holds the
    // stream open.
    cancel_.cancel();
    thread_.join();
  }
  // True once the server has ended the stream (within 30 s).
  bool ended() {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return done_; });
  }
  int status() {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return status_ != 0; });
    return status_;
  }
  std::vector<json::Ordered> wait_for(std::size_t n) {
    std::unique_lock lk(m_);
    // Also returns when the stream has ended, so the list may be shorter than n.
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
      // Counts each command that reaches the table, so a test can tell a refused request from one
      // that ran. It is atomic because commands may run on another thread.
      ++runs;
      return fake_table(inv);
    };
    bridge = std::make_shared<Bridge>(std::move(options));
    restart({});
    auto c = http::Client::create();
    ASSERT_TRUE(c.ok()) << c.error();
    client = std::make_unique<http::Client>(std::move(*c));
  }
  // A server with other options (the port, the images folder and the token are the fixture's).
  void restart(BrowserServerOptions options) {
    // The old server goes before the new one starts on the same bridge. Port, base and token are
    // then those of the new server, so headers built earlier carry the old token.
    server.reset();
    options.images = data_dir() / "images";
    auto s = BrowserServer::start(bridge, std::move(options));
    ASSERT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
    port = std::to_string(server->port());
    base = "http://127.0.0.1:" + port;
  }
  void TearDown() override {
    // The server uses the bridge, so it is released first, and both go before the base class
    // cleans up.
    server.reset();
    bridge.reset();
    TempHomeTest::TearDown();
  }

  http::Headers with_key(http::Headers more = {}) const {
    more.emplace_back("Authorization", "Bearer " + server->token());
    return more;
  }

  Answer send(const std::string& method, const std::string& target, const http::Headers& headers,
              std::optional<std::string> body = std::nullopt) {
    http::Request req;
    req.method = method;
    req.url = base + target;
    req.headers = headers;
    req.body = std::move(body);
    // Redirects are not followed, so a test sees the server's own answer.
    req.max_redirects = 0;
    req.total_timeout = std::chrono::seconds(60);
    auto r = client->send(req);
    if (!r.ok()) return {-1, r.error(), {}};
    return {r->status, r->body, r->headers};
  }
  Answer get(const std::string& target) { return send("GET", target, with_key()); }
  // Takes the headers from the caller, so a test can leave out or change the token; the overload
  // below adds the valid one.
  Answer invoke(const std::string& body, const http::Headers& headers) {
    http::Headers h = headers;
    h.emplace_back("Content-Type", "application/json");
    return send("POST", "/bridge/invoke", h, body);
  }
  Answer invoke(const std::string& body) { return invoke(body, with_key()); }

  std::atomic<int> runs{0};
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<BrowserServer> server;
  std::unique_ptr<http::Client> client;
  std::string port, base;
};

}  // namespace mv::shell::testing
