#include "base/json_scan.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace mv::json {
namespace {

using Kind = Scanned::Kind;

// The scan must refuse exactly the texts parse() refuses: a streamed line either reads the same
// either way or is dropped either way.
TEST(JsonScan, SameVerdictsAsParse) {
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::vector<std::string> texts = {
      // valid
      "{}", "[]", "0", "-0", "1.5e3", "-12", "true", "null", "\"\"", " \t\r\n{\"a\" : [1, 2.0, {}]} \n",
      R"({"a":"\u00e9\ud83d\ude00\n\t\"\\\/"})", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "18446744073709551615", "18446744073709551616", "-9223372036854775809", "1e-400", "1e308",
      std::string(400, '1'), R"({"a":1,"a":2})", deep_ok,
      // refused
      "", " ", "{", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{1:2}", "[1 2]", "01", "1.", ".5",
      "1e", "1e+", "-", "+1", "0x10", "nul", "truex", "[true false]", "\"abc", "\"a\nb\"", "\"\\x\"",
      R"("\u12")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", "\"\xc3\"", "\"\xe2\x82\"",
      "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"\xf5\x80\x80\x80\"", "\"\xff\"", "1e400", "-1e400",
      std::string(400, '9') + "0" + std::string(10, '0'), "{} {}", "[1]]", "\xEF\xBB\xBF{}", "{\"a\":1}\x01",
      std::string("[1,\0]", 5), too_deep, "[" + std::string(310, '9') + "]",
  };
  for (const auto& text : texts) {
    Scanned root[1];
    const ScanPath paths[] = {{-1, ""}};
    EXPECT_EQ(scan(text, paths, root).ok(), parse(text).ok()) << text.substr(0, 80);
  }
  Scanned none[1];
  const ScanPath paths[] = {{-1, ""}};
  EXPECT_EQ(scan(too_deep, paths, none).error(), kTooDeepText);
}

// Asked to, both readers take a number beyond a double's range as null and the rest as written;
// every other refusal stands.
TEST(JsonScan, HugeNumbersReadAsNullWhenAsked) {
  struct Case {
    std::string text;
    std::optional<std::string> tree;  // what parse() gives, written; nothing: refused
  };
  const Case cases[] = {
      {R"({"n":1e400,"m":"x"})", R"({"n":null,"m":"x"})"},
      {R"([-1e400,1.5,)" + std::string(400, '9') + "]", "[null,1.5,null]"},
      {R"({"n":1e400,})", std::nullopt},
      {"1e", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = parse_reply(c.text);
    ASSERT_EQ(tree.ok(), c.tree.has_value());
    if (tree) {
      EXPECT_EQ(write(*tree), *c.tree);
    }
    EXPECT_FALSE(parse(c.text).ok());
  }
  enum { root, n, m, size };
  const ScanPath paths[size] = {{-1, ""}, {root, "n"}, {root, "m"}};
  Scanned found[size];
  ASSERT_TRUE(scan(R"({"n":1e400,"m":"x"})", paths, found, true).ok());
  EXPECT_TRUE(found[n].is(Kind::null));
  EXPECT_EQ(found[m].text, "x");
  EXPECT_FALSE(scan(R"({"n":1e400,"m":"x"})", paths, found).ok());
}

TEST(JsonScan, KeepsTheAskedMembersWithParsesReadings) {
  enum { root, msg, content, zero, first, count, cost, size };
  const ScanPath paths[size] = {{-1, ""},  {root, "message"}, {msg, "content"}, {root, "list"},
                                {zero, "0"}, {root, "n"},      {root, "cost"}};
  struct Case {
    const char* text;
    const char* content;  // nullptr: not a string there
    Kind first;
    bool is_count;
    double cost;
    std::string_view message;  // the message's whole text (an object or array)
  } cases[] = {
      {R"({"message":{"content":"Hi"},"list":[7,8],"n":3,"cost":0.5})", "Hi", Kind::number, true, 0.5,
       R"({"content":"Hi"})"},
      // The last of a repeated member wins, also over what an earlier one held below it.
      {R"({"message":{"content":"a"},"message":{"role":"x"},"n":-1})", nullptr, Kind::absent, false, 0,
       R"({"role":"x"})"},
      {R"({"message":{"content":"a"},"message":{"content":"b"},"n":-0})", "b", Kind::absent, true, 0,
       R"({"content":"b"})"},
      {R"({"message":{"content":"a"},"message":"b"})", nullptr, Kind::absent, false, 0, ""},
      // Escaped member names are read decoded; "0" under an object is a member name.
      {R"({"message":{"\u0063ontent":"\u00e9"},"list":{"0":true},"cost":3})", "\xc3\xa9", Kind::boolean, false, 3,
       R"({"\u0063ontent":"\u00e9"})"},
      // Under an array only the first element is "0"; a non-object holds no members.
      {R"({"message":["content"],"list":[[1],2],"n":1.0,"cost":"1"})", nullptr, Kind::array, false, 0,
       R"(["content"])"},
      {R"([{"message":{"content":"x"}}])", nullptr, Kind::absent, false, 0, ""},
      // The text is kept as written, blanks inside included.
      {"{\"message\" : { \"content\" :\n \"x\" , \"n\":[ {} ] } , \"n\":2}", "x", Kind::absent, true, 0,
       "{ \"content\" :\n \"x\" , \"n\":[ {} ] }"},
  };
  // Each case with a fresh list, and with one list kept from case to case (as a reader of many
  // lines keeps it), each time after a scan that failed halfway through a text.
  Scanned kept[size];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Scanned fresh[size];
    ASSERT_FALSE(scan(R"({"message":{"content":"half)", paths, kept).ok());
    for (Scanned* f : {fresh, kept}) {
      ASSERT_TRUE(scan(c.text, paths, std::span<Scanned>(f, size)).ok());
      if (c.content) {
        ASSERT_TRUE(f[content].is(Kind::string));
        EXPECT_EQ(f[content].text, c.content);
      } else {
        EXPECT_FALSE(f[content].is(Kind::string));
        EXPECT_EQ(f[content].text, "");
      }
      EXPECT_EQ(f[first].kind, c.first);
      EXPECT_EQ(f[count].is_count, c.is_count);
      EXPECT_EQ(f[cost].is(Kind::number) ? f[cost].number : 0.0, c.cost);
      EXPECT_EQ(f[msg].raw, c.message);
    }
  }
}

}  // namespace
}  // namespace mv::json
