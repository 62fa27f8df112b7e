// The router in-process: the peer guard, the refusals, the device check on every route, and
// pairing with its limits.
#include <gtest/gtest.h>

#include <thread>

#include "base/ids.hpp"
#include "providers/secrets.hpp"
#include "remote/remote_fixture.hpp"

namespace mv::testing {
namespace {

using remote::Header;
using remote::Response;

std::string hdr(const Response& r, std::string_view name) { return std::string(r.header(name).value_or("")); }

// Moves the store's clock forward without sleeping. Calls add up: 299 seconds and then 2 leave it
// 301 ahead.
void advance(remote::AuthStore& auth, std::chrono::seconds s) {
  auth.skew_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
}

std::string concrete(std::string pattern) {
  if (auto at = pattern.find("{id}"); at != std::string::npos) pattern.replace(at, 4, "run-1");
  return "/api" + pattern;
}

class RouterRefusals : public RouterTest {};

// Each route's handler is replaced by a counter, so the count shows whether a request got past the
// device check. Per route, six bad headers must leave it unchanged and the one good token must
// raise it by one.
TEST_F(RouterRefusals, EveryDeviceRouteRefusesAnythingButAPairedTokenWithoutRunningItsHandler) {
  std::atomic<int> ran{0};
  auto routes = remote::api_routes();
  // Pins the size of the API: adding or removing a route means changing this number and the count
  // expected at the end.
  ASSERT_EQ(routes.size(), 30u);
  for (auto& r : routes)
    r.handler = [&ran](const remote::ServerState&, remote::Request, remote::Device, remote::Respond respond) {
      ++ran;
      respond(remote::json_reply(json::Value::object()));
    };
  use_routes(routes);
  const std::string token = paired_token();
  const std::string revoked = paired_token("Old phone");
  advance(*server->auth, std::chrono::seconds(61));  // the attempts of the two pairings
  std::string revoked_id;
  for (const auto& d : server->auth->devices)
    if (d.name == "Old phone") revoked_id = d.id;
  ASSERT_TRUE(remote::revoke(server->auth, state(), revoked_id).ok());

  // The "Basic" and tab cases carry the valid token, so only the part before it can cause the
  // refusal. The 64 f's have the length and alphabet of a real token, which leaves the lookup to
  // reject them.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"no header", std::nullopt},
      {"another scheme", "Basic " + token},
      {"a tab after the scheme", "Bearer\t" + token},
      {"257 bytes", "Bearer " + std::string(257, 'a')},
      {"a wrong token", "Bearer " + std::string(64, 'f')},
      {"a revoked token", "Bearer " + revoked},
  };
  for (const auto& route : routes) {
    for (const auto& [what, value] : cases) {
      std::vector<Header> h;
      if (value) h.push_back({"authorization", *value});
      const Response r = send(route.method, concrete(route.pattern), h);
      EXPECT_EQ(r.status, 401u) << route.method << " " << route.pattern << ": " << what;
      EXPECT_EQ(hdr(r, "www-authenticate"), "Bearer") << route.pattern << ": " << what;
      EXPECT_EQ(r.body, R"({"error":"Not signed in. Pair this device again from the computer."})");
      EXPECT_EQ(hdr(r, "cache-control"), "no-store");
    }
    // The paired token does reach it.
    EXPECT_EQ(send(route.method, concrete(route.pattern), {{"authorization", "Bearer " + token}}).status, 200u)
        << route.pattern;
  }
  EXPECT_EQ(ran.load(), 30);
}

TEST_F(RouterRefusals, AcceptsTheSchemeInAnyCaseAndBlanksAroundTheToken) {
  put_setting_text("agent_defaults", R"({"access":"auto"})");
  const std::string token = paired_token();
  // Several spaces after the scheme and a tab after the token are allowed, whereas a tab straight
  // after the scheme is refused in the test above.
  for (const std::string& v : {"bearer " + token, "BEARER    " + token, "Bearer " + token + "  \t"}) {
    const Response r = send("GET", "/api/me", {{"authorization", v}});
    EXPECT_EQ(r.status, 200u) << v;
    EXPECT_EQ(json::Value::parse(r.body).value("name", ""), "Test phone");
  }
  // The reply's members in byte order; the access default from the desktop's agent defaults.
  const Response r = send("GET", "/api/me", {{"authorization", "Bearer " + token}});
  EXPECT_EQ(r.body.find("{\"agent_access\":\"auto\",\"id\":"), 0u) << r.body;
  // Has to be changed together with the application's version.
  EXPECT_NE(r.body.find("\"version\":\"0.2.8\""), std::string::npos);
}

// A change of the agent defaults is in the very next answer, however soon it comes.
TEST_F(RouterRefusals, TheAccessDefaultFollowsAWriteAtOnce) {
  put_setting_text("agent_defaults", R"({"access":"auto"})");
  const std::string token = paired_token();
  auto access = [&] {
    return json::Value::parse(send("GET", "/api/me", {{"authorization", "Bearer " + token}}).body).value("agent_access", "");
  };
  EXPECT_EQ(access(), "auto");
  // Each value differs from the one before it, so an answer kept from before the write would show
  // at every step.
  for (const char* next : {"read_only", "ask", "auto", "read_only"}) {
    ASSERT_TRUE(state().settings_set("agent_defaults", json::Value{{"access", next}}).ok());
    EXPECT_EQ(access(), next);
    EXPECT_EQ(access(), next);  // and from the kept value
  }
}

TEST_F(RouterRefusals, OnlyTailnetPeersReachAnything) {
  struct Case {
    std::string peer;
    bool allowed;
  };
  const std::vector<Case> cases = {{"192.168.1.20", false},       {"10.0.0.5", false},
                                   {"100.128.0.1", false},        {"100.63.255.255", false},
                                   {"100.101.102.103", true},     {"::ffff:100.101.102.103", true},
                                   {"fd7a:115c:a1e0::9", true},   {"fd7a:115c:a1e1::9", false}};
  for (const auto& c : cases) {
    for (const std::string path : {"/", "/api/me", "/api/pair", "/index.html"}) {
      const Response r = send("GET", path, {}, "", c.peer);
      if (c.allowed) {
        // Only 403 is ruled out, because the paths have different answers of their own; /api/me
        // without a token gives 401.
        EXPECT_NE(r.status, 403u) << c.peer << " " << path;
      } else {
        // A peer outside the tailnet gets the bare status, without even the security headers the
        // other refusals carry.
        EXPECT_EQ(r.status, 403u) << c.peer << " " << path;
        EXPECT_TRUE(r.body.empty());
        EXPECT_TRUE(r.headers.empty()) << c.peer;
      }
    }
  }
}

TEST_F(RouterRefusals, TheRoutersOwnAnswers) {
  struct Case {
    std::string method, target, type, body;
    unsigned status;
    std::string text;  // the whole body, when given
  };
  // An empty type sends no content-type and an empty text skips the body comparison. No case
  // carries a token, yet the API paths give 404 or 405 rather than 401, so path and method are
  // judged before the device. For the pairing body, a wrong content type gives 415 even around
  // valid JSON, "{nope" does not parse and gives 400, and valid JSON without a secret gives 422.
  const std::vector<Case> cases = {
      {"GET", "/api/nope", "", "", 404, R"({"error":"No such endpoint."})"},
      {"POST", "/api/", "", "", 404, R"({"error":"No such endpoint."})"},
      {"GET", "/api", "", "", 404, R"({"error":"No such endpoint."})"},
      {"GET", "/api/chat", "", "", 405, ""},
      {"GET", "/api/pair", "", "", 405, ""},
      {"PUT", "/api/agents/x", "", "", 405, ""},
      {"GET", "/api/agents/clear-finished", "", "", 405, ""},
      {"POST", "/api/pair", "text/plain", R"({"secret":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/pair", "application/json", "{nope", 400, ""},
      {"POST", "/api/pair", "application/json", R"({"name":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `secret`"},
      {"POST", "/index.html", "", "", 405, ""},
  };
  for (const auto& c : cases) {
    std::vector<Header> h;
    if (!c.type.empty()) h.push_back({"content-type", c.type});
    const Response r = send(c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.target;
    }
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: ")) << r.body;
    }
    EXPECT_EQ(hdr(r, "x-frame-options"), "DENY") << c.target;
    EXPECT_EQ(hdr(r, "strict-transport-security"), "max-age=31536000");
    EXPECT_EQ(hdr(r, "referrer-policy"), "no-referrer");
    EXPECT_EQ(hdr(r, "x-content-type-options"), "nosniff");
    if (c.target.starts_with("/api")) {
      EXPECT_EQ(hdr(r, "cache-control"), "no-store") << c.target;
    }
  }
  // A refused body was no attempt: five real ones are still judged.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pair("wrong").status, 403u) << i;
}

