// Streamed replies as they come off the wire: the line buffer, both dialects' line parsers and
// the figures of a reply, with the clock given by the test.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/stream_parsers.hpp"

namespace mv::ollama {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes streamed replies through the stages of reading: LineBuffer turns chunks into decoded,
// trimmed lines, sse_data_payload picks the data out of a cloud line, and parse_sse_event or
// parse_chat_line turns it into events. The parsers keep counts, times and end flags in a state
// object, from which the metrics functions work out their figures. The time is an argument of
// these calls, so moments are given relative to T0 and the expected milliseconds and speeds are
// exact. The rest line is taken only after the last chunk, as a final line may lack its line feed.
const Clock::time_point T0 = Clock::time_point{} + 1h;

// Events as compact JSON texts, which is how the page sees them.
std::vector<std::string> texts(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(json::write(e.to_json()));
  return out;
}

// ---- line buffer -------------------------------------------------------------------------------

TEST(LineBuffer, ChunksBecomeDecodedTrimmedLines) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    // Empty when nothing is left after the last line feed, or only white space.
    std::optional<std::string> rest;
  };
  // Only a line feed ends a line: "b" waits in the buffer until "c\n" arrives and makes "bc", and
  // a lone carriage return stays inside the text. Bytes are decoded per line and not per chunk,
  // which is why \xc3 and \xa9 from two chunks still form one character. The two invalid bytes
  // give two replacement characters. The literal is broken before "b" because b would otherwise be
  // read as a further hex digit.
  const Case cases[] = {
      {"line split across chunks", {"da", "ta: a\nb", "c\n"}, {"data: a", "bc"}, std::nullopt},
      {"CRLF and blank separators", {"x\r\n\r\ny\n\n"}, {"x", "y"}, std::nullopt},
      {"mixed endings, rest without a break", {"a\r\nb\nc\r"}, {"a", "b"}, "c"},
      {"multi-byte character split", {"\xc3", "\xa9t\xc3", "\xa9\n"}, {"\xc3\xa9t\xc3\xa9"}, std::nullopt},
      {"invalid UTF-8 is replaced", {"a\xff\xfe" "b\n"}, {"a\xef\xbf\xbd\xef\xbf\xbd" "b"}, std::nullopt},
      {"white-space-only lines are dropped", {"  \t\n\xc2\xa0\n", "data: x\n"}, {"data: x"}, std::nullopt},
      {"Unicode white space trimmed", {"\xc2\xa0x\xe3\x80\x80\n"}, {"x"}, std::nullopt},
      {"carriage returns only end nothing", {"a\rb\r", "c"}, {}, "a\rb\rc"},
      {"last line without a break", {R"({"done":true})"}, {}, R"({"done":true})"},
      {"blank rest", {"x\n  \r"}, {"x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    LineBuffer buf;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks)
      for (auto& l : split_lines(buf, chunk)) lines.push_back(std::move(l));
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(take_rest_line(buf), c.rest) << c.what;
    // Taking the rest empties the buffer, even when the rest was blank and nothing was returned.
    EXPECT_EQ(buf.buffered_bytes(), 0u) << c.what;
  }
}

TEST(LineBuffer, LinesOverTheLimitAreDroppedWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::size_t dropped;
  };
  // The limit of 8 counts the bytes of the line without its line feed, so "12345678" is kept and
  // one more byte drops the line. Once over the limit, all text up to the next line feed is thrown
  // away. "12345", "6789" and "0123" are one dropped line, not three, and reading resumes with
  // "ok".
  const Case cases[] = {
      {"exactly at the limit is kept", {"12345678\nok\n"}, {"12345678", "ok"}, 0},
      {"over the limit in one chunk", {"123456789\nok\n"}, {"ok"}, 1},
      {"over the limit across chunks", {"12345", "6789", "0123\nok\n"}, {"ok"}, 1},
      {"two long lines", {"123456789", "\nok\n123456789\n"}, {"ok"}, 2},
  };
  for (const auto& c : cases) {
    LineBuffer buf(8);
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks)
      for (auto& l : buf.split_lines(chunk)) lines.push_back(std::move(l));
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(buf.dropped_lines(), c.dropped) << c.what;
  }
  // A body that ends inside an over-long line leaves no last line.
  LineBuffer buf(8);
  EXPECT_THAT(buf.split_lines("ok\n1234567890"), ElementsAre("ok"));
  // The buffer stays within the limit in the middle of a long line too, so a body without line
  // feeds cannot make it grow.
  EXPECT_LE(buf.buffered_bytes(), 8u);
  EXPECT_EQ(buf.take_rest_line(), std::nullopt);
  EXPECT_EQ(buf.dropped_lines(), 1u);
}

