#pragma once
// The chunker: each page's text cut into overlapping passages of at most 900 characters, cut
// after a line end or else a sentence end where one lies 600 to 900 characters in, each with
// the page it came from and the line on which it begins.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/extract.hpp"

namespace mv::library {

// One passage: its text, the PDF page it came from (none for other formats) and the line (from 1)
// of its page on which it begins.
struct TextChunk {
  std::string text;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
};

namespace chunk {

// In characters: the longest passage, the earliest cut at a line or sentence end, how much of a
// passage the next one repeats, and the shortest passage kept (shorter ones are dropped).
inline constexpr std::size_t kWindow = 900;
inline constexpr std::size_t kEarliestCut = 600;
inline constexpr std::size_t kOverlap = 150;
inline constexpr std::size_t kMinPassage = 21;

// The pages' passages in page order; empty when no page has kMinPassage characters. Pure, safe
// from any thread; the caller owns the passages.
std::vector<TextChunk> chunk_pages(std::vector<ExtractedPage> pages);

}  // namespace chunk
}  // namespace mv::library
