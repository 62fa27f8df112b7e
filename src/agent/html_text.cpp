/*
 * Turns a page into plain text by a chain of substitutions on one string, followed by a
 * line-by-line clean-up of white space. The order of the passes matters: the title is read before
 * the head is dropped, links, images, headings and blocks are rewritten while their tags still
 * exist, and entities are decoded only after the leftover tags are gone. The patterns are compiled
 * on first use and shared by later calls from any thread.
 */
#include "agent/html_text.hpp"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::agent {

using namespace mv::text;

namespace {

const re2::RE2& compiled(const char* pattern) {
  // Each pattern is built once; the map of them is filled under the static-initialisation guard.
  static std::mutex m;
  // The expressions live on the heap behind unique_ptr, so references handed out earlier stay
  // valid when the vector grows.
  static std::vector<std::pair<const char*, std::unique_ptr<re2::RE2>>> all;
  std::lock_guard lk(m);
  // Patterns are matched by address, not by content, so callers pass the constants below; a
  // temporary string could be compiled again or leave a dangling pointer in the list.
  for (auto& [p, re] : all)
    if (p == pattern) return *re;
  re2::RE2::Options o;
  o.set_log_errors(false);
  all.emplace_back(pattern, std::make_unique<re2::RE2>(pattern, o));
  return *all.back().second;
}

constexpr const char* kTitle = R"((?is)<title[^>]*>(.*?)</title\s*>)";
constexpr const char* kComment = R"((?s)<!--.*?-->)";
// RE2 has no back-references, so each element needs its own pattern to pair an opening tag with
// its own closing tag. The \b after the name keeps "<head" from matching "<header>".
constexpr std::array<const char*, 6> kDrop = {
    R"((?is)<script\b[^>]*>.*?</script\s*>)",     R"((?is)<style\b[^>]*>.*?</style\s*>)",
    R"((?is)<noscript\b[^>]*>.*?</noscript\s*>)", R"((?is)<template\b[^>]*>.*?</template\s*>)",
    R"((?is)<svg\b[^>]*>.*?</svg\s*>)",           R"((?is)<head\b[^>]*>.*?</head\s*>)"};
// Group 1 is a double-quoted address, group 2 a single-quoted one and group 3 the link's content;
// only one of the first two is set.
constexpr const char* kLink = R"re((?is)<a\b[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)')[^>]*>(.*?)</a\s*>)re";
constexpr const char* kImg = R"re((?is)<img\b[^>]*?\balt\s*=\s*(?:"([^"]*)"|'([^']*)')[^>]*>)re";
// Matches opening tags only; closing heading tags fall to kBlock, which ends the heading's line.
constexpr const char* kHeading = R"((?i)<h([1-6])\b[^>]*>)";
constexpr const char* kBlock =
    R"((?i)</?(p|div|br|li|ul|ol|tr|table|section|article|header|footer|nav|main|aside|blockquote|pre|h[1-6]|hr|form|dd|dt|dl)\b[^>]*>)";
constexpr const char* kTag = R"((?s)<[^>]*>)";
constexpr const char* kEntity = R"(&(#x?[0-9a-fA-F]+|[a-zA-Z]+);)";

std::string replace_all(std::string_view text, const re2::RE2& re,
                        const std::function<std::string(const text::MatchGroups&)>& f) {
  return text::regex_replace(text, re, f);
}

std::string remove_all(std::string_view text, const re2::RE2& re) {
  return replace_all(text, re, [](const auto&) { return std::string(); });
}

// Works in a single pass, so "&amp;lt;" becomes "&lt;" and not "<". A name that isn't in the
// table, or a number that isn't a valid character, stays as it was written.
std::string decode_html_entities(std::string_view text) {
  return replace_all(text, compiled(kEntity), [](const auto& g) -> std::string {
    std::string_view name = *g[1];
    static const std::array<std::pair<std::string_view, std::string_view>, 15> named = {{{"lt", "<"},
                                                                                         {"gt", ">"},
                                                                                         {"amp", "&"},
                                                                                         {"quot", "\""},
                                                                                         {"apos", "'"},
                                                                                         {"nbsp", " "},
                                                                                         {"copy", "\u00A9"},
                                                                                         {"mdash", "\u2014"},
                                                                                         {"ndash", "\u2013"},
                                                                                         {"hellip", "\u2026"},
                                                                                         {"lsquo", "'"},
                                                                                         {"rsquo", "'"},
                                                                                         {"ldquo", "\""},
                                                                                         {"rdquo", "\""},
                                                                                         {"", ""}}};
    for (const auto& [k, v] : named)
      if (!k.empty() && k == name) return std::string(v);
    if (name.size() > 1 && name[0] == '#') {
      // "#x41" gives the digits "41" and 4 * 16 + 1 = 65, the letter A; "#65" gives 6 * 10 + 5,
      // the same character.
      const bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint64_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        // kEntity lets hex letters through without an x, so "&#1F;" gets this far; F is refused as
        // a decimal digit and the text is kept.
        int d = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned>(d);
        // Stopping here keeps cp within 32 bits before the next multiplication, so a long run of
        // digits can't overflow the 64-bit value.
        if (cp > 0xFFFFFFFFull) {
          ok = false;
          break;
        }
      }
      // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
      if (ok && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        std::string out;
        unicode::append(out, static_cast<char32_t>(cp));
        return out;
      }
    }
    return std::string(*g[0]);
  });
}

}  // namespace

