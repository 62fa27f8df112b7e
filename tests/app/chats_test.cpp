/*
 * Covers saved chats from JSON text to database row and back, together with the listing, which
 * reports a message count without opening the chats. Tests build a chat as text, decode and save
 * it, then compare the text written from what is read back, so key order and number form count as
 * well. Other tests put rows in by SQL to reach states that save_chat cannot produce, such as
 * broken JSON, blobs and invalid UTF-8.
 */
#include "app/chats.hpp"

#include <cmath>
#include <limits>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace mv::app {
namespace {

using testing::AppTest;

Chat chat_from(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return json::decode<Chat>(*v);
}

// Puts the keys in the order the Chat writer uses, so the result serves both as input and as the
// expected output of got. Nothing is escaped: messages must be JSON already, and the other values
// must need no escaping.
std::string chat_text(const std::string& id, const std::string& messages, const std::string& created = "c1",
                      const std::string& updated = "u1", const std::string& title = "T") {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","model":"llama3","messages":)" + messages +
         R"(,"created_at":")" + created + R"(","updated_at":")" + updated + R"("})";
}

class ChatsTest : public AppTest {
 protected:
  void save(const std::string& text) { ASSERT_TRUE(save_chat(state(), chat_from(text)).ok()); }
  // Gives "none" both for an unknown id and for a failed read, but a failed read also fails the
  // test.
  std::string got(const std::string& id) {
    auto c = get_chat(state(), id);
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c.ok() || !c->has_value()) return "none";
    return json::write((*c)->to_json());
  }
  // Writes the whole listing as one array, so that one comparison covers order, keys and values.
  std::string listed() {
    auto l = list_chats(state());
    EXPECT_TRUE(l.ok()) << l.error();
    json::Ordered a = json::Ordered::array();
    if (l.ok())
      for (const auto& s : *l) a.push_back(s.to_json());
    return json::write(a);
  }
};

TEST_F(ChatsTest, SaveListGetAndDelete) {
  EXPECT_EQ(listed(), "[]");
  EXPECT_EQ(got("nope"), "none");

  save(chat_text("a", R"([{"role":"user","content":"hi"}])", "2025-01-01", "2025-01-02"));
  save(chat_text("b", R"([{"role":"user","content":"1"},{"role":"assistant","content":"2"}])", "2025-01-01",
                 "2025-01-03"));
  // An empty id is an ordinary key. Its empty updated_at sorts below any other text, which puts
  // this chat last in a list ordered from the latest update down.
  save(chat_text("", "[]", "", "", ""));
  EXPECT_EQ(listed(),
            R"([{"id":"b","title":"T","model":"llama3","message_count":2,"updated_at":"2025-01-03"},)"
            R"({"id":"a","title":"T","model":"llama3","message_count":1,"updated_at":"2025-01-02"},)"
            R"({"id":"","title":"","model":"llama3","message_count":0,"updated_at":""}])");
  EXPECT_EQ(got("a"), chat_text("a", R"([{"role":"user","content":"hi"}])", "2025-01-01", "2025-01-02"));

  ASSERT_TRUE(delete_chat(state(), "a").ok());
  // Deleting an id that does not exist counts as success.
  ASSERT_TRUE(delete_chat(state(), "unknown").ok());
  EXPECT_EQ(got("a"), "none");
  EXPECT_EQ(got("b").substr(0, 8), R"({"id":"b)");
}

// The second save carries "created-2", yet the row keeps "created-1": a save under a known id
// updates the row and leaves its creation time alone. The row count shows that no second row was
// added.
TEST_F(ChatsTest, ResaveReplacesAllButCreatedAt) {
  save(chat_text("a", R"([{"role":"user","content":"first"}])", "created-1", "updated-1", "Old"));
  save(chat_text("a", R"([{"role":"user","content":"second"},{"role":"assistant","content":"x"}])", "created-2",
                 "updated-2", "New"));
  EXPECT_EQ(got("a"), chat_text("a", R"([{"role":"user","content":"second"},{"role":"assistant","content":"x"}])",
                                "created-1", "updated-2", "New"));
  EXPECT_EQ(column("SELECT count(*) FROM chats"), std::vector<std::string>{"1"});
}

