/*
 * Copies the text between RE2 matches and puts the callback's result in place of each match.
 */
#include "base/regex.hpp"

namespace mv::text {

std::string regex_replace(std::string_view text, const re2::RE2& re,
                          const std::function<std::string(const MatchGroups&)>& f) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(n));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  MatchGroups groups;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, g.data(), n)) {
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    groups.clear();
    for (auto& p : g) {
      if (p.data()) groups.emplace_back(std::string_view(p.data(), p.size()));
      else groups.emplace_back();
    }
    out += f(groups);
    pos = start + g[0].size();
    // Without this step an empty match would repeat forever; replacing x* by - turns ab into
    // -a-b-.
    if (g[0].empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  // After an empty match at the very end pos is size + 1, where substr would throw.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace mv::text
