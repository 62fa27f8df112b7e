#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv::text {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(Text, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-Type: ÄB"), "content-type: Äb");
  EXPECT_TRUE(iequals("ETag", "etag"));
  EXPECT_FALSE(iequals("etag", "etags"));
  EXPECT_FALSE(iequals("Ä", "ä"));  // bytes beyond ASCII compare as they stand
  EXPECT_TRUE(istarts_with("Bearer abc", "bearer "));
  EXPECT_FALSE(istarts_with("Bear", "bearer"));
  EXPECT_TRUE(iends_with("photo.PNG", ".png"));
  EXPECT_TRUE(icontains("Rate LIMIT exceeded", "limit"));
  EXPECT_TRUE(icontains("x", ""));
  EXPECT_FALSE(icontains("lim", "limit"));
}

TEST(Text, TrimsAndSplits) {
  EXPECT_EQ(trim_blanks(" \t a b \t"), "a b");
  EXPECT_EQ(trim_blanks(" \n"), "\n");  // only spaces and tabs
  EXPECT_EQ(split("a,,b", ','), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (Pieces{""}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split_lines(""), Pieces{});
  EXPECT_EQ(split_blanks("  MemTotal: \t 123 kB "), (Pieces{"MemTotal:", "123", "kB"}));
}

TEST(Text, PercentDecodes) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"/a%20b", "/a b"},        {"%2f%2F", "//"},      {"%", "%"},          {"%4", "%4"},
      {"%zz%41", "%zzA"},        {"a+b", "a+b"},        {"%00x", std::string("\0x", 2)},
      {"%e2%82%ac", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Text, StripsTheCredentialsOfEveryAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h/x", "https://h/x"},
      {"see (http://tok@h:1) and https://a:b@c", "see (http://h:1) and https://c"},
      {"https://u:p@ss@h?q=1", "https://h?q=1"},
      {"http://h/path@x", "http://h/path@x"},
      {"http://host?mail=a@b", "http://host?mail=a@b"},
      {"http://u:p@[::1]:3000", "http://[::1]:3000"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"\"https://k@h\"", "\"https://h\""},
      {"no scheme user:pass@host", "no scheme user:pass@host"},
      {"http://user:pass@host:8080/path?q=1", "http://host:8080/path?q=1"},
      {"http://a:b@c@host/", "http://host/"},
      {"plain text", "plain text"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_url_credentials(in), out) << in;
}

TEST(Text, CountsTakeTheirNounsNumber) {
  EXPECT_EQ(count_of(0, "file"), "0 files");
  EXPECT_EQ(count_of(1, "file"), "1 file");
  EXPECT_EQ(count_of(2, "file"), "2 files");
  EXPECT_EQ(count_of(1, "tool call"), "1 tool call");
  EXPECT_EQ(count_of(1, "passage", "passages"), "1 passage");
  EXPECT_EQ(count_of(3, "copy", "copies"), "3 copies");
}

TEST(Text, Base64EncodesAndAppendsAfterWhatIsThere) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                        Case{std::string_view("\xff\xfe\x00", 3), "//4A"}}) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.in.data());
    EXPECT_EQ(base64_encode(data, c.in.size()), c.out) << c.in;
    std::string text = R"({"data":")";
    base64_append(text, data, c.in.size());
    EXPECT_EQ(text, std::string(R"({"data":")") + std::string(c.out)) << c.in;
  }
  // Past six bytes the loop takes six at a time, then three, then the padded tail; every byte
  // value goes through each look-up.
  for (const Case& c : {Case{"foobarf", "Zm9vYmFyZg=="}, Case{"foobarfo", "Zm9vYmFyZm8="},
                        Case{"foobarfoo", "Zm9vYmFyZm9v"}, Case{"foobarfoob", "Zm9vYmFyZm9vYg=="}}) {
    EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()), c.out) << c.in;
  }
  std::uint8_t every[256];
  for (int i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_encode(every, sizeof every),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
            "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
            "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
            "8/T19vf4+fr7/P3+/w==");
}

TEST(Text, Base64OfEveryLengthAndOffsetDecodesToItsBytes) {
  // Long inputs go sixteen bytes at a time where the processor can, then by the table: every
  // length around those steps, from every start, must come back whole.
  std::uint8_t bytes[160];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + 7);
  for (std::size_t start = 0; start < 4; ++start) {
    for (std::size_t n = 0; n + start <= sizeof bytes; ++n) {
      const std::string text = base64_encode(bytes + start, n);
      ASSERT_EQ(text.size(), 4 * ((n + 2) / 3)) << n;
      const auto back = base64_decode(text);
      ASSERT_TRUE(back.has_value()) << n << ": " << text;
      ASSERT_EQ(*back, std::string(reinterpret_cast<const char*>(bytes + start), n)) << start << "+" << n;
    }
  }
}

}  // namespace
}  // namespace mv::text
