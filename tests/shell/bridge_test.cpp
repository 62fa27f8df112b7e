/*
 * Plays the part of the pages: tests hand call messages to Bridge::receive on behalf of a peer and
 * read back what the bridge sent to that peer. A reply may come after receive has returned, so a
 * test first waits for a number of messages and then picks the reply by its id. The fixture's two
 * peers differ in name, and that name decides which commands are granted. The tests without the
 * fixture check the helpers around the bridge: channel framing, channel references, the grant
 * list, Base64 and dropped file lists.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_table.hpp"
#include "shell/acl.hpp"
#include "shell/bridge.hpp"
#include "shell/page_events.hpp"
#include "shell/text.hpp"

namespace mv::shell {
namespace {

// A page that records what the bridge sends it.
class RecordingPeer : public Peer {
 public:
  using Peer::Peer;
  // Takes the lock because messages may be delivered on another thread while the test waits or
  // copies the list.
  void send_text(std::string text) override {
    std::lock_guard lk(m_);
    auto parsed = json::parse(text);
    // Text that does not parse is kept as a marked string instead of being dropped, so message
    // counts stay right and a failed comparison shows the text.
    messages_.push_back(parsed.ok() ? *parsed : json::Ordered("unparsable: " + text));
    cv_.notify_all();
  }
  // Waits (generously) until `n` messages have come.
  std::vector<json::Ordered> wait_for(std::size_t n) {
    std::unique_lock lk(m_);
    // The result of the wait is ignored: after 30 seconds the caller gets whatever has come,
    // possibly fewer than n. The list goes back to the peer's creation, so n counts earlier
    // messages too, and more than n may be returned.
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return messages_.size() >= n; });
    return messages_;
  }
  // Does not wait. Tests take the size of this snapshot before a call and then wait for that size
  // plus the messages they expect.
  std::vector<json::Ordered> now() {
    std::lock_guard lk(m_);
    return messages_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json::Ordered> messages_;
};

// The default is an empty object, so a call without arguments still carries "args":{} and not
// null.
std::string call(std::uint64_t id, const std::string& cmd, const json::Ordered& args = json::Ordered::object()) {
  return json::write(json::Ordered{{"kind", "call"}, {"id", id}, {"cmd", cmd}, {"args", args}});
}

// The kind is checked because channel messages and events share the list with replies. The first
// match wins, so a test that reuses an id must cut off the older messages first. Null means that
// no such reply has come.
json::Ordered reply_for(const std::vector<json::Ordered>& ms, std::uint64_t id) {
  for (const auto& m : ms)
    if (m.value("kind", "") == "reply" && m.value("id", std::uint64_t{0}) == id) return m;
  return nullptr;
}

struct BridgeFixture : ::testing::Test {
  std::vector<std::string> opened;
  // Declared after opened, so the fixture lets go of the bridge before the vector its opener
  // callback writes to. The reveal callback reports success and drops its paths.
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>(BridgeOptions{
      testing::fake_table, nullptr,
      [this](const std::string& url) {
        opened.push_back(url);
        return Status{};
      },
      [](const std::vector<std::string>&) { return Status{}; },
      {}});
  std::shared_ptr<RecordingPeer> main = std::make_shared<RecordingPeer>("main");
  std::shared_ptr<RecordingPeer> quick = std::make_shared<RecordingPeer>("quick");
  void SetUp() override {
    // Replies go to the peer passed to receive, attached or not, as the stranger peer further down
    // shows; the event test relies on both pages being attached.
    bridge->attach(main);
    bridge->attach(quick);
  }
};

TEST_F(BridgeFixture, CallsAreAnsweredOnceWithValueOrError) {
  bridge->receive(main, call(1, "echo", {{"value", {{"a", 1}}}}));
  bridge->receive(main, call(2, "fail"));
  bridge->receive(main, call(3, "no_such_command"));
  bridge->receive(main, call(4, "later"));
  // A command that ends without answering must still produce a reply, or the page would wait for
  // ever on id 5.
  bridge->receive(main, call(5, "forget"));
  bridge->receive(quick, call(6, "get_setting"));
  // Five and not six, because call 6 came from the other peer and is answered there. The exact
  // size check also catches a call answered twice among these.
  auto ms = main->wait_for(5);
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(json::write(reply_for(ms, 1)), R"({"kind":"reply","id":1,"ok":true,"value":{"a":1}})");
  EXPECT_EQ(json::write(reply_for(ms, 2)), R"({"kind":"reply","id":2,"ok":false,"error":"It went wrong."})");
  EXPECT_EQ(reply_for(ms, 3)["error"], "Command no_such_command not found");
  EXPECT_EQ(reply_for(ms, 4)["value"], "done later");
  EXPECT_EQ(reply_for(ms, 5)["error"], "The command ended without an answer.");
  EXPECT_EQ(quick->wait_for(1).at(0)["value"], "quick");
}

TEST_F(BridgeFixture, MalformedMessagesAreDroppedOrRefused) {
  // The first three messages carry no call with an id, so there is nothing to address a reply to
  // and they are dropped. Ids 7 and 8 can be answered and get an error.
  bridge->receive(main, "not json");
  bridge->receive(main, R"({"kind":"reply","id":1})");
  bridge->receive(main, R"({"kind":"call","cmd":"echo"})");
  bridge->receive(main, R"({"kind":"call","id":7,"args":{}})");
  bridge->receive(main, R"({"kind":"call","id":8,"cmd":"echo","args":[1]})");
  bridge->receive(main, R"({"kind":"call","id":9,"cmd":"echo"})");  // args may be left out
  auto ms = main->wait_for(3);
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(reply_for(ms, 7)["error"], "The call names no command.");
  EXPECT_EQ(reply_for(ms, 8)["error"], "The arguments of echo must be a JSON object.");
  // With args left out echo has no value to return, so the reply holds null.
  EXPECT_EQ(reply_for(ms, 9)["value"], nullptr);
}

TEST_F(BridgeFixture, ADeeplyNestedCallLeavesTheBridgeWorking) {
  // 200,000 levels: copying such a value walks it recursively and overflows the stack. The call
  // is refused or answered; either way the bridge goes on answering.
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  // One command that fails, one shell operation and one unknown name, so the nested value meets
  // three different ways through the bridge.
  for (const char* cmd : {"fail", "plugin:event|emit", "no_such_command"}) {
    SCOPED_TRACE(cmd);
    // Ids 1 and 2 are reused on each pass. The count taken here marks where this pass begins, and
    // the messages before it are cut off below.
    const std::size_t before = main->now().size();
    bridge->receive(main, std::string(R"({"kind":"call","id":1,"cmd":")") + cmd +
                              R"(","args":{"event":"deep","payload":)" + nested + "}}");
    bridge->receive(main, call(2, "echo", {{"value", 2}}));
    auto all = main->wait_for(before + 1);
    const std::vector<json::Ordered> ms(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(reply_for(ms, 2)["value"], 2);
    // Reply 1 may be missing, since the message may be dropped unanswered. The emit is left out of
    // the check because it may rightly succeed, while the other two commands cannot.
    if (auto r = reply_for(ms, 1); r.is_object() && std::string(cmd) != "plugin:event|emit") {
      EXPECT_FALSE(r["ok"].get<bool>());
    }
  }
}

TEST_F(BridgeFixture, ChannelMessagesAreNumberedInOrderAndOnlyForTheCallsOwnChannels) {
  bridge->receive(main, call(1, "stream", {{"n", 50}, {"onEvent", {{"__channel", 42}}}}));
  // Fifty channel messages and the reply make 51. The reply comes last, so index i in the list is
  // also the sequence number.
  auto ms = main->wait_for(51);
  ASSERT_EQ(ms.size(), 51u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ms[static_cast<std::size_t>(i)]["channel"], 42);
    EXPECT_EQ(ms[static_cast<std::size_t>(i)]["seq"], i);
    EXPECT_EQ(ms[static_cast<std::size_t>(i)]["data"]["i"], i);
  }
  EXPECT_EQ(reply_for(ms, 1)["value"], 50);

  // Binary messages travel as Base64 in the window; numbering continues per channel.
  bridge->receive(main, call(2, "bytes", {{"onFrame", {{"__channel", 43}}}}));
  // The 51 messages from before, two binary frames and the reply make 54, which puts the frames at
  // indexes 51 and 52. Channel 43 starts at 0 although channel 42 has already used 0 to 49.
  ms = main->wait_for(54);
  ASSERT_EQ(ms.size(), 54u);
  EXPECT_EQ(json::write(ms[51]), R"({"kind":"channel","channel":43,"seq":0,"bytes":"AQID"})");
  EXPECT_EQ(ms[52]["seq"], 1);
  EXPECT_EQ(ms[52]["bytes"], "+vs=");
}

// A page's event stream that keeps the frames pushed to it.
class KeptFrames : public EventSink {
 public:
  // Keeps a copy of the text, so the frames can be compared once all messages are sent.
  void push(Frame frame) override { frames.push_back(*frame); }
  void close() override {}
  std::vector<std::string> frames;
};

TEST(ChannelText, WrittenMessagesGoOutAsTheirParsedForm) {
  // The window's default and the browser page's frames, each against send_channel of the parsed
  // message; a message that is not UTF-8 is repaired as send_channel's writer repairs it.
  const std::vector<std::string> messages = {
      R"({"type":"token","text":"Hel"})",
      R"({"type":"token","text":"q\"\\\n\u0001 é 😀"})",
      R"({"type":"done","metrics":{"eval_count":null,"total_ms":12}})",
      R"([1,"two",{"three":3.5}])",
      R"("bare")",
  };
  // Each way out has a pair of peers: one gets the ready JSON text, the other the parsed tree, and
  // both must end up with the same output.
  auto window_written = std::make_shared<RecordingPeer>("main");
  auto window_parsed = std::make_shared<RecordingPeer>("main");
  auto page_written = std::make_shared<PagePeer>();
  auto page_parsed = std::make_shared<PagePeer>();
  auto written = std::make_shared<KeptFrames>();
  auto parsed = std::make_shared<KeptFrames>();
  page_written->attach(written, std::nullopt);
  page_parsed->attach(parsed, std::nullopt);
  // The caller's number is passed on as it stands, while the page counts its frame ids itself from
  // 1. The first frame therefore has id 1 and seq 7.
  std::uint64_t seq = 7;
  for (const auto& m : messages) {
    const auto tree = json::parse(m);
    ASSERT_TRUE(tree.ok()) << m;
    window_written->send_channel_written(3, seq, m);
    window_parsed->send_channel(3, seq, *tree);
    page_written->send_channel_written(3, seq, m);
    page_parsed->send_channel(3, seq, *tree);
    ++seq;
  }
  // RecordingPeer overrides send_text only, so this exercises the default send_channel_written of
  // Peer, which has to wrap the text in the channel envelope.
  EXPECT_EQ(json::write(window_written->now().front()),
            R"({"kind":"channel","channel":3,"seq":7,"data":{"type":"token","text":"Hel"}})");
  ASSERT_EQ(window_written->now().size(), messages.size());
  // The window messages were parsed on arrival and are written again here, so this compares
  // content. The page frames below are compared byte for byte.
  for (std::size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(json::write(window_written->now()[i]), json::write(window_parsed->now()[i]));
  EXPECT_EQ(written->frames, parsed->frames);
  ASSERT_EQ(written->frames.size(), messages.size());
  EXPECT_EQ(written->frames[0], "id: 1\ndata: {\"channel\":3,\"seq\":7,\"message\":{\"type\":\"token\",\"text\":\"Hel\"}}\n\n");

  // Five messages went before, so this is frame 6 and, counted from 7, seq 12. The byte ff cannot
  // occur in UTF-8 and comes out as U+FFFD, the bytes ef bf bd.
  page_written->send_channel_written(3, 12, "\"a\xff\"");
  EXPECT_EQ(written->frames.back(), "id: 6\ndata: {\"channel\":3,\"seq\":12,\"message\":\"a\xef\xbf\xbd\"}\n\n");
}

TEST(ChannelRefs, OnlyTopLevelChannelObjects) {
  // Only onEvent qualifies. The others fail for one reason each: a second key beside __channel,
  // one level too deep, a negative number, and a text in place of a number.
  auto refs = channel_refs(json::Ordered{{"onEvent", {{"__channel", 3}}},
                                         {"other", {{"__channel", 4}, {"x", 1}}},
                                         {"nested", {{"deep", {{"__channel", 5}}}}},
                                         {"neg", {{"__channel", -1}}},
                                         {"text", {{"__channel", "6"}}}});
  EXPECT_EQ(refs, (std::set<std::uint64_t>{3}));
}

TEST_F(BridgeFixture, ProgramCommandsRunOneAtATimeInArrivalOrder) {
  // Every call is answered in the order sent, also when many arrive at once from two pages.
  for (std::uint64_t i = 1; i <= 100; ++i)
    bridge->receive(i % 2 ? main : quick, call(i, "echo", {{"value", i}}));
  // Odd ids went to main and even ones to quick, so index k holds id 2k+1 or 2k+2: the last pair,
  // k = 49, is 99 and 100. Order is checked within each page, not between the two.
  auto a = main->wait_for(50);
  auto b = quick->wait_for(50);
  for (std::size_t k = 0; k < 50; ++k) {
    EXPECT_EQ(a[k]["id"], 2 * k + 1);
    EXPECT_EQ(b[k]["id"], 2 * k + 2);
  }
}

TEST_F(BridgeFixture, EventsReachOnlyListeningPagesUntilTheyUnlisten) {
  bridge->receive(main, call(1, "plugin:event|listen", {{"event", "platform://navigate"}, {"handler", 9}}));
  auto ms = main->wait_for(1);
  ASSERT_TRUE(reply_for(ms, 1)["ok"].get<bool>());
  // Unlistening needs the id that the listen call returned, not the handler number 9 that the page
  // sent along.
  const auto listener = reply_for(ms, 1)["value"].get<std::uint64_t>();

  bridge->emit("platform://navigate", "/settings");
  bridge->emit("platform://check-updates", nullptr);  // nobody listens
  ms = main->wait_for(2);
  // The reply and one event. The event nobody listens to must not add a third message.
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(json::write(ms[1]), R"({"kind":"event","event":"platform://navigate","payload":"/settings"})");
  EXPECT_TRUE(quick->now().empty());

  // An event for one window only.
  bridge->receive(quick, call(2, "plugin:event|listen", {{"event", "platform://quick-shown"}}));
  bridge->receive(main, call(3, "plugin:event|listen", {{"event", "platform://quick-shown"}}));
  // The third argument limits the event to one window. Main listens to the same name, so only the
  // target keeps the event from it.
  bridge->emit("platform://quick-shown", nullptr, std::string("quick"));
  EXPECT_EQ(quick->wait_for(2).at(1)["event"], "platform://quick-shown");

  bridge->receive(main, call(4, "plugin:event|unlisten", {{"event", "platform://navigate"}, {"eventId", listener}}));
  bridge->emit("platform://navigate", "/again");
  // Reply 1, the first event, reply 3 and reply 4 make four on main. An event that wrongly reached
  // main would shift this count.
  ms = main->wait_for(4);
  // Replies have no payload, so value() falls back to null, which also differs from the text
  // searched for.
  for (const auto& m : ms) EXPECT_NE(m.value("payload", json::Ordered()), "/again");

  bridge->receive(main, call(5, "plugin:event|listen", {{"event", "bad name!"}}));
  EXPECT_FALSE(reply_for(main->wait_for(5), 5)["ok"].get<bool>());
}

TEST_F(BridgeFixture, ShellOperationsFollowTheWindowGrants) {
  // A refused row must give the exact refusal sentence. A row that is not refused only has to give
  // something else, as the operation may still fail on its arguments.
  struct Case {
    std::shared_ptr<RecordingPeer> peer;
    const char* key;
    bool refused;
  } cases[] = {
      {quick, "plugin:dialog|open", true},
      {quick, "plugin:opener|open_url", true},
      {quick, "plugin:autostart|enable", true},
      {quick, "plugin:event|listen", false},
      {main, "plugin:dialog|open", false},
      {quick, "plugin:dialog|browse", true},
      {main, "plugin:dialog|browse", false},
      {main, "plugin:opener|open_path", true},
      {quick, "plugin:opener|open_path", true},
      {main, "plugin:window|close", true},
      {quick, "plugin:window|close", true},
      {main, "plugin:window|start_dragging", true},
      {main, "plugin:notification|notify", true},
      {main, "plugin:updater|check", true},
      {main, "plugin:nonsense|x", true},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    const std::size_t before = c.peer->now().size();
    // Every row gets the same arguments, though they suit only the event operation; the grant is
    // decided before they matter. An unknown plugin operation is refused like an ungranted one and
    // not reported as missing.
    bridge->receive(c.peer, call(++id, c.key, {{"event", "x"}}));
    auto r = reply_for(c.peer->wait_for(before + 1), id);
    ASSERT_TRUE(r.is_object()) << c.key;
    if (c.refused) {
      EXPECT_EQ(r["error"], std::string("Command ") + c.key + " not allowed by ACL") << c.key;
    } else {
      // A successful reply has no error member, so the empty text stands in for the comparison.
      EXPECT_NE(r.value("error", json::Ordered("")), std::string("Command ") + c.key + " not allowed by ACL")
          << c.key;
    }
  }
  // The main window may call every command of the program, the quick-ask window those of its
  // page only.
  const std::size_t before = main->now().size();
  bridge->receive(main, call(1, "echo", {{"value", 1}}));
  EXPECT_EQ(reply_for(main->wait_for(before + 1), 1)["value"], 1);
  std::uint64_t refused_id = 200;
  // Echo has just worked for main, so its refusal here comes from the calling window and not from
  // the command.
  for (const char* refused : {"echo", "delete_chat", "set_setting", "terminal_open", "agent_start"}) {
    const std::size_t n = quick->now().size();
    bridge->receive(quick, call(++refused_id, refused));
    EXPECT_EQ(reply_for(quick->wait_for(n + 1), refused_id)["error"],
              std::string("Command ") + refused + " not allowed by ACL");
  }
  const std::size_t n = quick->now().size();
  bridge->receive(quick, call(300, "get_setting", {{"key", "default_model"}}));
  EXPECT_EQ(reply_for(quick->wait_for(n + 1), 300)["value"], "quick") << "handed to the command table";
  // A page of an unknown window gets no shell operation at all.
  auto stranger = std::make_shared<RecordingPeer>("stranger");
  // This peer was never attached and its name has no grants, yet it still gets a reply with the
  // refusal.
  bridge->receive(stranger, call(1, "plugin:event|listen", {{"event", "x"}}));
  EXPECT_EQ(stranger->wait_for(1).at(0)["error"], "Command plugin:event|listen not allowed by ACL");
}

TEST_F(BridgeFixture, ShellOperationsAnswerTheirOwnSentencesForBadArguments) {
  const std::string bad_name = "Event names may only hold letters, digits, \"-\", \"/\", \":\" and \"_\".";
  // The calls come from main, which holds these grants, so the errors come from the operations
  // themselves. An explicit null for directory is refused like a text. Both listen rows fail, so
  // eventId 1 names no listener, and removing one that is not there still counts as success.
  struct Case {
    const char* key;
    json::Ordered args;
    json::Ordered error;  // null: answered ok
  } cases[] = {
      {"plugin:event|listen", json::Ordered::object(), bad_name},
      {"plugin:event|listen", {{"event", 5}}, bad_name},
      {"plugin:event|emit", {{"event", "a b"}}, bad_name},
      {"plugin:event|emit_to", {{"event", "x"}, {"target", "quick"}, {"payload", 1}}, nullptr},
      {"plugin:event|unlisten", json::Ordered::object(), "The call of plugin:event|unlisten names no eventId."},
      {"plugin:event|unlisten", {{"eventId", "1"}}, "The call of plugin:event|unlisten names no eventId."},
      {"plugin:event|unlisten", {{"eventId", 1}}, nullptr},
      {"plugin:dialog|browse", {{"directory", "yes"}},
       "The directory argument of plugin:dialog|browse must be true or false."},
      {"plugin:dialog|browse", {{"directory", nullptr}},
       "The directory argument of plugin:dialog|browse must be true or false."},
      {"plugin:dialog|browse", {{"path", 5}}, "The path argument of plugin:dialog|browse must be a text."},
      {"plugin:opener|open_url", {{"url", 5}}, "The call of plugin:opener|open_url names no url."},
      {"plugin:opener|open_url", {{"url", "file:///"}}, "Not allowed to open the address file:///."},
      {"plugin:dialog|save", {{"options", 5}}, kNoDialogs},
      {"plugin:dialog|message", {{"message", "hi"}}, kNoDialogs},
      {"plugin:app|version", json::Ordered::object(), "Command plugin:app|version not found"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + json::write(c.args));
    bridge->receive(main, call(++id, c.key, c.args));
    // Each call gives exactly one message on main, so the running id is also the number of
    // messages to wait for. The emit_to row adds none, as it targets the other window.
    auto r = reply_for(main->wait_for(id), id);
    ASSERT_TRUE(r.is_object());
    if (c.error.is_null()) {
      EXPECT_TRUE(r["ok"].get<bool>()) << json::write(r);
    } else {
      EXPECT_EQ(r["error"], c.error);
    }
  }
}

TEST_F(BridgeFixture, RevealTakesThePathAndTheTextsAmongThePaths) {
  std::vector<std::string> shown;
  // Needs a bridge of its own because the fixture's reveal callback does not keep the paths.
  auto b = std::make_shared<Bridge>(BridgeOptions{testing::fake_table, nullptr, {},
                                                  [&](const std::vector<std::string>& paths) {
                                                    shown = paths;
                                                    return Status{};
                                                  },
                                                  {}});
  b->receive(main, call(1, "plugin:opener|reveal_item_in_dir", {{"path", "/a"}, {"paths", {"/b", 3, "/c"}}}));
  EXPECT_TRUE(reply_for(main->wait_for(1), 1)["ok"].get<bool>());
  // The single path comes first, then the entries of paths in their order; the number 3 is skipped
  // without failing the call. The reply is awaited before this read because the callback fills
  // shown.
  EXPECT_EQ(shown, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST_F(BridgeFixture, TheOpenerKeepsToItsScope) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://example.org/a?b=c", true}, {"mailto:someone@example.org", true},
      {"http://localhost:1420/", true},    {"tel:+123", true},
      {"HTTPS://EXAMPLE.ORG", true},       {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},      {"ftp://example.org", false},
      {"https://a b", false},              {"/relative", false},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    // Emptied for each row, so the size afterwards is 1 or 0 for this address alone.
    opened.clear();
    bridge->receive(main, call(++id, "plugin:opener|open_url", {{"url", c.url}}));
    auto r = reply_for(main->wait_for(id), id);
    EXPECT_EQ(r["ok"].get<bool>(), c.opened) << c.url;
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.url;
    // The same rows are put to the scope check directly, which ties the bridge's answer to it. The
    // scheme is matched without regard to case, and a space in the address is enough to refuse it.
    EXPECT_EQ(acl::url_in_opener_scope(c.url), c.opened) << c.url;
  }
}

TEST_F(BridgeFixture, DialogsAnswerAKnownTextWithoutAWindow) {
  // Main may open dialogs, so this error comes from the operation and not from the grant check.
  bridge->receive(main, call(1, "plugin:dialog|open", {{"options", {{"directory", true}}}}));
  EXPECT_EQ(main->wait_for(1).at(0)["error"], kNoDialogs);
}

TEST(AllowList, HoldsExactlyTheGrantedOperations) {
  const auto keys = acl::granted_keys();
  // Both counts are fixed on purpose: whoever grants or withdraws an operation has to change them
  // here. With 9 of 101 keys kept to main, the quick window holds 92.
  EXPECT_EQ(keys.size(), 101u);
  std::size_t main_only = 0;
  for (const auto& k : keys) {
    EXPECT_TRUE(acl::allowed(k, "main")) << k;
    if (!acl::allowed(k, "quick")) ++main_only;
  }
  EXPECT_EQ(main_only, 9u);
}

TEST(BridgeText, Base64) {
  const std::uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  // Lengths 0, 1, 2 and 6 cover the padding cases: one byte gives two characters and two signs,
  // two bytes give three and one, and a multiple of three gives no padding.
  EXPECT_EQ(base64_encode(bytes, 0), "");
  EXPECT_EQ(base64_encode(bytes, 1), "Zg==");
  EXPECT_EQ(base64_encode(bytes, 2), "Zm8=");
  EXPECT_EQ(base64_encode(bytes, 6), "Zm9vYmFy");
  EXPECT_EQ(random_token().size(), 64u);
  EXPECT_NE(random_token(), random_token());
}

TEST(DroppedFiles, PathsFromAUriList) {
  // The host may be empty or localhost; another host, another scheme, a comment line and an empty
  // line are passed over. Escapes are decoded once, so %25 becomes a plain percent sign. The last
  // line counts without a line break.
  const auto paths = paths_from_uri_list(
      "# dropped from a file manager\r\n"
      "file:///home/u/My%20Project/a.txt\r\n"
      "file://localhost/tmp/b%25.png\r\n"
      "https://example.org/not-a-file\r\n"
      "file://otherhost/share/c\r\n"
      "\r\n"
      "file:///last/line/without/break");
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/My Project/a.txt", "/tmp/b%.png", "/last/line/without/break"}));
}

}  // namespace
}  // namespace mv::shell