// ---- server-sent events ------------------------------------------------------------------------

TEST(SseDataPayload, PicksTheDataOfOneLine) {
  // One space after the colon is taken off and a second one is kept, so "data:  [DONE]" gives "
  // [DONE]", which the parser does not accept as the end marker. Trailing carriage returns are
  // removed. The field name must match in case and be followed by a colon. An empty payload is a
  // result of its own, different from a line without data.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(data: {"a":1})", R"({"a":1})"},
      {"data:[DONE]", "[DONE]"},
      {"data: [DONE]", "[DONE]"},
      {"data:  [DONE]", " [DONE]"},
      {"data:", ""},
      {"data: x\r\r", "x"},
      {"data", std::nullopt},
      {": keep-alive", std::nullopt},
      {"event: message", std::nullopt},
      {"id: 5", std::nullopt},
      {"retry: 100", std::nullopt},
      {"Data: x", std::nullopt},
      {"", std::nullopt},
      {"\r", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    auto got = sse_data_payload(line);
    if (expected) {
      ASSERT_TRUE(got.has_value()) << line;
      EXPECT_EQ(*got, *expected) << line;
    } else {
      EXPECT_FALSE(got.has_value()) << line;
    }
  }
}

TEST(CloudStream, ErrorPayloads) {
  // The message is the error itself if it is a string, or else its "message" field, or else
  // "unknown error". An error that is not null ends the reply even if it is only a number, and
  // choices in the same payload are not read.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"error":"bad key"})", {R"({"type":"error","message":"Acme: bad key"})"}},
      {R"({"error":{"message":"model overloaded","code":529}})",
       {R"({"type":"error","message":"Acme: model overloaded"})"}},
      {R"({"error":{"code":1}})", {R"({"type":"error","message":"Acme: unknown error"})"}},
      {R"({"error":5,"choices":[{"delta":{"content":"x"}}]})", {R"({"type":"error","message":"Acme: unknown error"})"}},
  };
  for (const auto& [payload, expected] : cases) {
    CloudStreamState s("Acme", T0);
    EXPECT_EQ(texts(parse_sse_event(s, payload, T0)), expected) << payload;
    EXPECT_TRUE(s.failed) << payload;
    EXPECT_EQ(s.pieces, 0u) << payload;
  }
  // Many replies could carry an empty error field; null counts as no error, and the content beside
  // it is read.
  CloudStreamState s("Acme", T0);
  EXPECT_THAT(texts(parse_sse_event(s, R"({"error":null,"choices":[{"delta":{"content":"hi"}}]})", T0)),
              ElementsAre(R"({"type":"token","text":"hi"})"));
  EXPECT_FALSE(s.failed);
}

// Odd payloads are skipped without ending the reply, so one bad line does not cost the rest of the
// stream. An empty content piece is not counted and starts no clock.
TEST(CloudStream, PayloadsThatGiveNothing) {
  for (const char* payload : {"", " [DONE]", "not json", "[1,2]", "{}", R"({"choices":[]})",
                              R"({"choices":[{"delta":{"content":""}}]})", R"({"choices":[{"delta":"text"}]})",
                              R"({"choices":{"delta":{"content":"x"}}})"}) {
    CloudStreamState s("Acme", T0);
    EXPECT_THAT(parse_sse_event(s, payload, T0), IsEmpty()) << payload;
    EXPECT_FALSE(s.done || s.failed) << payload;
    EXPECT_EQ(s.pieces, 0u) << payload;
    EXPECT_FALSE(s.first_piece.has_value()) << payload;
  }
}

