// The tool-server client against the stand-in server: the handshake, the log, replies and
// their ids, server requests, paging, time-outs, a server that ends, and shutdown.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "mcp/client.hpp"
#include "support/planted_secrets.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_home.hpp"
#include "fixture.hpp"

namespace mv::mcp {
namespace {

using namespace mv::testing;
using namespace std::chrono_literals;

class McpClientTest : public TempHomeTest {
 protected:
  std::vector<json::Value> recorded(const fs::path& file) {
    std::vector<json::Value> out;
    std::string all = read_file(file);
    std::size_t from = 0;
    while (from < all.size()) {
      auto nl = all.find('\n', from);
      auto line = all.substr(from, nl - from);
      from = nl == std::string::npos ? all.size() : nl + 1;
      if (auto v = json::parse_sorted(line)) out.push_back(*v);
    }
    return out;
  }
};

TEST_F(McpClientTest, AMissingCommandStartsNothing) {
  McpServer s;
  s.command = "no-such-mcp-server-anywhere";
  auto r = McpClient::start(s, 2s);
  auto* e = std::get_if<McpStartError>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message,
            "Could not find \"no-such-mcp-server-anywhere\". Install it (for example Node.js for npx) or use the full "
            "path to the program.");
  EXPECT_TRUE(e->log.empty());
}

TEST_F(McpClientTest, HandshakeLaunchLineAndInfo) {
  struct Case {
    std::vector<std::string> extra;
    std::string ending;
  };
  // The stand-in's script path is one argument already.
  for (const Case& c : {Case{{}, "(1 arg)"}, Case{{"--stderr", "hello"}, "(3 args)"}}) {
    auto client = started(standin_server(c.extra));
    EXPECT_EQ(client.info(), "standin 1.0");
    auto log = client.log_snapshot();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().rfind("[launched] ", 0), 0u) << log.front();
    EXPECT_NE(log.front().find(c.ending), std::string::npos) << log.front();
    client.shutdown();
  }
}

TEST_F(McpClientTest, HandshakeMessagesOnTheWire) {
  const fs::path rec = scratch() / "rec.jsonl";
  auto client = started(standin_server({"--record", rec.string()}));
  ASSERT_TRUE(client.call_tool("echo", json::Value{{"message", "x"}}, 5s));
  client.shutdown();
  auto lines = recorded(rec);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(json::write(lines[0]),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Morrowvane","version":"0.2.8"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(json::write(lines[1]), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(json::write(lines[2]),
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"x"},"name":"echo"}})");
}

