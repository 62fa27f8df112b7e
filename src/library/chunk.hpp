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

struct TextChunk {
  std::string text;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
};

namespace chunk {

inline constexpr std::size_t kWindow = 900;
inline constexpr std::size_t kEarliestCut = 600;
inline constexpr std::size_t kOverlap = 150;
inline constexpr std::size_t kMinPassage = 21;

std::vector<TextChunk> chunk_pages(std::vector<ExtractedPage> pages);

}  // namespace chunk
}  // namespace mv::library
