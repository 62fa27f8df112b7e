// Saved chats against texts and rows written by an earlier build: each reads, writes back and
// lists as before, and broken ones fail with the same sentences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chats.hpp"
#include "app_fixture.hpp"
#include "support/golden.hpp"
#include "support/table_dump.hpp"

namespace mv::app {
namespace {

class ChatFixtures : public testing::AppTest {
 protected:
  // Reads the rows with their columns in a fixed order, so that the result can be compared line by
  // line with the golden file.
  std::vector<std::string> dump() {
    return state().db.with([](Connection& db) {
      return mv::testing::dump_table(db, "chats", {"id", "title", "model", "messages", "created_at", "updated_at"});
    });
  }
};

// Runs in stages that build on each other: write and save, reload the rows from the golden file,
// read and save them again, then list and decode. The lines gathered in shown are compared only at
// the end, so their order is part of the golden file.
TEST_F(ChatFixtures, ChatsWriteReadAndListAsBefore) {
  // Three fillings of the metrics: some leaves fields unset, all sets every field used here, and
  // odd holds numbers that JSON cannot express.
  ChatMetrics some;
  some.eval_count = 12;
  some.tokens_per_second = 33.5;
  some.total_ms = 900;
  ChatMetrics all = some;
  all.time_to_first_token_ms = 80;
  all.prompt_tokens = 7;
  all.cost = 0.001;
  all.cached_tokens = 2;
  ChatMetrics odd;
  odd.tokens_per_second = std::numeric_limits<double>::infinity();
  odd.cost = std::numeric_limits<double>::quiet_NaN();
  Chat a{"c1", "Hello", "llama3", {}, "2026-01-02T03:04:05Z", "2026-01-02T03:04:06Z"};
  // Absent images and an empty image list are different values, and both occur here, so that the
  // golden texts pin how each is written.
  a.messages = {ChatMessage{"user", "hi \u00e9", std::nullopt, std::vector<std::string>{"aGk="}},
                ChatMessage{"assistant", "yo", some, std::nullopt}, ChatMessage{"assistant", "", all, std::vector<std::string>{}}};
  // Times are kept as plain text, so even "t1" and "t0" must be stored unchanged.
  Chat b{"c2", "", "m", {}, "t1", "t0"};
  // Non-finite numbers are written as null and read back as absent: written, never saved here.
  Chat c{"c3", "t", "m", {ChatMessage{"assistant", "x", odd, std::nullopt}}, "t", "t"};
  {
    std::vector<std::string> texts = {json::write(a.to_json()), json::write(b.to_json()), json::write(c.to_json())};
    mv::testing::expect_golden("app_chat.jsonl", texts);
    ASSERT_TRUE(save_chat(state(), a));
    ASSERT_TRUE(save_chat(state(), b));
    mv::testing::expect_golden("app_chat_rows.sql", dump());
  }
  // The table is emptied first so that what is read next comes from the golden rows and not from
  // the chats saved above.
  state().db.with([](Connection& db) { db.exec("DELETE FROM chats"); });
  state().db.with([](Connection& db) { mv::testing::load_dump(db, mv::testing::golden_lines("app_chat_rows.sql")); });
  std::vector<std::string> shown;
  for (const char* id : {"c1", "c2"}) {
    auto c = get_chat(state(), id);
    // The first check is for a failed read, the second for a chat that does not exist.
    ASSERT_TRUE(c && *c);
    shown.push_back(json::write((*c)->to_json()));
    // Saving what was just read must change nothing, which the dump after the loop confirms
    // against the same golden rows.
    ASSERT_TRUE(save_chat(state(), **c));
  }
  EXPECT_EQ(dump(), mv::testing::golden_lines("app_chat_rows.sql"));
  auto listed = list_chats(state());
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) shown.push_back(json::write(s.to_json()));
  // Mostly broken messages, each giving either its rewritten form or its error sentence. The last
  // one has null for both metrics and images, which counts as absent.
  for (const char* t : {"[]", "{}", R"({"role":"user"})", R"({"role":"user","content":1})",
                        R"({"role":"user","content":"","metrics":[]})",
                        R"({"role":"user","content":"","metrics":{"eval_count":-1}})",
                        R"({"role":"user","content":"","metrics":{"cost":"1"}})",
                        R"({"role":"user","content":"","images":[1]})",
                        R"({"role":"user","content":"","metrics":null,"images":null})"}) {
    // The texts are all valid JSON, so parsing succeeds and any error comes from decoding.
    auto r = json::try_decode<ChatMessage>(*json::parse(t));
    shown.push_back(r ? json::write(r->to_json()) : r.error());
  }
  for (const char* t : {"{}", R"({"id":"c","title":"t","model":"m","messages":{},"created_at":"","updated_at":""})"}) {
    auto r = json::try_decode<Chat>(*json::parse(t));
    shown.push_back(r ? json::write(r->to_json()) : r.error());
  }
  // Written past save_chat, since a message whose role is a number cannot be built as a
  // ChatMessage.
  state().db.with([](Connection& db) { db.exec("UPDATE chats SET messages = '[{\"role\":1}]' WHERE id = 'c2'"); });
  auto broken = get_chat(state(), "c2");
  shown.push_back(broken ? "read" : broken.error());
  // Sixteen lines in all: two chats, two summaries, nine messages, two decoded chats and the
  // broken row.
  mv::testing::expect_golden("app_chat_shown.jsonl", shown);
}

}  // namespace
}  // namespace mv::app