TEST_F(McpClientTest, APrivateKeyTheServerPrintsLineByLineIsMaskedWhole) {
  // The standard-error reader hands the log one line at a time; the key's body lines, which alone
  // look like any base64, go with its first line. The key is made here, at random.
  std::mt19937 rng(4911);
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> body;
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < 5; ++i) {
    std::string line;
    for (int k = 0; k < 64; ++k) line.push_back(b64[rng() % b64.size()]);
    key += line + "\n";
    body.push_back(line);
  }
  key += "-----END OPENSSH PRIVATE KEY-----";
  auto client = started(standin_server({"--stderr", "loading the deploy key\n" + key + "\nkey loaded"}));
  for (int i = 0; i < 100 && !log_has(client.log_snapshot(), "key loaded"); ++i) std::this_thread::sleep_for(10ms);
  const auto log = client.log_snapshot();
  EXPECT_TRUE(log_has(log, "loading the deploy key"));
  EXPECT_TRUE(log_has(log, "key loaded"));
  EXPECT_NE(std::find(log.begin(), log.end(), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"), log.end());
  EXPECT_FALSE(log_has(log, "END OPENSSH"));
  for (const auto& line : body) EXPECT_FALSE(log_has(log, line.substr(0, 16))) << line;
}

TEST_F(McpClientTest, EnvValuesAreMaskedInTheLogAndOtherVariablesStayHome) {
  // The log passes the one redaction too: a token the server prints is masked like its values.
  McpServer s = standin_server({"--stderr", "token=abcd1234 short=xyz gh=ghp_AbC123xyzAbC123xyzAbC123xyzAbC123xyz"});
  s.env = {{"LONG_TOKEN", "abcd1234"}, {"SHORT", "xyz"}};
  ::setenv("OPENAI_API_KEY", "sk-should-not-leak", 1);
  auto client = started(s);
  ::unsetenv("OPENAI_API_KEY");
  for (int i = 0; i < 100 && !log_has(client.log_snapshot(), "token="); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log_has(client.log_snapshot(), "token=\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 short=xyz "
                                             "gh=\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"));
  EXPECT_FALSE(log_has(client.log_snapshot(), "abcd1234"));
  EXPECT_FALSE(log_has(client.log_snapshot(), "AbC123xyz"));
  struct Case {
    const char* var;
    const char* want;
  };
  // The server has its value (a result passes the same mask on its way back), and not the
  // program's own keys.
  for (const Case& c : {Case{"LONG_TOKEN", kMask}, Case{"OPENAI_API_KEY", "<unset>"}, Case{"HOME", nullptr}}) {
    auto r = client.call_tool("env", json::Value{{"name", c.var}}, 5s);
    ASSERT_TRUE(r) << r.error();
    const std::string want = c.want ? c.want : home().string();
    EXPECT_EQ(r->text, want) << c.var;
  }
  client.shutdown();
}

// What a tool answers reaches a model or the tool-server page: secrets it echoes are masked,
// and the rest of the answer stays.
TEST_F(McpClientTest, AToolsAnswerPassesTheOneRedaction) {
  const auto secrets = planted_secrets();
  auto client = started(standin_server({}));
  auto r = client.call_tool("echo", json::Value{{"message", secrets.env + secrets.script}}, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->text.find("APP_NAME=shop\nSTRIPE_KEY=" + std::string(kMask)), std::string::npos) << r->text;
  for (const auto& v : secrets.values) EXPECT_EQ(r->text.find(v), std::string::npos) << v << "\n" << r->text;
  client.shutdown();
}

TEST_F(McpClientTest, AFloodOfPingsBeforeReadingDoesNotHangTheCall) {
  const fs::path rec = scratch() / "rec.jsonl";
  auto client = started(standin_server({"--ping-flood", std::to_string(1 << 20), "--record", rec.string()}));
  auto r = client.call_tool("echo", json::Value{{"message", "after the flood"}}, 20s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "after the flood");
  client.shutdown();
  // Every ping got its answer, with the id as the server wrote it.
  auto lines = recorded(rec);
  std::size_t answers = 0;
  for (const auto& l : lines)
    if (l.contains("result") && l["id"].is_string()) ++answers;
  EXPECT_GT(answers, 10000u);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json::Value& l) {
    return json::write(l) == R"({"id":"p0","jsonrpc":"2.0","result":{}})";
  }));
}

TEST_F(McpClientTest, ServerRequestsAreAnsweredAndNotificationsIgnored) {
  const fs::path rec = scratch() / "rec.jsonl";
  auto client = started(standin_server({"--ask-roots", "--record", rec.string()}));
  ASSERT_TRUE(client.call_tool("echo", json::Value{{"message", "x"}}, 5s));
  client.shutdown();
  bool refused = false;
  for (const auto& l : recorded(rec))
    refused = refused || json::write(l) ==
                             R"({"error":{"code":-32601,"message":"Morrowvane does not support roots/list"},"id":"r1","jsonrpc":"2.0"})";
  EXPECT_TRUE(refused);
}

TEST_F(McpClientTest, StringIdsCompleteTheirRequestsAndOddIdsAreIgnored) {
  auto client = started(standin_server({"--string-ids"}));
  auto r = client.call_tool("echo", json::Value{{"message", "by string id"}}, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "by string id");
  client.shutdown();
}

TEST_F(McpClientTest, ListingStopsAfterFiftyPagesAndSkipsUnnamedTools) {
  const fs::path rec = scratch() / "rec.jsonl";
  auto paged = started(standin_server({"--pages", "1000", "--record", rec.string()}));
  auto tools = paged.list_tools(5s);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(tools->size(), 50u);
  EXPECT_EQ(tools->back().name, "tool-50");
  EXPECT_EQ(json::write(tools->front().input_schema), R"({"type":"object"})");
  paged.shutdown();
  std::size_t lists = 0;
  for (const auto& l : recorded(rec)) lists += l.value("method", "") == "tools/list";
  EXPECT_EQ(lists, 50u);

  auto plain = started(standin_server());
  auto one = plain.list_tools(5s);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 3u);  // the tool named by a number is left out
  EXPECT_EQ(one->at(0).description, "Echoes");
  plain.shutdown();
}

