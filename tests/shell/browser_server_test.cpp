// Browser mode over real loopback HTTP, with the program's own HTTP client.
#include "browser_fixture.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {
namespace {

using testing::Answer;
using testing::BrowserServerTest;
using testing::EventReader;

// Each target is a different way of asking for a page: empty, root, nested routes, and a file name
// with a query. All must give the same kind of answer, an HTML document whose first script tag
// loads the bridge, so the page's own scripts can count on it having run.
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
    // The page is served with the bridge tag in it, so it must not carry the ETag that identifies
    // a stored file's bytes.
    EXPECT_TRUE(a.header("ETag").empty());
  }
  Answer js = get("/bridge/bridge.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_TRUE(js.header("Content-Type").starts_with("text/javascript"));
  // The body must equal the decompressed asset, so this compares plain text whichever coding the
  // file is stored in.
  EXPECT_EQ(js.body, *webassets::decompress(*webassets::find("/bridge/bridge.js")));
  EXPECT_NE(js.body.find("pagehide"), std::string::npos);
}

TEST_F(BrowserServerTest, AClientThatTakesOnlyGzipGetsTheStoredGzipCopy) {
  const webassets::Asset* script = nullptr;
  // Picks the JavaScript file with the largest plain size. The null test lets the first match in,
  // and the strict comparison keeps the earlier of two equal files.
  for (const auto& a : webassets::all())
    if (a.mime.starts_with("text/javascript") && (!script || a.size > script->size)) script = &a;
  ASSERT_NE(script, nullptr);
  const std::string plain(*webassets::decompress(*script));
  // The program's client asks for gzip and deflate and undoes the coding itself.
  http::Request req;
  req.url = base + std::string(script->path);
  req.headers = with_key();
  req.decode_compressed = true;
  auto r = client->send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  // The client undoes the gzip but leaves this header in place. The header therefore shows what
  // crossed the wire, while the body compared next is already plain text.
  const std::string* coding = http::find_header(r->headers, "Content-Encoding");
  EXPECT_TRUE(coding && *coding == "gzip");
  EXPECT_EQ(r->body, plain);
  // Sent as stored: the wire carries the gzip copy's bytes.
  Answer raw = send("GET", std::string(script->path), with_key({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(raw.header("Content-Encoding"), "gzip");
  EXPECT_EQ(raw.body, std::string(reinterpret_cast<const char*>(script->gzip.data()), script->gzip.size()));
  // Guards against a plain body sent under a gzip label, and against a stored copy that saves
  // nothing.
  EXPECT_LT(raw.body.size(), plain.size());
  // Without Vary, a cache could hand this gzip answer to a client that asked for another coding.
  EXPECT_EQ(raw.header("Vary"), "Accept-Encoding");
  // Pages carry the bridge script and are never sent as a stored copy.
  Answer page = send("GET", "/", with_key({{"Accept-Encoding", "gzip"}}));
  EXPECT_TRUE(page.header("Content-Encoding").empty());
  EXPECT_NE(page.body.find("/bridge/bridge.js"), std::string::npos);
}

// A key in the query is answered with a redirect that carries it in the fragment, which browsers
// do not send to servers. Only the key parameter moves: with key=T, "/agents?x=1&key=T&y=2"
// becomes "/agents?x=1&y=2#key=T", the other parameters keeping their order.
TEST_F(BrowserServerTest, TheKeyInTheAddressMovesToTheFragmentAndNoCookieIsSet) {
  const std::string key = "key=" + server->token();
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/?" + key, "/#" + key},
      {"/agents?x=1&" + key + "&y=2", "/agents?x=1&y=2#" + key},
      {"//evil.example/?" + key, "/evil.example/#" + key},  // never a protocol-relative address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Sent without headers, so the key in the address is the only credential. The 303 itself is
    // examined, so the client must return redirects instead of following them.
    Answer a = send("GET", c.target, {});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header("Location"), c.location);
    EXPECT_TRUE(a.header("Set-Cookie").empty());
    // The address just requested still holds the key. No-referrer keeps it out of later Referer
    // headers, and no-store keeps the redirect, whose Location repeats it, out of caches.
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
  }
  Answer wrong = send("GET", "/?key=" + std::string(64, '0'), {});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(wrong.header("Location").empty());
  // The right key in the address earns a GET its redirect, but it does not authorise a POST.
  EXPECT_EQ(send("POST", "/?" + key, {}, "x").status, 401);
  // The address the server gives out has the query form, so opening it leads to the first redirect
  // case above.
  EXPECT_EQ(server->url(), base + "/?" + key);
}

TEST_F(BrowserServerTest, TheStoredFrontEndLoadsWithoutTheKeyAndNothingElseDoes) {
  for (const char* target : {"/", "/settings", "/bridge/bridge.js", "/manifest.webmanifest"}) {
    SCOPED_TRACE(target);
    Answer a = send("GET", target, {});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
    EXPECT_TRUE(a.header("Set-Cookie").empty());
    // These answers go to callers who have shown no key, so the token must not appear in the body.
    EXPECT_EQ(a.body.find(server->token()), std::string::npos);
  }
  // The asset target is an absolute path with its leading slash cut off by substr(1), because
  // "/asset/" already supplies one: "/d/images/pic.png" is asked for as "/asset/d/images/pic.png".
  struct Case {
    const char* method;
    std::string target;
  } keyed[] = {
      {"POST", "/bridge/invoke"},
      {"GET", "/bridge/events?page=pg"},
      {"GET", "/asset/" + (data_dir() / "images" / "pic.png").string().substr(1)},
      {"POST", "/"},  // refused on its head, its body never read
      {"DELETE", "/settings"},
  };
  for (const auto& c : keyed) {
    SCOPED_TRACE(c.target);
    // The key is checked before the method: DELETE gets 401 here, whereas DELETE with the key gets
    // 405 in InvokeAnswers.
    EXPECT_EQ(send(c.method, c.target, {}, std::string(R"({"cmd":"echo"})")).status, 401);
  }
  // A 401 alone would not rule out that the command ran before the refusal; the run count does.
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(BrowserServerTest, RefusedRequestsRunNothing) {
  const std::string call = R"({"cmd":"echo","args":{"value":1}})";
  const std::string bearer = "Bearer " + server->token();
  // Three kinds of refusal: 401 for a missing or misplaced token, 421 for a wrong Host, 403 for a
  // wrong Origin. The Host and Origin cases all carry the right token, so nothing but the header
  // under test can cause their refusal.
  struct Case {
    const char* what;
    http::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"the token as a cookie", {{"Cookie", "mv_key_" + port + "=" + server->token()}}, 401},
      {"the token as any cookie", {{"Cookie", "key=" + server->token()}}, 401},
      {"a wrong bearer token", {{"Authorization", "Bearer nope"}}, 401},
      {"the token as Basic", {{"Authorization", "Basic " + server->token()}}, 401},
      {"a foreign Host", {{"Host", "evil.example:" + port}, {"Authorization", bearer}}, 421},
      {"another port in Host", {{"Host", "127.0.0.1:1"}, {"Authorization", bearer}}, 421},
      {"a foreign Origin", {{"Origin", "http://evil.example"}, {"Authorization", bearer}}, 403},
      {"another port's Origin", {{"Origin", "http://127.0.0.1:1"}, {"Authorization", bearer}}, 403},
      {"an opaque Origin", {{"Origin", "null"}, {"Authorization", bearer}}, 403},
      {"an https Origin", {{"Origin", "https://127.0.0.1:" + port}, {"Authorization", bearer}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Headers passed to invoke take the place of its default key, which is why the case with none
    // is refused. The same status is expected on three routes, so the checks cannot depend on
    // which one is asked for.
    EXPECT_EQ(invoke(call, c.headers).status, c.status);
    EXPECT_EQ(send("GET", "/asset/pic.png", c.headers).status, c.status);
    EXPECT_EQ(send("GET", "/bridge/events?page=pg", c.headers).status, c.status);
  }
  EXPECT_EQ(runs.load(), 0);

  struct Good {
    const char* what;
    http::Headers headers;
  } goods[] = {
      {"a bearer token", {{"Authorization", bearer}}},
      {"the scheme in any case", {{"Authorization", "bEARER " + server->token()}}},
      {"localhost and its origin", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}, {"Authorization", bearer}}},
      {"our own origin", {{"Origin", base}, {"Authorization", bearer}}},
  };
  for (const auto& g : goods) {
    SCOPED_TRACE(g.what);
    Answer a = invoke(call, g.headers);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"ok":true,"value":1})");
  }
  // One run for each accepted case, on top of the zero checked above. A new entry in goods that
  // runs echo raises this number.
  EXPECT_EQ(runs.load(), 4);
}