TEST(CloudStream, AReplyWithReasoningUsageAndTheEndMarker) {
  CloudStreamState s("Acme", T0);
  EXPECT_THAT(texts(parse_sse_event(s, R"({"choices":[{"delta":{"reasoning_content":"Let me see"}}]})", T0 + 100ms)),
              ElementsAre(R"({"type":"thinking","text":"Let me see"})"));
  // Reasoning starts the speed clock but not the time to first token.
  EXPECT_EQ(s.first_piece, T0 + 100ms);
  EXPECT_FALSE(s.time_to_first_token_ms.has_value());

  // Reasoning is read under either of two field names and is reported before the content of the
  // same payload.
  EXPECT_THAT(texts(parse_sse_event(s, R"({"choices":[{"delta":{"reasoning":"ok","content":"Hel"}}]})", T0 + 300ms)),
              ElementsAre(R"({"type":"thinking","text":"ok"})", R"({"type":"token","text":"Hel"})"));
  EXPECT_EQ(s.time_to_first_token_ms, 300u);
  // A finish_reason is only noted here. The reply stays open, since the usage figures arrive in a
  // later payload.
  parse_sse_event(s, R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})", T0 + 1300ms);
  EXPECT_TRUE(s.finish_seen);
  // The cached count is given twice, as 4 and as 9. The one in prompt_tokens_details wins, so the
  // final event shows 4.
  parse_sse_event(s,
                  R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7,)"
                  R"("prompt_tokens_details":{"cached_tokens":4},"prompt_cache_hit_tokens":9,"cost":0.001}})",
                  T0 + 1400ms);
  // The 2.0 s of the speed run from the first reasoning at 100 ms to the end marker at 2100 ms,
  // while total_ms counts from T0.
  auto done = parse_sse_event(s, "[DONE]", T0 + 2100ms);
  EXPECT_TRUE(s.done);
  // eval_count comes from the reported usage, not the two pieces; speed = (7 - 1) / 2.0 s.
  EXPECT_THAT(texts(done), ElementsAre(R"({"type":"done","metrics":{"eval_count":7,"tokens_per_second":3.0,)"
                                       R"("time_to_first_token_ms":300,"total_ms":2100,"prompt_tokens":12,)"
                                       R"("cost":0.001,"cached_tokens":4}})"));
}

TEST(CloudStream, UsageFieldsKeepTheirLastGoodValue) {
  CloudStreamState s("Acme", T0);
  // Without prompt_tokens_details the cached count comes from prompt_cache_hit_tokens. A
  // whole-number cost is accepted as well.
  parse_sse_event(s, R"({"usage":{"prompt_tokens":10,"completion_tokens":3,"prompt_cache_hit_tokens":2,"cost":1}})",
                  T0);
  EXPECT_EQ(s.cached_tokens, 2u);
  EXPECT_EQ(s.cost, 1.0);
  // Wrong kinds of numbers are skipped; a payload without a field keeps the earlier value.
  parse_sse_event(s, R"({"usage":{"prompt_tokens":-1,"completion_tokens":3.5,"cost":"free"}})", T0);
  parse_sse_event(s, R"({"usage":{"completion_tokens":"9"}})", T0);
  EXPECT_EQ(s.prompt_tokens, 10u);
  EXPECT_EQ(s.completion_tokens, 3u);
  EXPECT_EQ(s.cost, 1.0);
  // Unlike the counts, a cost may be negative. A cached count of 0 is a real value and replaces
  // the earlier 2.
  parse_sse_event(s, R"({"usage":{"completion_tokens":5,"cost":-0.5,"prompt_tokens_details":{"cached_tokens":0}}})", T0);
  EXPECT_EQ(s.completion_tokens, 5u);
  EXPECT_EQ(s.cost, -0.5);
  EXPECT_EQ(s.cached_tokens, 0u);
}