TEST_F(McpClientTest, ATimedOutCallIsCancelledAndTheNextOneWorks) {
  const fs::path rec = scratch() / "rec.jsonl";
  auto client = started(standin_server({"--record", rec.string()}));
  auto r = client.call_tool("sleep", json::Value{{"seconds", 3}}, 1200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tools/call timed out after 1s.");
  EXPECT_TRUE(log_has(client.log_snapshot(), "[timeout] tools/call after 1s"));
  auto next = client.call_tool("echo", json::Value{{"message", "still here"}}, 5s);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->text, "still here");
  client.shutdown();
  bool cancelled = false;
  for (const auto& l : recorded(rec))
    cancelled = cancelled || json::write(l) ==
                                 R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timeout","requestId":2}})";
  EXPECT_TRUE(cancelled);
}

TEST_F(McpClientTest, LargeRepliesOfOneOrMoreParts) {
  auto client = started(standin_server({"--string-ids"}));
  struct Case {
    const char* args;
    std::string text;
    bool is_error;
  };
  const std::size_t n = 3u << 20;
  const Case cases[] = {
      {R"({"size":3145728})", std::string(n, 'a'), false},
      {R"({"size":3145728,"is_error":true})", std::string(n, 'a'), true},
      {R"({"size":3145728,"chars":"ab"})", std::string(n, 'a') + "\n" + std::string(n, 'b'), false},
  };
  for (const auto& c : cases) {
    auto r = client.call_tool("big", *json::parse_sorted(c.args), 20s);
    ASSERT_TRUE(r) << c.args << ": " << r.error();
    EXPECT_TRUE(r->text == c.text) << c.args << ": " << r->text.size() << " bytes";
    EXPECT_EQ(r->is_error, c.is_error) << c.args;
  }
  client.shutdown();
}

// Replies past a limit: each call ends at once (not at its time limit) with the sentence, which
// the server's log holds too, or is repaired; the server keeps answering.
TEST_F(McpClientTest, RepliesPastALimitEndTheCallAtOnce) {
  auto client = started(standin_server());
  const std::string too_long = "The server sent a line longer than 16 MiB; it was dropped.";
  const std::string too_deep = "The server sent a message that could not be read: " + std::string(json::kTooDeepText);
  struct Case {
    const char* tool;
    const char* args;
    std::string error;  // empty: the call succeeds with `text`
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"odd", R"({"kind":"long"})", too_long, "", too_long},
      {"odd", R"({"kind":"long_id_last"})", too_long, "", too_long},
      {"odd", R"({"kind":"deep"})", too_deep, "", too_deep},
      {"odd", R"({"kind":"deep_id_last"})", too_deep, "", too_deep},
      {"odd", R"({"kind":"bad_utf8"})", "", "ok \xEF\xBF\xBD\xEF\xBF\xBD ok", "is not valid UTF-8; its bad bytes were replaced"},
      {"odd", R"({"kind":"stderr","size":33554432})", "", "after the long line", "longer than 64 KiB; the rest was dropped"},
      {"big", R"({"size":9437184})", "The result of big is larger than 8 MiB; it was not used.", "",
       "[result] The result of big is larger than 8 MiB; it was not used."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.call_tool(c.tool, *json::parse_sorted(c.args), 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(log_has(client.log_snapshot(), c.logged));
    auto next = client.call_tool("echo", json::Value{{"message", "still here"}}, 5s);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->text, "still here");
  }
  EXPECT_FALSE(client.closed());
  client.shutdown();
}

TEST_F(McpClientTest, AnUnansweredInitializeFailsTheStartAndEndsTheServer) {
  auto r = McpClient::start(standin_server({"--no-init-reply"}), 1s);
  auto* e = std::get_if<McpStartError>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "initialize timed out after 1s.");
  EXPECT_TRUE(log_has(e->log, "[timeout] initialize after 1s"));
}