TEST_F(ChatsTest, MessagesAreStoredInTheWritersForm) {
  // Input that differs from the stored form in several ways: unknown keys, metrics out of order,
  // nulls given explicitly, and a whole number where a floating point one is kept.
  save(chat_text("m",
                 R"([{"role":"assistant","content":"ok","thinking":"hmm","metrics":{"total_ms":1200},"images":null},)"
                 R"({"role":"assistant","content":"","metrics":{"tokens_per_second":40,"cost":0.25,"prompt_tokens":7,)"
                 R"("cached_tokens":0,"eval_count":3,"time_to_first_token_ms":null,"other":1},"images":[]},)"
                 R"({"role":"tool","content":"x","metrics":null,"images":["aGk="]}])"));
  // Unknown keys such as "thinking" are gone and 40 has become 40.0. The first four metrics are
  // always written, as null when unset, while prompt_tokens, cost and cached_tokens appear only
  // when set. Images given as null disappear, but an empty list stays.
  const std::string expected =
      R"([{"role":"assistant","content":"ok","metrics":{"eval_count":null,"tokens_per_second":null,)"
      R"("time_to_first_token_ms":null,"total_ms":1200}},)"
      R"({"role":"assistant","content":"","metrics":{"eval_count":3,"tokens_per_second":40.0,)"
      R"("time_to_first_token_ms":null,"total_ms":null,"prompt_tokens":7,"cost":0.25,"cached_tokens":0},"images":[]},)"
      R"({"role":"tool","content":"x","images":["aGk="]}])";
  EXPECT_EQ(column("SELECT messages FROM chats WHERE id = 'm'"), std::vector<std::string>{expected});
  EXPECT_EQ(got("m"), chat_text("m", expected));
}

TEST(ChatRecords, MetricsWriterNeverWritesInvalidJson) {
  ChatMetrics m;
  m.tokens_per_second = std::nan("");
  m.cost = std::numeric_limits<double>::infinity();
  m.total_ms = 5;
  const std::string text = json::write(m.to_json());
  // The cost is written as null here because it was set, to infinity; the unset prompt_tokens and
  // cached_tokens are left out altogether.
  EXPECT_EQ(text, R"({"eval_count":null,"tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":5,"cost":null})");
  EXPECT_TRUE(json::parse(text).ok());
}