TEST(CloudStream, WithoutUsageTheCountIsTheContentPiecesAndSpeedNeedsHalfASecond) {
  struct Case {
    std::chrono::milliseconds end;
    std::optional<double> speed;
  };
  // Three pieces leave two steps after the first: 2 / 0.5 s = 4.0 and 2 / 1.0 s = 2.0. At 499 ms
  // the span is too short and no speed is given.
  const Case cases[] = {{400ms, std::nullopt}, {499ms, std::nullopt}, {500ms, 4.0}, {1000ms, 2.0}};
  for (const auto& c : cases) {
    CloudStreamState s("Acme", T0);
    // Four payloads but three pieces, as the empty one does not count.
    for (const char* piece : {"a", "", "b", "c"})
      parse_sse_event(s, std::string(R"({"choices":[{"delta":{"content":")") + piece + R"("}}]})", T0);
    EXPECT_EQ(s.pieces, 3u);
    auto m = cloud_metrics_now(s, T0 + c.end);
    EXPECT_EQ(m.eval_count, 3u);
    EXPECT_EQ(m.tokens_per_second, c.speed) << c.end.count();
    // Asking for the current figures does not end the reply, in contrast to cloud_metrics_at_end.
    EXPECT_FALSE(s.done);
  }
}

TEST(CloudStream, FiguresAtTheEndOfTheBody) {
  CloudStreamState nothing("Acme", T0);
  auto m = cloud_metrics_now(nothing, T0 + 250ms);
  EXPECT_EQ(json::write(m.to_json()),
            R"({"eval_count":null,"tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":250})");
  EXPECT_EQ(cloud_metrics_at_end(nothing, T0), std::nullopt);  // no finish_reason arrived
  EXPECT_FALSE(nothing.done);

  CloudStreamState finished("Acme", T0);
  parse_sse_event(finished, R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})", T0 + 10ms);
  // Stands in for a missing end marker: with a finish_reason seen, it gives the closing figures
  // and marks the reply as done. That mark is what makes the second call below return nothing.
  auto end = cloud_metrics_at_end(finished, T0 + 20ms);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->eval_count, 1u);
  EXPECT_EQ(end->total_ms, 20u);
  EXPECT_TRUE(finished.done);
  EXPECT_EQ(cloud_metrics_at_end(finished, T0 + 30ms), std::nullopt);  // only once

  // A failure after the finish_reason takes precedence, so a failed reply gets no closing figures.
  CloudStreamState failed("Acme", T0);
  parse_sse_event(failed, R"({"choices":[{"delta":{},"finish_reason":"length"}]})", T0);
  parse_sse_event(failed, R"({"error":"late failure"})", T0);
  EXPECT_EQ(cloud_metrics_at_end(failed, T0), std::nullopt);

  // A null finish_reason is no finish. Otherwise a piece in the middle of a reply would let a cut
  // connection pass for a complete one.
  CloudStreamState null_finish("Acme", T0);
  parse_sse_event(null_finish, R"({"choices":[{"delta":{"content":"x"},"finish_reason":null}]})", T0);
  EXPECT_EQ(cloud_metrics_at_end(null_finish, T0), std::nullopt);
}

// Reads a cloud body the way the streaming chat does: line by line, payloads only, stopping at
// the end marker or an error; the rest line when the body ends.
std::vector<std::string> read_cloud_body(CloudStreamState& s, const std::vector<std::string>& chunks) {
  LineBuffer buf;
  std::vector<StreamEvent> events;
  // Returns true once the reply is over. The caller then stops at once, leaving both the remaining
  // lines and the rest line unread.
  auto handle = [&](const std::string& line) {
    if (auto p = sse_data_payload(line))
      for (auto& e : parse_sse_event(s, *p, T0)) events.push_back(std::move(e));
    return s.done || s.failed;
  };
  for (const auto& chunk : chunks)
    for (const auto& line : split_lines(buf, chunk))
      if (handle(line)) return texts(events);
  if (auto rest = take_rest_line(buf)) handle(*rest);
  // Closing figures are asked for only if neither an end marker nor an error came, so there can't
  // be a second done event.
  if (!s.done && !s.failed)
    if (auto m = cloud_metrics_at_end(s, T0)) events.push_back(StreamEvent::done(*m));
  return texts(events);
}

