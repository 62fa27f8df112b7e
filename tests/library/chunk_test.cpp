#include "library/chunk.hpp"

#include <gtest/gtest.h>

namespace mv::library::chunk {
namespace {

std::vector<TextChunk> one(const std::string& text, std::optional<std::uint32_t> page = std::nullopt) {
  return chunk_pages({ExtractedPage{text, page}});
}

TEST(ChunkTest, ShortAndBlankPages) {
  EXPECT_TRUE(chunk_pages({}).empty());
  EXPECT_TRUE(one("").empty());
  EXPECT_TRUE(one(" \n\t \n").empty());
  EXPECT_TRUE(one(std::string(20, 'x')).empty());
  auto r = one("\n\n  " + std::string(21, 'x') + "  ");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, std::string(21, 'x'));
  EXPECT_EQ(r[0].line, 3u);
}

TEST(ChunkTest, WindowsAndCutPoints) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [start, end) of each passage
  };
  std::string exact(900, 'a');
  std::string plain(2000, 'a');
  std::string nl(1000, 'a');
  nl[650] = '\n';
  nl[880] = '.';
  std::string early(1000, 'a');
  early[599] = '\n';
  std::string sentence(1000, 'a');
  sentence[700] = '!';
  const Case cases[] = {
      {"exactly one window", exact, {{0, 900}}},
      {"hard cuts at 900, overlap 150", plain, {{0, 900}, {750, 1650}, {1500, 2000}}},
      {"a newline wins over a later full stop", nl, {{0, 651}, {501, 1000}}},
      {"a newline before 600 is ignored", early, {{0, 900}, {750, 1000}}},
      {"a sentence end", sentence, {{0, 701}, {551, 1000}}},
  };
  for (const auto& c : cases) {
    auto r = one(c.text);
    ASSERT_EQ(r.size(), c.spans.size()) << c.name;
    for (std::size_t i = 0; i < r.size(); ++i) {
      std::string want = c.text.substr(c.spans[i].first, c.spans[i].second - c.spans[i].first);
      while (!want.empty() && (want.back() == '\n' || want.back() == ' ')) want.pop_back();
      while (!want.empty() && (want.front() == '\n' || want.front() == ' ')) want.erase(0, 1);
      EXPECT_EQ(r[i].text, want) << c.name << " passage " << i;
    }
  }
}

TEST(ChunkTest, WhiteSpaceRunsCollapseBeforeCounting) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "ab \t\u00A0\t ";  // "ab " once collapsed: 900 characters
  auto r = one(text);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text.substr(0, 9), "ab ab ab ");
}

TEST(ChunkTest, LineNumbers) {
  std::string lf, crlf;
  std::vector<std::string> lines;
  for (int i = 1; i <= 80; ++i) {
    std::string line = "line " + std::to_string(i) + " of the text with some words in it";
    lines.push_back(line);
    lf += line + "\n";
    crlf += line + "\r\n";
  }
  auto a = one(lf), b = one(crlf);
  ASSERT_GT(a.size(), 1u);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text);
    EXPECT_EQ(a[i].line, b[i].line);
    // A passage that starts mid-line reports that line: the line ends with its first piece.
    ASSERT_LE(a[i].line, lines.size());
    const std::string first_piece = a[i].text.substr(0, a[i].text.find('\n'));
    const std::string& line = lines[a[i].line - 1];
    ASSERT_GE(line.size(), first_piece.size());
    EXPECT_EQ(line.substr(line.size() - first_piece.size()), first_piece) << "passage " << i;
  }
  auto cr = one(std::string("first line\rsecond line\rthird line"));
  ASSERT_EQ(cr.size(), 1u);
  EXPECT_EQ(cr[0].text, "first linesecond linethird line");
}

TEST(ChunkTest, PagesKeepTheirNumbersAndRestartLines) {
  auto r = chunk_pages({{"page one has enough text here\nand more", 1u},
                        {"short", 2u},
                        {"\n\npage three has enough text too", 3u}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].page, 1u);
  EXPECT_EQ(r[0].line, 1u);
  EXPECT_EQ(r[1].page, 3u);
  EXPECT_EQ(r[1].line, 3u);
}

}  // namespace
}  // namespace mv::library::chunk
