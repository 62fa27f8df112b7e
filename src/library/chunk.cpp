/*
 * Cleans a page's text and slides a window over it, page by page, so no passage crosses a page
 * end. chunk_page picks the window's end, trims white space, keeps the passage if it is long
 * enough and steps back by the overlap for the next start. Positions count code points, not bytes.
 */
#include "library/chunk.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace mv::library::chunk {

namespace {

// Carriage returns dropped; a run of spaces, tabs and no-break spaces becomes one space.
std::u32string normalise(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::next(text, pos);
    // in_run stays as it is, so a space, a carriage return and a space still give one space.
    if (c == U'\r') continue;
    if (c == U' ' || c == U'\t' || c == U'\u00A0') {
      if (!in_run) out += U' ';
      in_run = true;
      continue;
    }
    in_run = false;
    out += c;
  }
  return out;
}

void chunk_page(const ExtractedPage& page, std::vector<TextChunk>& out) {
  const std::u32string s = normalise(page.text);
  const std::size_t n = s.size();
  std::size_t first = 0;
  while (first < n && unicode::is_white_space(s[first])) ++first;
  if (first == n) return;
  std::size_t start = 0, counted = 0;
  std::uint32_t line = 1;
  while (start < n) {
    std::size_t end = std::min(n, start + kWindow);
    if (start + kWindow < n) {
      std::optional<std::size_t> cut;
      // Searches backwards, so the latest line end wins; for start 0 it looks at positions 899
      // down to 600.
      for (std::size_t p = start + kWindow - 1; p + 1 > start + kEarliestCut; --p)
        if (s[p] == U'\n') {
          cut = p;
          break;
        }
      if (!cut)
        for (std::size_t p = start + kWindow - 1; p + 1 > start + kEarliestCut; --p)
          if (s[p] == U'.' || s[p] == U'!' || s[p] == U'?') {
            cut = p;
            break;
          }
      if (cut) end = *cut + 1;
    }
    std::size_t a = start, b = end;
    std::uint32_t lead_newlines = 0;
    while (a < b && unicode::is_white_space(s[a])) {
      if (s[a] == U'\n') ++lead_newlines;
      ++a;
    }
    while (b > a && unicode::is_white_space(s[b - 1])) --b;
    if (b - a >= kMinPassage) {
      // Counts just the newlines since the last kept passage instead of recounting the page from
      // its top.
      line += static_cast<std::uint32_t>(std::count(s.begin() + static_cast<std::ptrdiff_t>(counted),
                                                    s.begin() + static_cast<std::ptrdiff_t>(start), U'\n'));
      counted = start;
      out.push_back({unicode::encode(std::u32string_view(s).substr(a, b - a)), page.page, line + lead_newlines});
    }
    // Without this stop the overlap would yield ever shorter copies of the page's tail.
    if (end >= n) break;
    // A window ending at 900 is followed by one starting at 750. The start + 1 guarantees progress
    // should the constants change.
    start = std::max(start + 1, end < kOverlap ? 0 : end - kOverlap);
  }
}

}  // namespace

std::vector<TextChunk> chunk_pages(std::vector<ExtractedPage> pages) {
  std::vector<TextChunk> out;
  for (const auto& p : pages) chunk_page(p, out);
  return out;
}

}  // namespace mv::library::chunk