// The server's exit is said at once with its status, also while a child it started keeps its
// output open (no end of output comes then, and the call would wait out its time limit).
TEST_F(McpClientTest, AServerThatExitsWhileARequestWaits) {
  for (const bool output_held : {false, true}) {
    SCOPED_TRACE(output_held ? "output held open" : "output closed");
    std::vector<std::string> args = {"--exit-on-call", "3"};
    if (output_held) args.push_back("--keep-output-open");
    auto client = started(standin_server(args));
    const pid_t group = *client.pid();
    auto r = client.call_tool("echo", json::Value::object(), 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The server exited (code 3).");
    EXPECT_TRUE(log_has(client.log_snapshot(), "[exited] status 3"));
    EXPECT_TRUE(client.closed());
    auto again = client.call_tool("echo", json::Value::object(), 1s);
    EXPECT_EQ(again.error(), "Server is not running.");
    client.shutdown();
    EXPECT_TRUE(group_empty_within(group, 5s));
  }
}

TEST_F(McpClientTest, ShutdownFailsWaitersAndKillsAServerThatIgnoresItsInput) {
  auto client = started(standin_server({"--ignore-stdin-end"}));
  const pid_t pid = *client.pid();
  std::thread waiter([&] {
    auto r = client.call_tool("sleep", json::Value{{"seconds", 30}}, 30s);
    EXPECT_EQ(r.error(), "Server was shut down.");
  });
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  client.shutdown();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_TRUE(group_empty_within(pid, 2s));
  EXPECT_EQ(client.call_tool("echo", json::Value::object(), 1s).error(), "Server is not running.");
  EXPECT_FALSE(log_has(client.log_snapshot(), "[exited]"));
  client.shutdown();  // a second time finds nothing to do
}

TEST_F(McpClientTest, DroppingTheLastClientEndsTheServer) {
  pid_t pid = 0;
  {
    auto client = started(standin_server({"--ignore-stdin-end"}));
    pid = *client.pid();
  }
  EXPECT_TRUE(group_empty_within(pid, 3s));
}

TEST(McpReplyId, AcceptedForms) {
  struct Case {
    const char* message;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {R"({"id":7})", 7},       {R"({"id":"7"})", 7},       {R"({"id":"+7"})", 7},
      {R"({"id":-7})", {}},     {R"({"id":7.5})", {}},      {R"({"id":"x"})", {}},
      {R"({"id":null})", {}},   {R"({})", {}},              {R"({"id":"18446744073709551616"})", {}},
      {R"({"id":"+"})", {}},    {R"({"id":"18446744073709551615"})", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_id(*json::parse_sorted(c.message)), c.id) << c.message;
}

TEST(McpCallResult, ContentParts) {
  const std::string data(1000, 'A');
  struct Case {
    std::string result;
    std::string text;
    bool is_error;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}]})", "a\n\nb", false},
      {R"({"content":[{"type":"image","mimeType":"image/png","data":")" + data + R"("}]})",
       "[image content omitted: image/png, 1000 base64 chars]", false},
      {R"({"content":[{"type":"audio","data":"abc"}]})", "[audio content omitted: unknown type, 3 base64 chars]", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"x://1","text":"inline"}}]})", "inline", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"x://1","blob":"AAA"}}]})", "[binary resource omitted: x://1]", false},
      {R"({"content":[{"type":"resource","resource":{}}]})", "[binary resource omitted: unknown]", false},
      {R"({"content":[{"type":"resource_link","uri":"x://2"},{"type":"resource_link"}]})",
       "[resource link: x://2]\n[resource link: ?]", false},
      {R"({"content":[{"type":"video"},{"kind":"x"},5]})",
       "[unsupported content type: video]\n[unsupported content type: ?]\n[unsupported content type: ?]", false},
      {R"({"content":[],"structuredContent":{"b":1,"a":[true]}})", R"({"a":[true],"b":1})", false},
      {R"({"content":[],"structuredContent":null})", "", false},
      {R"({"content":[{"type":"text","text":"bad"}],"isError":true})", "bad", true},
      {R"({"content":[],"isError":"true"})", "", false},
  };
  for (const auto& c : cases) {
    auto r = call_result_of(*json::parse_sorted(c.result));
    EXPECT_EQ(r.text, c.text) << c.result.substr(0, 80);
    EXPECT_EQ(r.is_error, c.is_error) << c.result.substr(0, 80);
  }
}

}  // namespace
}  // namespace mv::mcp