TEST_F(RouterRefusals, ABodyOverTheLimitIsRefusedFromItsHead) {
  // The limit is 256 * 1024 = 262,144 bytes, and this body is one byte longer. send() puts the
  // size into content_length before it asks the head check.
  const Response big = send("POST", "/api/pair", {{"content-type", "application/json"}}, std::string(262'145, ' '));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  // 262,144 bytes are read (and judged as JSON).
  std::string fits = R"({"secret":"x"})";
  // JSON allows trailing spaces, so the padded body still parses. 403 for the unknown secret shows
  // that it was read and judged; a limit one byte too low would give 413.
  fits.resize(262'144, ' ');
  EXPECT_EQ(send("POST", "/api/pair", {{"content-type", "application/json"}}, fits).status, 403u);
}

// ---- pairing ----------------------------------------------------------------------------------

class Pairing : public RouterTest {};

TEST_F(Pairing, AClaimedCodeGivesATokenWhoseDigestAloneIsKept) {
  const std::string secret = open_pairing();
  ASSERT_EQ(secret.size(), 64u);
  // The spaces and the line end around the secret are ignored, and the tab inside the name is
  // dropped, which gives "Myphone".
  const Response r = pair("  " + secret + "\n", "My\tphone");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto v = json::Value::parse(r.body);
  const std::string token = v["token"], id = v["device"]["id"];
  EXPECT_EQ(r.body.find("{\"device\":{\"id\":"), 0u) << "members in byte order";
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(v["device"]["name"], "Myphone");
  // The keyring and memory hold the digest, never the token.
  const auto item = keyring->item("secrets-v1");
  ASSERT_TRUE(item);
  // The keyring item is JSON text in which the device's entry has the key "remote-device:" plus
  // the id and the value "sha256:" plus the digest in hex.
  EXPECT_NE(item->find("\"remote-device:" + id + "\":\"sha256:" + sha256_hex(token) + "\""), std::string::npos) << *item;
  EXPECT_EQ(item->find(token), std::string::npos);
  // Listed at once in the stored list.
  const auto stored = state().settings_get("remote_devices");
  ASSERT_TRUE(stored && stored->is_array() && stored->size() == 1);
  EXPECT_EQ((*stored)[0]["id"], id);
  // The code was used up; the device signs in.
  EXPECT_EQ(pair(secret, "second", "100.64.0.10").status, 403u);
  EXPECT_EQ(send("GET", "/api/me", {{"authorization", "Bearer " + token}}).status, 200u);
}

TEST_F(Pairing, CodesAreVoidedByANewCodeACancelAndTime) {
  const std::string first = open_pairing();
  // Only one code is open at a time, so opening the second voids the first.
  const std::string second = open_pairing();
  EXPECT_EQ(pair(first).status, 403u);
  remote::clear_pairing(*server->auth);
  EXPECT_EQ(pair(second).status, 403u);

  const std::string late = open_pairing();
  // A code lives about five minutes: 301 seconds is too late, while a later test finds one still
  // open at 299.
  advance(*server->auth, std::chrono::seconds(301));
  const Response r = pair(late, "x", "100.64.0.11");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(json::Value::parse(r.body)["error"],
            "This pairing code is not valid any more. Show a new QR code on the computer and scan it again.");
  EXPECT_FALSE(server->auth->pending.has_value());
  EXPECT_EQ(pair(late, "x", "100.64.0.11").status, 403u);
}

TEST_F(Pairing, TheSixthTryInAMinuteIs429AndLoggedOnce) {
  const std::string secret = open_pairing();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pair("wrong").status, 403u);
  // The limit is applied before the secret is judged, so these tries do not use the code up and it
  // can still pair at the end.
  for (int i = 0; i < 3; ++i) {
    const Response r = pair(secret);  // even the right code
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(hdr(r, "retry-after"), "60");
    EXPECT_EQ(json::Value::parse(r.body)["error"], "Too many pairing attempts. Wait a minute and try again.");
  }
  // Another address is judged on its own.
  EXPECT_EQ(pair("wrong", "x", "::ffff:100.64.0.12").status, 403u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the log entry is written on the pool
  int warned = 0;
  for (const auto& e : activity_entries())
    if (e.level == "warn" && e.text == "Too many pairing attempts from one address; refused.") ++warned;
  EXPECT_EQ(warned, 1);
  // Sixty seconds takes the five wrong tries out of the limit's window while the code is still
  // within its own lifetime.
  advance(*server->auth, std::chrono::seconds(60));
  EXPECT_EQ(pair(secret).status, 200u);
}

TEST_F(Pairing, TwentyDevicesAreTheLimitAndTheCodeStaysOpen) {
  // Adds the devices straight to the store, because twenty real pairings from one address would
  // run into the limit of five a minute.
  for (int i = 0; i < 20; ++i)
    remote::add_device(*server->auth, {"id" + std::to_string(i), "p", "t", "t"}, remote::token_digest("t" + std::to_string(i)));
  const std::string secret = open_pairing();
  const Response r = pair(secret);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(json::Value::parse(r.body)["error"],
            "This computer already has 20 paired devices. Revoke one in Settings, then pair again.");
  ASSERT_TRUE(remote::revoke(server->auth, state(), "id3").ok());
  EXPECT_EQ(pair(secret).status, 200u);
}

TEST_F(Pairing, AKeyringThatCannotBeWrittenPairsNothing) {
  // The write fails after the code has been claimed, so the device is not kept and the phone needs
  // a new code. With a keyring that cannot be opened at all, in the test below, the code survives.
  keyring->fail({providers::secrets::FakeBackend::Op::write, "", "The keyring is locked.", -1});
  const std::string secret = open_pairing();
  const Response r = pair(secret);
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(server->auth->devices.empty());
  EXPECT_EQ(pair(secret).status, 403u) << "the code was used up all the same";
}

// Two things differ from the test above: the fault hits opening rather than writing, and it
// carries ErrorCode::unavailable. The code then stays open instead of being used up.
TEST_F(Pairing, NoKeyringServiceLeavesTheCodeUsable) {
  // As the Secret Service backend answers when nothing owns its bus name.
  keyring->fail({providers::secrets::FakeBackend::Op::open, "", "no keyring service", -1, ErrorCode::unavailable});
  const std::string secret = open_pairing();
  const Response r = pair(secret);
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(server->auth->devices.empty());
  EXPECT_EQ(pair(secret).status, 500u) << "still the open code";
  // Once a keyring runs, the same code pairs; and it is used up then.
  keyring->clear_faults();
  EXPECT_EQ(pair(secret, "Pixel", "100.64.0.10").status, 200u);
  EXPECT_EQ(pair(secret, "Pixel", "100.64.0.11").status, 403u);
  // A code that expired meanwhile is not opened again.
  keyring->fail({providers::secrets::FakeBackend::Op::open, "", "no keyring service", -1, ErrorCode::unavailable});
  const std::string late = open_pairing();
  // A code that stays open after a failure keeps its first opening time. At 299 seconds only the
  // keyring fails (500); 2 more make 301, past the code's lifetime, and the answer turns to 403.
  advance(*server->auth, std::chrono::seconds(299));
  EXPECT_EQ(pair(late, "x", "100.64.0.12").status, 500u);
  advance(*server->auth, std::chrono::seconds(2));
  EXPECT_EQ(pair(late, "x", "100.64.0.12").status, 403u);
}

// ---- devices and tokens -----------------------------------------------------------------------

class Devices : public RouterTest {};

TEST_F(Devices, LastSeenIsWrittenLateButNeverLost) {
  // Shortens the least time between two stored writes, so that the test can wait for the trailing
  // one. The checks up to the "too soon" one have to run within these 400 ms of the pairing's
  // write.
  server->auth->save_every = std::chrono::milliseconds(400);
  const std::string token = paired_token();  // a forced write
  const auto first = (*state().settings_get("remote_devices"))[0]["last_seen"].get<std::string>();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(send("GET", "/api/me", {{"authorization", "Bearer " + token}}).status, 200u);
  const auto in_memory = server->auth->devices.front().last_seen;
  EXPECT_NE(in_memory, first);
  EXPECT_EQ((*state().settings_get("remote_devices"))[0]["last_seen"], first) << "too soon after the last write";
  // No later request comes: the trailing write stores it anyway.
  std::string stored;
  // Polls for at most 40 * 100 ms = 4 seconds, ten times save_every, and stops as soon as the
  // stored time matches memory.
  for (int i = 0; i < 40 && stored != in_memory; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stored = (*state().settings_get("remote_devices"))[0]["last_seen"].get<std::string>();
  }
  EXPECT_EQ(stored, in_memory);
}

TEST_F(Devices, LoadingTokensHashesOldValuesAndDropsOrphans) {
  // The list knows only "aaaa", so the token stored for "gone" is an orphan. "cleartoken" lacks
  // the "sha256:" prefix and so counts as a value in the old form.
  put_setting_text("remote_devices", R"([{"id":"aaaa","name":"A","paired_at":"t","last_seen":"t"}])");
  ASSERT_TRUE(providers::secrets::set(state(), "remote-device:aaaa", "cleartoken").ok());
  ASSERT_TRUE(providers::secrets::set(state(), "remote-device:gone", "sha256:00").ok());
  auto auth = std::make_shared<remote::AuthStore>(remote::load_devices(state()));
  remote::load_tokens(*auth, state());
  EXPECT_EQ(auth->tokens["aaaa"], remote::token_digest("cleartoken"));
  EXPECT_EQ(providers::secrets::get(state(), "remote-device:aaaa"), remote::token_digest("cleartoken"));
  EXPECT_FALSE(providers::secrets::get(state(), "remote-device:gone").has_value());
  // Only the stored form changed: a phone that still sends the same token is recognised.
  EXPECT_TRUE(remote::check_device(*auth, "Bearer cleartoken").has_value());

  // With a list that does not read, nothing is removed.
  ASSERT_TRUE(providers::secrets::set(state(), "remote-device:other", "sha256:11").ok());
  // The entry has only an id, so the list does not read. Treating that as an empty list would make
  // every stored token an orphan and unpair all devices.
  put_setting_text("remote_devices", R"([{"id":"aaaa"}])");
  remote::load_tokens(*auth, state());
  EXPECT_TRUE(providers::secrets::get(state(), "remote-device:other").has_value());
}

TEST_F(Devices, RevokeThatCannotClearTheKeyringStillUnpairs) {
  const std::string token = paired_token();
  const std::string id = server->auth->devices.front().id;
  keyring->fail({providers::secrets::FakeBackend::Op::write, "", "The keyring is locked.", -1});
  auto st = remote::revoke(server->auth, state(), id);
  // The error is about the keyring entry left behind; the device is already gone from memory, so
  // its token gives 401.
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("The device was revoked and can no longer connect, but: ")) << st.error();
  EXPECT_EQ(send("GET", "/api/me", {{"authorization", "Bearer " + token}}).status, 401u);
  EXPECT_TRUE(server->auth->devices.empty());
}

}  // namespace
}  // namespace mv::testing