TEST(CloudStream, BodiesOffTheWire) {
  CloudStreamState a("Acme", T0);
  // The first chunk breaks off inside the key "content". The comment line and the event line give
  // no payload, and the content after [DONE] is not reported. With all times at T0 the
  // milliseconds are 0 and there is no speed.
  EXPECT_THAT(read_cloud_body(a, {": ping\r\n\r\nevent: chunk\r\ndata: {\"choices\":[{\"delta\":{\"con",
                                  "tent\":\"Hi\"}}]}\r\n\r\ndata: [DONE]\r\ndata: {\"choices\":[{\"delta\":"
                                  "{\"content\":\"after\"}}]}\n"}),
              ElementsAre(R"({"type":"token","text":"Hi"})",
                          R"({"type":"done","metrics":{"eval_count":1,"tokens_per_second":null,)"
                          R"("time_to_first_token_ms":0,"total_ms":0}})"));

  // No end marker, but a finish_reason, and a last line without a line break.
  CloudStreamState b("Acme", T0);
  // The finish_reason sits in the unfinished last line, so it is seen only through the rest line.
  // The done event then comes from cloud_metrics_at_end.
  EXPECT_THAT(read_cloud_body(b, {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n",
                                  "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}"}),
              ElementsAre(R"({"type":"token","text":"x"})",
                          R"({"type":"done","metrics":{"eval_count":1,"tokens_per_second":null,)"
                          R"("time_to_first_token_ms":0,"total_ms":0}})"));

  // Closed before any finish_reason: no Done (the caller reports the early close).
  CloudStreamState c("Acme", T0);
  EXPECT_THAT(read_cloud_body(c, {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}),
              ElementsAre(R"({"type":"token","text":"x"})"));
  EXPECT_FALSE(c.done);
}

// ---- the local runtime -------------------------------------------------------------------------

TEST(LocalStream, ErrorLines) {
  // The prefix is fixed to "Ollama" here, whereas a cloud state is given its name.
  LocalStreamState s(T0);
  EXPECT_THAT(texts(parse_chat_line(s, R"({"error":"model 'x' not found"})", T0)),
              ElementsAre(R"({"type":"error","message":"Ollama: model 'x' not found"})"));
  EXPECT_TRUE(s.failed);

  // An error that is not a string is ignored and the line read on.
  LocalStreamState t(T0);
  // The cloud parser differs: there an error of the wrong kind fails the reply.
  EXPECT_THAT(texts(parse_chat_line(t, R"({"error":{"code":1},"message":{"content":"a"}})", T0)),
              ElementsAre(R"({"type":"token","text":"a"})"));
  EXPECT_FALSE(t.failed);
}

TEST(LocalStream, LinesThatGiveNothing) {
  // Only the JSON value true ends a local reply. The text "true" and the number 1 do not.
  for (const char* line : {"not json", "[]", "{}", R"({"message":{"content":"","thinking":""}})",
                           R"({"done":"true"})", R"({"done":1})", R"({"message":"text"})"}) {
    LocalStreamState s(T0);
    EXPECT_THAT(parse_chat_line(s, line, T0), IsEmpty()) << line;
    EXPECT_FALSE(s.done || s.failed) << line;
  }
}

TEST(LocalStream, AReplyWithThinkingContentAndTheFinalLine) {
  LocalStreamState s(T0);
  EXPECT_THAT(texts(parse_chat_line(s, R"({"message":{"role":"assistant","thinking":"hmm","content":""}})", T0 + 50ms)),
              ElementsAre(R"({"type":"thinking","text":"hmm"})"));
  // Thinking starts neither clock of a local reply.
  EXPECT_FALSE(s.first_piece.has_value());
  EXPECT_FALSE(s.time_to_first_token_ms.has_value());

  parse_chat_line(s, R"({"message":{"content":"Hel"}})", T0 + 200ms);
  EXPECT_EQ(s.time_to_first_token_ms, 200u);
  EXPECT_EQ(s.first_piece, T0 + 200ms);
  // The final line can still carry text, which is reported before the done event. The speed comes
  // from the runtime's own figures, 20 tokens in 2000000000 ns, so 10.0 per second, and not from
  // the two pieces or the test's clock.
  auto last = parse_chat_line(s,
                              R"({"message":{"thinking":"t","content":"lo"},"done":true,"eval_count":20,)"
                              R"("eval_duration":2000000000,"prompt_eval_count":33})",
                              T0 + 3000ms);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.pieces, 2u);
  EXPECT_THAT(texts(last), ElementsAre(R"({"type":"thinking","text":"t"})", R"({"type":"token","text":"lo"})",
                                       R"({"type":"done","metrics":{"eval_count":20,"tokens_per_second":10.0,)"
                                       R"("time_to_first_token_ms":200,"total_ms":3000,"prompt_tokens":33}})"));
}

