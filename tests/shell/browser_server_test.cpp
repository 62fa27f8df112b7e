// Browser mode over real loopback HTTP and WebSocket, with a Beast client.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include "fake_table.hpp"
#include "shell/browser_server.hpp"
#include "support/temp_home.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class BrowserServerTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    mv::testing::write_file(data_dir() / "images" / "pic.png", "PNGDATA");
    mv::testing::write_file(data_dir() / "morrowvane.sqlite", "DB");
    bridge = std::make_shared<Bridge>(BridgeOptions{testing::fake_table, nullptr, nullptr, nullptr});
    auto s = BrowserServer::start(bridge, {0, data_dir() / "images", ""});
    ASSERT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
    origin = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    server.reset();
    bridge.reset();
    TempHomeTest::TearDown();
  }

  http::response<http::string_body> get(const std::string& target,
                                        std::vector<std::pair<http::field, std::string>> headers = {}) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server->port()));
    for (auto& [k, v] : headers) req.set(k, v);
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return res;
  }

  // Opens the bridge socket; returns the HTTP status of a refused handshake, or 101.
  int open_socket(websocket::stream<beast::tcp_stream>& ws, const std::string& target,
                  const std::string& with_origin) {
    ws.next_layer().expires_after(std::chrono::seconds(30));
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    ws.next_layer().expires_never();
    ws.set_option(websocket::stream_base::decorator([with_origin](websocket::request_type& req) {
      if (!with_origin.empty()) req.set(http::field::origin, with_origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(server->port()), target, ec);
    return static_cast<int>(res.result_int());
  }

  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<BrowserServer> server;
  std::string origin;
};

TEST_F(BrowserServerTest, RoutesGetTheEntryDocumentWithThePolicy) {
  auto index = webassets::decompress(*webassets::find("/index.html"));
  ASSERT_TRUE(index.ok());
  for (const char* target : {"/", "/agents", "/settings/providers/", "/index.html?x=1"}) {
    auto res = get(target);
    EXPECT_EQ(res.result_int(), 200) << target;
    EXPECT_EQ(res.body(), *index) << target;
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    const std::string csp(res["Content-Security-Policy"]);
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:" + std::to_string(server->port())), std::string::npos);
    EXPECT_EQ(csp.find(" 'unsafe-eval'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  }
}

TEST_F(BrowserServerTest, StoredBytesWhenBrotliIsAcceptedAndNotModifiedByETag) {
  const auto* asset = webassets::find("/index.html");
  auto br = get("/", {{http::field::accept_encoding, "gzip, deflate, br"}});
  EXPECT_EQ(br[http::field::content_encoding], "br");
  EXPECT_EQ(br.body().size(), asset->brotli.size());
  const std::string etag(br[http::field::etag]);
  EXPECT_EQ(etag, asset->etag);
  auto again = get("/", {{http::field::if_none_match, etag}});
  EXPECT_EQ(again.result_int(), 304);
  EXPECT_TRUE(again.body().empty());
}

TEST_F(BrowserServerTest, AssetScopeNeedsTheToken) {
  const std::string pic = (data_dir() / "images" / "pic.png").string();
  auto ok = get("/asset" + pic + "?token=" + server->token());
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), "PNGDATA");
  EXPECT_EQ(ok[http::field::content_type], "image/png");
  EXPECT_EQ(get("/asset" + pic).result_int(), 403);
  EXPECT_EQ(get("/asset" + pic + "?token=" + std::string(64, '0')).result_int(), 403);
  const std::string db = (data_dir() / "images" / ".." / "morrowvane.sqlite").string();
  EXPECT_EQ(get("/asset" + db + "?token=" + server->token()).result_int(), 403);
  EXPECT_EQ(get("/asset" + pic + ".missing?token=" + server->token()).result_int(), 404);
}

TEST_F(BrowserServerTest, TheBridgeRefusesAMissingTokenAndAForeignOrigin) {
  net::io_context ioc;
  struct Case {
    std::string target, origin;
  } cases[] = {
      {"/bridge", origin},
      {"/bridge?token=wrong", origin},
      {"/bridge?token=" + server->token(), "http://evil.example"},
      {"/bridge?token=" + server->token(), "http://localhost:" + std::to_string(server->port())},
      {"/bridge?token=" + server->token(), ""},
  };
  for (const auto& c : cases) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    EXPECT_EQ(open_socket(ws, c.target, c.origin), 403) << c.target << " from " << c.origin;
  }
  // A plain GET of the bridge is refused too.
  EXPECT_EQ(get("/bridge?token=" + server->token()).result_int(), 403);
}

TEST_F(BrowserServerTest, CallsRepliesChannelsAndEventsOverTheSocket) {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  ASSERT_EQ(open_socket(ws, "/bridge?token=" + server->token(), origin), 101);

  auto read = [&]() -> std::pair<bool, std::string> {
    beast::flat_buffer buf;
    ws.read(buf);
    return {ws.got_binary(), beast::buffers_to_string(buf.data())};
  };
  auto send = [&](const std::string& text) {
    ws.text(true);
    ws.write(net::buffer(text));
  };

  send(R"({"kind":"call","id":1,"cmd":"echo","args":{"value":"hi"}})");
  EXPECT_EQ(read().second, R"({"kind":"reply","id":1,"ok":true,"value":"hi"})");

  send(R"({"kind":"call","id":2,"cmd":"stream","args":{"n":20,"onEvent":{"$channel":7}}})");
  for (int i = 0; i < 20; ++i) {
    auto m = json::parse(read().second);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)["channel"], 7);
    EXPECT_EQ((*m)["seq"], i);
    EXPECT_EQ((*m)["data"]["i"], i);
  }
  EXPECT_EQ(read().second, R"({"kind":"reply","id":2,"ok":true,"value":20})");

  // Binary channel messages are binary frames: channel id, seq (8 bytes LE each), the bytes.
  send(R"({"kind":"call","id":3,"cmd":"bytes","args":{"onFrame":{"$channel":258}}})");
  auto f0 = read();
  ASSERT_TRUE(f0.first);
  EXPECT_EQ(f0.second, std::string("\x02\x01\0\0\0\0\0\0" "\0\0\0\0\0\0\0\0" "\x01\x02\x03", 19));
  auto f1 = read();
  ASSERT_TRUE(f1.first);
  EXPECT_EQ(f1.second.substr(8, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(read().second, R"({"kind":"reply","id":3,"ok":true,"value":null})");

  send(R"({"kind":"call","id":4,"cmd":"plugin:event|listen","args":{"event":"platform://navigate"}})");
  auto listened = json::parse(read().second);
  ASSERT_TRUE(listened.ok());
  EXPECT_TRUE((*listened)["ok"].get<bool>());
  bridge->emit("platform://navigate", "/chat");
  EXPECT_EQ(read().second, R"({"kind":"event","event":"platform://navigate","payload":"/chat"})");

  send(R"({"kind":"call","id":5,"cmd":"plugin:dialog|save","args":{}})");
  EXPECT_EQ(read().second,
            R"({"kind":"reply","id":5,"ok":false,"error":"Dialogs are not available in browser mode."})");
  ws.close(websocket::close_code::normal);
}

TEST_F(BrowserServerTest, ListensOnLoopbackOnly) {
  net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  // The port is not reachable on any other local address.
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.2"), server->port()), ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(server->url(), origin + "/#token=" + server->token());
}

}  // namespace
}  // namespace mv::shell
