#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace mv::unicode {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(UnicodeCount, CountsAndCutsByCharacterNotByte) {
  const std::string five = "日本語テキ";  // five characters of three bytes each
  EXPECT_EQ(count(five), 5u);
  EXPECT_EQ(truncate(five, 3), "日本語");
  EXPECT_EQ(truncate(five, 5), five);
  EXPECT_EQ(truncate(five, 9), five);
  EXPECT_EQ(truncate(five, 0), "");
  const std::string mixed = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, an emoji, z
  EXPECT_EQ(count(mixed), 4u);
  EXPECT_EQ(truncate(mixed, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(count(""), 0u);
}

TEST(UnicodeCount, IllFormedBytesCountAsReplacementCharacters) {
  EXPECT_EQ(count("\xFF\xFE"), 2u);
  EXPECT_EQ(count("ab\xE6\x97"), 3u);  // a cut-off three-byte sequence is one character
  EXPECT_EQ(truncate("a\xFF" "bc", 2), "a" + R);
}

TEST(UnicodeLossy, EachMaximalSubpartBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text é ✓ " + R, "plain text é ✓ " + R},
      // The standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                 // overlong: C0 can begin nothing
      {"\xE0\x80\x80", R + R + R},         // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},         // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"\xF0\x9F\x98", R},                 // cut off at the end
      {"\xF0\x9F\x98" "x", R + "x"},
      {"\xE6\x97\xE6\x97\xA5", R + "日"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(is_valid(lossy(c.in)));
  }
}

TEST(UnicodeCodec, DecodeAndEncodeAreInverse) {
  const std::u32string chars = U"aé日😀";
  EXPECT_EQ(decode(encode(chars)), chars);
  EXPECT_EQ(encode(std::u32string{0xD800, 0x110000}), R + R);
}

TEST(UnicodeTrim, RemovesWhiteSpaceAsUnicodeDefinesIt) {
  const std::string ws = " \t\n\r\v\f\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
                         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim(ws + "a b" + ws), "a b");
  EXPECT_EQ(trim_start(ws + "x "), "x ");
  EXPECT_EQ(trim_end(" x" + ws), " x");
  EXPECT_EQ(trim(ws), "");
  EXPECT_EQ(trim("\xE3\x80\x80項目\xE3\x80\x80"), "項目");  // ideographic space
  // Not White_Space: zero-width space, byte order mark, and ill-formed bytes.
  const std::string zwsp = "\xE2\x80\x8B", bom = "\xEF\xBB\xBF";
  EXPECT_EQ(trim(zwsp + "x" + bom), zwsp + "x" + bom);
  EXPECT_EQ(trim(" \xFF "), "\xFF");
}

TEST(UnicodeLower, MapsEveryScript) {
  EXPECT_EQ(to_lower("Hello WORLD"), "hello world");
  EXPECT_EQ(to_lower("ÀÉÎÕÜ"), "àéîõü");
  EXPECT_EQ(to_lower("ПРИВЕТ ΑΒΓ"), "привет αβγ");
  EXPECT_EQ(to_lower("İ"), "i\xCC\x87");
  EXPECT_EQ(to_lower("日本"), "日本");
  EXPECT_EQ(to_lower("A\xFF"), "a" + R);
}

}  // namespace
}  // namespace mv::unicode
