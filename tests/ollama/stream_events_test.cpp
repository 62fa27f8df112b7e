// Chat options as the front end and the other callers send them, and the JSON form of stream
// events.

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/stream_events.hpp"

namespace mv::ollama {
namespace {

// Checks how chat options are read from JSON text and written back, and how stream events are
// written. Parsing gives either options or an error text, and optional fields keep "not set" apart
// from set values such as false or 0. Events have two writers, one that builds a tree and one that
// appends to a string, and the last test holds them to the same output.
TEST(ChatOptions, ObjectAndThreeElementArrayForms) {
  struct Case {
    const char* text;
    std::optional<double> temperature;
    std::optional<std::uint64_t> num_ctx;
    std::optional<bool> think;
  };
  const Case cases[] = {
      {"[0.7, 4096, null]", 0.7, 4096, std::nullopt},
      {"[null, null, true]", std::nullopt, std::nullopt, true},
      {"{}", std::nullopt, std::nullopt, std::nullopt},
      {R"({"temperature":1,"num_ctx":8192,"think":false})", 1.0, 8192, false},
      {R"({"temperature":null,"num_ctx":null,"think":null,"top_p":0.9})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"num_ctx":18446744073709551615})", std::nullopt, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = parse_chat_options(c.text);
    ASSERT_TRUE(o.ok()) << c.text << ": " << o.error();
    EXPECT_EQ(o->temperature, c.temperature) << c.text;
    EXPECT_EQ(o->num_ctx, c.num_ctx) << c.text;
    EXPECT_EQ(o->think, c.think) << c.text;
  }
}

TEST(ChatOptions, ArgumentErrors) {
  // The array form needs exactly three elements, with null for what is not set. Numbers in quotes
  // are not converted, and a fraction is not cut down to a whole context size. A bare null is
  // refused, although an empty object is fine.
  const char* bad[] = {
      "[0.7]",
      "[0.7, 4096, null, null]",
      "[]",
      R"({"num_ctx":-1})",
      R"({"num_ctx":4096.5})",
      R"({"num_ctx":"4096"})",
      R"({"temperature":"hot"})",
      R"({"think":"yes"})",
      R"(["0.7", 4096, null])",
      R"({"temperature":0.5,"temperature":0.9})",  // a key given twice
      R"("fast")",
      "null",
      "not json",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_chat_options(text).ok()) << text;
  auto e = parse_chat_options("[0.7]");
  EXPECT_EQ(e.error(), "invalid length 1, expected 3 elements (temperature, num_ctx, think)");
}

TEST(ChatOptions, ObjectFormHoldsOnlyWhatIsSet) {
  ChatOptions o;
  EXPECT_EQ(json::write(o.to_json()), "{}");
  o.num_ctx = 8192;
  // False is a set value and is written, while the untouched temperature is left out.
  o.think = false;
  EXPECT_EQ(json::write(o.to_json()), R"({"num_ctx":8192,"think":false})");
}

TEST(StreamEvent, JsonFormsWithTypeFirst) {
  EXPECT_EQ(json::write(StreamEvent::token("Hel").to_json()), R"({"type":"token","text":"Hel"})");
  EXPECT_EQ(json::write(StreamEvent::thinking("hmm").to_json()), R"({"type":"thinking","text":"hmm"})");
  EXPECT_EQ(json::write(StreamEvent::error("Ollama: boom").to_json()), R"({"type":"error","message":"Ollama: boom"})");

  // The first three figures are written as null when unset; prompt tokens, cost and cached tokens
  // are left out instead.
  ChatMetrics bare;
  bare.total_ms = 12;
  EXPECT_EQ(json::write(StreamEvent::done(bare).to_json()),
            R"({"type":"done","metrics":{"eval_count":null,"tokens_per_second":null,)"
            R"("time_to_first_token_ms":null,"total_ms":12}})");

  ChatMetrics full;
  full.eval_count = 40;
  // JSON has no infinity, so this speed is written as null. The prompt count of 0 below is set and
  // therefore written.
  full.tokens_per_second = std::numeric_limits<double>::infinity();
  full.time_to_first_token_ms = 150;
  full.total_ms = 2000;
  full.prompt_tokens = 0;
  full.cost = 0.25;
  full.cached_tokens = 5;
  EXPECT_EQ(json::write(StreamEvent::done(full).to_json()),
            R"({"type":"done","metrics":{"eval_count":40,"tokens_per_second":null,"time_to_first_token_ms":150,)"
            R"("total_ms":2000,"prompt_tokens":0,"cost":0.25,"cached_tokens":5}})");
}

TEST(StreamEvent, WrittenInPlaceAsItsTreeIsWritten) {
  // Escapes, control bytes, multi-byte text and bytes that are not UTF-8 (written as U+FFFD).
  const std::string odd = "q\"\\\n\t\x01 \xc3\xa9 \xf0\x9f\x98\x80 \xff\xfe end";
  ChatMetrics m;
  m.eval_count = 2;
  m.tokens_per_second = 0.1;
  m.total_ms = 3;
  for (const auto& e : {StreamEvent::token(odd), StreamEvent::token(""), StreamEvent::thinking(odd),
                        StreamEvent::error(odd), StreamEvent::done(m)}) {
    // Text already in the string must survive, as append_json adds to it.
    std::string out = "kept ";
    e.append_json(out);
    EXPECT_EQ(out, "kept " + json::write(e.to_json()));
  }
}

}  // namespace
}  // namespace mv::ollama