TEST(LocalStream, FinalLineFigures) {
  struct Case {
    const char* line;
    const char* metrics;
  };
  // A missing count stays null, and so does the speed if count or duration is missing, negative or
  // zero as a divisor. The prompt count is different: on a final line it falls back to 0 when
  // missing or not a whole number. The last case works out as 3 / 0.5 s = 6.0.
  const Case cases[] = {
      {R"({"done":true})",
       R"({"eval_count":null,"tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":40,"prompt_tokens":0})"},
      {R"({"done":true,"eval_count":5,"eval_duration":0})",
       R"({"eval_count":5,"tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":40,"prompt_tokens":0})"},
      {R"({"done":true,"eval_duration":1000000000,"prompt_eval_count":7})",
       R"({"eval_count":null,"tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":40,"prompt_tokens":7})"},
      {R"({"done":true,"eval_count":-3,"eval_duration":-1,"prompt_eval_count":2.5})",
       R"({"eval_count":null,"tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":40,"prompt_tokens":0})"},
      {R"({"done":true,"eval_count":3,"eval_duration":500000000})",
       R"({"eval_count":3,"tokens_per_second":6.0,"time_to_first_token_ms":null,"total_ms":40,"prompt_tokens":0})"},
  };
  for (const auto& c : cases) {
    LocalStreamState s(T0);
    auto events = parse_chat_line(s, c.line, T0 + 40ms);
    // Must stop the test on a mismatch, as the next line reads the first event.
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(json::write(events[0].metrics.to_json()), c.metrics) << c.line;
  }
}

TEST(LocalStream, FiguresOfACancelledReply) {
  LocalStreamState none(T0);
  // Before any content the count is unset, not 0.
  auto m = local_metrics_now(none, T0 + 5ms);
  EXPECT_EQ(m.eval_count, std::nullopt);
  EXPECT_EQ(m.total_ms, 5u);

  LocalStreamState s(T0);
  parse_chat_line(s, R"({"message":{"content":"a"}})", T0 + 100ms);
  parse_chat_line(s, R"({"message":{"content":"b"}})", T0 + 100ms);
  EXPECT_EQ(local_metrics_now(s, T0 + 100ms).tokens_per_second, std::nullopt);  // no time has passed
  // A span of 0.1 s is enough for a speed here; the half second that cloud figures need does not
  // apply.
  auto later = local_metrics_now(s, T0 + 200ms);
  EXPECT_EQ(later.eval_count, 2u);
  ASSERT_TRUE(later.tokens_per_second.has_value());
  EXPECT_DOUBLE_EQ(*later.tokens_per_second, 10.0);  // (2 - 1) / 0.1 s
  EXPECT_EQ(later.time_to_first_token_ms, 100u);
  // The prompt count arrives only with the final line, which a cancelled reply never got.
  EXPECT_FALSE(later.prompt_tokens.has_value());
}

TEST(LocalStream, BodyWhoseFinalLineHasNoLineBreak) {
  LineBuffer buf;
  LocalStreamState s(T0);
  std::vector<StreamEvent> events;
  // The chunk ends between the two bytes of the last character and holds no line feed, so this
  // loop gets no lines yet.
  for (const auto& line : split_lines(buf, "{\"message\":{\"content\":\"caf\xc3"))
    for (auto& e : parse_chat_line(s, line, T0)) events.push_back(e);
  for (const auto& line : split_lines(buf, "\xa9\"}}\r\n{\"done\":true,\"eval_count\":1}"))
    for (auto& e : parse_chat_line(s, line, T0)) events.push_back(e);
  // The final line is complete JSON but still waits in the buffer for a line feed. A reader that
  // skipped take_rest_line would miss the end of the reply.
  EXPECT_FALSE(s.done);
  auto rest = take_rest_line(buf);
  ASSERT_TRUE(rest.has_value());
  for (auto& e : parse_chat_line(s, *rest, T0)) events.push_back(e);
  EXPECT_TRUE(s.done);
  ASSERT_EQ(events.size(), 2u);
  // The character split over two chunks comes out whole.
  EXPECT_EQ(events[0].text, "caf\xc3\xa9");
  EXPECT_EQ(events[1].kind, StreamEvent::Kind::done);
}

}  // namespace
}  // namespace mv::ollama