// Every text here is valid JSON, so parsing must succeed and the refusal must come from decoding.
// Counts take no fraction at all: 5.0 is refused just as 12.5 is. The message names the wrong
// value but not the field it stood in.
TEST(ChatRecords, BadShapesAreRefused) {
  struct Case {
    std::string messages;
    std::string error;
  } cases[] = {
      {R"([{"role":"user","content":"x","metrics":{"total_ms":12.5}}])",
       "invalid type: floating point `12.5`, expected u64"},
      {R"([{"role":"user","content":"x","metrics":{"total_ms":-1}}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"role":"user","content":"x","metrics":{"eval_count":5.0}}])",
       "invalid type: floating point `5.0`, expected u64"},
      {R"([{"role":"user","content":"x","images":[1]}])", "invalid type: integer `1`, expected a string"},
      {R"([{"content":"x"}])", "missing field `role`"},
      {R"({"role":"user"})", "invalid type: a map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(chat_text("a", c.messages));
    ASSERT_TRUE(v.ok());
    auto chat = json::try_decode<Chat>(*v);
    ASSERT_FALSE(chat.ok()) << c.messages;
    EXPECT_EQ(chat.error(), c.error);
  }
  // Both times are missing; the error names the first of them.
  auto missing = json::try_decode<Chat>(*json::parse(R"({"id":"a","title":"t","model":"m","messages":[]})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `created_at`");
}

TEST_F(ChatsTest, CorruptedRowsStayListedButCannotBeOpened) {
  // The updated_at values run from 3 down to 0 in the order of insertion, which fixes the
  // positions used below: obj, bad, any, tail.
  exec("INSERT INTO chats VALUES ('obj', 't', 'm', '{\"a\":1}', 'c', '3'), ('bad', 't', 'm', 'not json', 'c', '2'), "
       "('any', 't', 'm', '[1, \"x\", {\"a\":[1,2]}, [3]]', 'c', '1'), ('tail', 't', 'm', '[] x', 'c', '0')");
  auto list = list_chats(state());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 4u);
  // Valid JSON that is not an array counts as 0, the same as text that cannot be parsed or that
  // has something after its array.
  EXPECT_EQ((*list)[0].message_count, 0u);
  EXPECT_EQ((*list)[1].message_count, 0u);
  EXPECT_EQ((*list)[2].message_count, 4u);  // top-level elements of any kind
  EXPECT_EQ((*list)[3].message_count, 0u);

  for (const std::string id : {"obj", "bad", "any", "tail"}) {
    auto c = get_chat(state(), id);
    ASSERT_FALSE(c.ok()) << id;
    // Finding the text at position 0 with rfind tests for a prefix. What follows it depends on how
    // each row is broken.
    EXPECT_EQ(c.error().rfind("Chat " + id + " is corrupted: ", 0), 0u) << c.error();
  }
  EXPECT_EQ(get_chat(state(), "obj").error(), "Chat obj is corrupted: invalid type: a map, expected a sequence");

  // Still replaceable and removable.
  save(chat_text("bad", "[]"));
  // Replacing a corrupted row follows the usual rule: "c", its old creation time, stays.
  EXPECT_EQ(got("bad"), chat_text("bad", "[]", "c", "u1"));
  ASSERT_TRUE(delete_chat(state(), "obj").ok());
  EXPECT_EQ(list_chats(state())->size(), 3u);
}

// The list counts messages without building them; it must agree with the JSON reader on what
// is an array and how long it is.
TEST_F(ChatsTest, MessageCountAgreesWithTheJsonReader) {
  // A thousand arrays, one inside the other, to show that counter and reader also agree on deep
  // nesting.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "[";
  for (int i = 0; i < 1000; ++i) deep += "]";
  const std::vector<std::string> texts = {
      "[]", " \t\r\n[ ]\n", "[1,2,3]", "[[],[[]],{}]", R"([{"a":[1,{"b":2}]},"s",{}])",
      R"(["\u00e9\ud83d\ude00", "\"\\\/\b\f\n\r\t"])", R"(["\ud800"])", R"(["\udc00"])",
      R"(["\ud800\u0041"])", R"(["\x"])", R"(["\u12G4"])", "[\"tab\there\"]", "[\"\x01\"]", "[1,]", "[,1]",
      "[01]", "[1.]", "[-]", "[.5]", "[1e5,-0.5E-3,0,-0,2E+7]", "[1e]", "[true,false,null]", "[tru]", "[nulls]",
      "[\"é ✓ 😀 and a longer text past eight bytes\"]", "[1] [2]", "[1]x", R"({"a":1})", R"("str")", "5",
      "[", "]", "[[1]", "[1]]", R"([{"a" 1}])", R"([{"a":1,}])", R"([{1:2}])", R"([{"a":1 "b":2}])",
      "\xEF\xBB\xBF[1,2]", "", " ", deep, "[" + deep + "," + deep + "]",
      "[\"unterminated", "[\"ends in a backslash\\",
  };
  // Inserted by statement, since most of these texts could not pass through a Chat. The id carries
  // the index, for example "r12" for texts[12].
  for (std::size_t i = 0; i < texts.size(); ++i) {
    state().db.with([&](Connection& db) {
      SQLite::Statement ins(db, "INSERT INTO chats VALUES (?1, 't', 'm', ?2, 'c', 'u')");
      ins.bind(1, "r" + std::to_string(i));
      ins.bind(2, texts[i]);
      ins.exec();
    });
  }
  auto list = list_chats(state());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), texts.size());
  for (const auto& summary : *list) {
    // All rows share one updated_at, so the text is looked up by the number in the id and not by
    // its place in the list.
    const std::string& text = texts[std::stoul(summary.id.substr(1))];
    auto parsed = json::parse(text);
    // The expected count comes from the JSON reader itself and is 0 for a text it rejects or that
    // is not an array. A change to what the reader accepts therefore has to be matched in the
    // counter.
    const std::uint64_t expected = parsed.ok() && parsed->is_array() ? parsed->size() : 0;
    EXPECT_EQ(summary.message_count, expected) << text;
  }
}

TEST_F(ChatsTest, ColumnsThatAreNotTextFailTheList) {
  exec("INSERT INTO chats VALUES ('x', 't', 'm', '[]', 'c', 'u')");
  // The value is a blob, not text. One such column fails the whole list, unlike broken JSON, which
  // only gives a count of 0.
  exec("UPDATE chats SET title = x'00ff'");
  auto list = list_chats(state());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().rfind("Database error: column `title`", 0), 0u) << list.error();

  // The title is made text again in the same statement, so that the next failure can come only
  // from messages.
  exec("UPDATE chats SET title = 't', messages = CAST(x'5b22ff225d' AS TEXT)");  // ["\xff"]: not UTF-8
  list = list_chats(state());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "Database error: column `messages` holds text that is not valid UTF-8");

  exec("DROP TABLE chats");
  EXPECT_EQ(list_chats(state()).error(), "Database error: no such table: chats");
  EXPECT_EQ(save_chat(state(), chat_from(chat_text("a", "[]"))).error(), "Database error: no such table: chats");
}

}  // namespace
}  // namespace mv::app