std::string html_to_text(std::string_view html, const url::Url& base) {
  const re2::RE2& tag = compiled(kTag);
  std::string title;
  {
    re2::StringPiece g1;
    if (re2::RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), compiled(kTitle), &g1))
      title = decode_html_entities(unicode::trim(remove_all(std::string_view(g1.data(), g1.size()), tag)));
  }
  // Comments go first, so that a tag written inside one can't pair up with a real tag in the
  // passes below.
  std::string t = remove_all(html, compiled(kComment));
  for (const char* p : kDrop) t = remove_all(t, compiled(p));
  t = replace_all(t, compiled(kLink), [&](const auto& g) -> std::string {
    std::string target = g[1] ? std::string(*g[1]) : g[2] ? std::string(*g[2]) : std::string();
    target = decode_html_entities(unicode::trim(target));
    std::string label(unicode::trim(remove_all(g[3] ? *g[3] : std::string_view(), tag)));
    auto resolved = url::parse(target, &base);
    // Other schemes, addresses that don't parse and links without a label keep only the label,
    // which may be empty.
    if (resolved && !label.empty() &&
        (resolved->scheme == "http" || resolved->scheme == "https" || resolved->scheme == "mailto"))
      return label + " (" + resolved->serialize() + ")";
    return label;
  });
  t = replace_all(t, compiled(kImg), [](const auto& g) -> std::string {
    std::string alt(unicode::trim(g[1] ? *g[1] : g[2] ? *g[2] : std::string_view()));
    return alt.empty() ? std::string() : "[image: " + alt + "]";
  });
  t = replace_all(t, compiled(kHeading), [](const auto& g) {
    // The pattern captures a single digit from 1 to 6, so "<h3>" becomes a blank line, "###" and a
    // space.
    return "\n\n" + std::string(static_cast<std::size_t>((*g[1])[0] - '0'), '#') + " ";
  });
  t = replace_all(t, compiled(kBlock), [](const auto&) { return std::string("\n"); });
  t = remove_all(t, tag);
  // Decoded after the tags are removed: a "&lt;b&gt;" in the page's text would otherwise turn into
  // a tag and be lost.
  t = decode_html_entities(t);
  std::string out;
  std::size_t blanks = 0;
  for (auto line : split_lines(t)) {
    std::string joined;
    std::u32string chars = unicode::decode(line);
    std::string piece;
    // Starting as if after a space does no harm, because a space is added only once joined has
    // content; leading white space vanishes and inner runs shrink to one space.
    bool in_space = true;
    for (char32_t c : chars) {
      if (unicode::is_white_space(c)) {
        in_space = true;
        continue;
      }
      if (in_space && !joined.empty()) joined += ' ';
      in_space = false;
      unicode::append(joined, c);
    }
    if (joined.empty()) {
      ++blanks;
      continue;
    }
    // However many empty lines came before, one is written, and none at the top: "a", "", "", "b"
    // gives "a", one empty line, "b".
    if (blanks > 0 && !out.empty()) out += '\n';
    out += joined;
    out += '\n';
    blanks = 0;
  }
  out = std::string(unicode::trim_end(out));
  if (title.empty()) return out;
  return "Title: " + title + "\n\n" + out;
}

}  // namespace mv::agent