TEST_F(BrowserServerTest, InvokeAnswers) {
  // A well-formed call gets 200 even when its command fails, is unknown or is not allowed; the
  // failure is told by "ok":false in the body. A 400 means the call itself could not be accepted.
  // The UTF-8 case is an ordinary string literal because a raw one would not turn \xC3 into a
  // byte. That byte opens a two-byte sequence, and \x28 cannot continue it.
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
      {"{\"cmd\":\"echo\",\"args\":{\"value\":\"\xC3\x28\"}}", 400,
       R"({"ok":false,"error":"The call is not valid UTF-8."})"},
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
  EXPECT_EQ(send("GET", "/bridge/invoke", with_key()).status, 405);
  EXPECT_EQ(send("DELETE", "/", with_key()).status, 405);
}

TEST_F(BrowserServerTest, ChannelMessagesAndEventsReachThePageInOrder) {
  // Messages sent before the page's stream is open wait for it.
  Answer early = invoke(R"({"cmd":"stream","args":{"n":3,"onEvent":{"__channel":5}},"page":"pg"})");
  EXPECT_EQ(early.body, R"({"ok":true,"value":3})");

  // Opened only after the channel 5 messages were sent, so those three must come out of what the
  // server kept for the page, ahead of anything newer.
  EventReader events(*client, base + "/bridge/events?page=pg", with_key());
  ASSERT_EQ(events.status(), 200);
  constexpr int kMany = 500;
  Answer a = invoke(R"({"cmd":"stream","args":{"n":)" + std::to_string(kMany) +
                    R"(,"onEvent":{"__channel":7}},"page":"pg"})");
  // The 500 is written out here, so it has to change together with kMany.
  EXPECT_EQ(a.body, R"({"ok":true,"value":500})");
  Answer b = invoke(R"({"cmd":"bytes","args":{"onFrame":{"__channel":8}},"page":"pg"})");
  EXPECT_EQ(b.body, R"({"ok":true,"value":null})");
  // Events reach a page only once it listens for them, so this call has to finish before the emits
  // below.
  Answer l = invoke(R"({"cmd":"plugin:event|listen","args":{"event":"platform://navigate"},"page":"pg"})");
  EXPECT_EQ(l.status, 200);
  // If this event were delivered, it would arrive before the navigate event and take the last
  // place checked below.
  bridge->emit("platform://check-updates", nullptr);  // not listened to
  bridge->emit("platform://navigate", "/settings");

  // 3 early messages, 500 on channel 7, 2 byte frames and 1 event make 506. The frames are
  // therefore at indexes 503 and 504, and the event at 505. Each channel counts its seq from 0.
  const std::size_t total = 3 + kMany + 2 + 1;
  const auto got = events.wait_for(total);
  ASSERT_EQ(got.size(), total);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(json::write(got[static_cast<std::size_t>(i)]),
              R"({"channel":5,"seq":)" + std::to_string(i) + R"(,"message":{"i":)" + std::to_string(i) + "}}");
  for (int i = 0; i < kMany; ++i) {
    const auto& m = got[static_cast<std::size_t>(3 + i)];
    // An assertion rather than an expectation, so one lost or swapped message stops the test
    // instead of failing for each message after it.
    ASSERT_EQ(json::write(m), R"({"channel":7,"seq":)" + std::to_string(i) + R"(,"message":{"i":)" + std::to_string(i) + "}}");
  }
  EXPECT_EQ(json::write(got[3 + kMany]), R"({"channel":8,"seq":0,"bytes":"AQID"})");
  EXPECT_EQ(json::write(got[3 + kMany + 1]), R"({"channel":8,"seq":1,"bytes":"+vs="})");
  EXPECT_EQ(json::write(got[3 + kMany + 2]), R"({"event":"platform://navigate","payload":"/settings"})");

  // Another page hears nothing of this one's.
  EventReader other(*client, base + "/bridge/events?page=other", with_key());
  ASSERT_EQ(other.status(), 200);
  EXPECT_EQ(invoke(R"({"cmd":"stream","args":{"n":1,"onEvent":{"__channel":1}},"page":"other"})").status, 200);
  // Anything leaked from the first page would have been sent earlier and so would come first here,
  // in place of this page's own message.
  const auto o = other.wait_for(1);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(json::write(o[0]), R"({"channel":1,"seq":0,"message":{"i":0}})");

  EXPECT_EQ(send("GET", "/bridge/events?page=", with_key()).status, 400);
  EXPECT_EQ(send("GET", "/bridge/events?page=pg", {}).status, 401);
}

TEST_F(BrowserServerTest, AssetsComeOnlyFromTheImagesFolder) {
  Answer abs = get("/asset/" + (data_dir() / "images" / "pic.png").string().substr(1));
  EXPECT_EQ(abs.status, 200);
  EXPECT_EQ(abs.body, "PNGDATA");
  // Three ways to miss: an absolute path outside the images folder, a climb out of it with the
  // slash escaped as %2F, and a name that does not exist. Either 403 or 404 will do, as long as
  // the secret file's text is not in the body.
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
