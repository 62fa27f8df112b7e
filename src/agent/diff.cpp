/*
 * Builds one unified-diff hunk by stripping the lines two texts share at the start and end, then
 * aligning the rest through a longest-common-subsequence table. Lines are held as views into the
 * caller's texts and copied only when put into the output. The length cap comes last, so the hunk
 * header may count more lines than a cut preview shows.
 */
#include "agent/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/unicode.hpp"

namespace mv::agent {

namespace {

// A final newline ends the last line and opens no empty one, so "a\n" and "a" both give one line.
std::vector<std::string_view> lines_of(std::string_view t) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t nl = t.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? t.size() : nl;
    std::string_view l = t.substr(pos, end - pos);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

void put(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  out += '\n';
}

}  // namespace

std::string line_diff(std::string_view path, std::optional<std::string_view> old_text, std::string_view new_text) {
  if (old_text && *old_text == new_text) return "(no changes)";
  const auto A = old_text ? lines_of(*old_text) : std::vector<std::string_view>{};
  const auto B = lines_of(new_text);
  const std::size_t a = A.size(), b = B.size();
  std::size_t P = 0;
  while (P < a && P < b && A[P] == B[P]) ++P;
  // Bounding S by what the prefix left keeps a line from counting twice: for lines a,a against a,
  // P is 1 and S stays 0.
  std::size_t S = 0;
  while (S < a - P && S < b - P && A[a - 1 - S] == B[b - 1 - S]) ++S;
  const std::size_t m = a - P - S, n = b - P - S;
  const std::size_t before = std::min<std::size_t>(P, 3), after = std::min<std::size_t>(S, 3);
  // Line numbers start at 1: with P = 5, three context lines are shown and the hunk begins at 5 -
  // 3 + 1 = 3.
  const std::size_t start = P - before + 1;
  std::string out = "--- " + (old_text ? "a/" + std::string(path) : std::string("/dev/null")) + "\n+++ b/" +
                    std::string(path) + "\n@@ -" + std::to_string(old_text ? start : 1) + "," +
                    std::to_string(old_text ? before + after + m : 0) + " +" + std::to_string(start) + "," +
                    std::to_string(before + after + n) + " @@\n";
  for (std::size_t k = P - before; k < P; ++k) put(out, ' ', A[k]);
  const std::string_view* M = A.data() + P;
  const std::string_view* N = B.data() + P;
  std::size_t i = 0, j = 0;
  // A one-sided change needs no table.
  if (m != 0 && n != 0 && static_cast<std::uint64_t>(m) * n <= 4000000) {
    const std::size_t w = n + 1;
    // Each cell holds the longest common subsequence of the lines from ii and jj onward; the extra
    // zero row and column end the recurrence. When the table would be too large, the loops below
    // print every removal, then every addition.
    std::vector<std::uint32_t> L((m + 1) * w, 0);
    for (std::size_t ii = m; ii-- > 0;)
      for (std::size_t jj = n; jj-- > 0;)
        L[ii * w + jj] =
            M[ii] == N[jj] ? L[(ii + 1) * w + jj + 1] + 1 : std::max(L[(ii + 1) * w + jj], L[ii * w + jj + 1]);
    while (i < m && j < n) {
      if (M[i] == N[j]) {
        put(out, ' ', M[i]);
        ++i, ++j;
      } else if (L[(i + 1) * w + j] < L[i * w + j + 1]) {
        put(out, '+', N[j++]);
      } else {
        // A tie lands here, so a replaced line shows its removal before its addition.
        put(out, '-', M[i++]);
      }
    }
  }
  for (; i < m; ++i) put(out, '-', M[i]);
  for (; j < n; ++j) put(out, '+', N[j]);
  for (std::size_t k = a - S; k < a - S + after; ++k) put(out, ' ', A[k]);
  if (unicode::count(out) > 6000) out = unicode::truncate(out, 6000) + "\n… preview truncated";
  return out;
}

}  // namespace mv::agent
