/*
 * Turns a document on disk into plain text pages for indexing. extract_text picks a reader by the
 * lowercased extension; the reader loads the file within a byte limit and reduces its format to
 * text, and finish_pages applies one character budget to the result. Markup, RTF and PDF text also
 * pass through lines_to_text, which evens out blank space, while plain text keeps its layout. Only
 * PDFs yield several numbered pages; other formats yield one page without a number. The compiled
 * patterns and the PDF module are set up on first use and then shared.
 */
#include "library/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <re2/re2.h>
#include <zip.h>

#include "base/files.hpp"
#include "base/loadable.hpp"
#include "base/os_error.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "library/pdf_module.hpp"

namespace mv::library::extract {

namespace fs = std::filesystem;

namespace {

// The eight patterns, compiled once and shared by every thread.
struct Patterns {
  // The group numbers are a contract with docx_xml_to_text: 1 is run text, 2 a tab, 3 a line
  // break, 4 the end of a paragraph, 5 the end of a table cell. After "<w:t" only a space or ">"
  // may follow, so <w:tab/> and <w:tbl> are not taken for text runs.
  RE2 docx_text{
      R"((?s)<w:t(?:\s[^>]*)?>(.*?)</w:t>|(<w:tab\s*/>)|(<w:br\s*/>|<w:br\s[^>]*/>|<w:cr\s*/>)|(</w:p>)|(</w:tc>))"};
  RE2 odt_break{R"((?s)</text:p>|</text:h>|<text:line-break\s*/>|<text:tab\s*/>|<text:s\s*/>)"};
  // The group leaves out "&" and ";", so decode_entities sees "amp", "#8212" or "#x2014".
  RE2 entity{R"(&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);)"};
  RE2 tag{R"((?s)<[^>]*>)"};
  RE2 block_tag{
      R"((?i)<\s*/?\s*(p|div|br|li|ul|ol|tr|table|section|article|header|footer|h[1-6]|blockquote|pre)\b[^>]*>)"};
  // These elements go together with their content, where the tag pattern would remove only the
  // tags and leave scripts and styles as text. The \b keeps "head" from matching <header>, whose
  // content is wanted.
  RE2 strip{R"((?is)<!--.*?-->|<(script|style|head|svg|noscript)\b.*?</(script|style|head|svg|noscript)\s*>)"};
  RE2 blank_lines{R"(\n{3,})"};
  // The second letter must be lowercase: "exam-\nple" is joined to "example", while "Jean-\nPaul"
  // keeps its hyphen and line break.
  RE2 hyphen_break{R"((\p{L})-\n(\p{Ll}))"};
};

// A local static is initialised once even when several threads arrive together, and a const RE2
// may be matched from many threads at once.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Compared exactly with the result of extension_of, so entries are lowercase and carry no dot. The
// array size must equal the number of entries: a spare slot would be an empty string, and files
// without an extension would then count as plain text.
constexpr std::array<std::string_view, 38> kPlain = {
    "txt", "md",  "markdown", "csv", "tsv", "json", "yaml", "yml", "toml", "xml",  "tex",    "org", "rst",
    "log", "ini", "swift",    "py",  "js",  "ts",   "tsx",  "jsx", "go",   "rs",   "java",   "kt",  "c",
    "h",   "cpp", "hpp",      "m",   "rb",  "php",  "sh",   "sql", "css",  "scss", "svelte", "vue"};

// `with` is an RE2 rewrite string, in which a backslash and a digit stand for a group; the
// replacements passed here contain no backslash.
std::string replace_all(std::string_view text, const RE2& pattern, std::string_view with) {
  std::string s(text);
  RE2::GlobalReplace(&s, pattern, re2::StringPiece(with.data(), with.size()));
  return s;
}

// True for code points that may stand alone in UTF-8: up to 0x10FFFF, without the surrogate range
// D800 to DFFF.
bool scalar(std::uint64_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// `bytes` starts after the byte order mark. An odd last byte is ignored, because n counts whole
// units.
std::string decode_utf16(std::string_view bytes, bool little) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return little ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The extra ++i passes the low half, which would otherwise be read again as an
        // unpaired one.
        unicode::append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner becomes the replacement character, since it has no valid
    // UTF-8 form.
    unicode::append(out, (u >= 0xD800 && u <= 0xDFFF) ? unicode::kReplacement : u);
  }
  return out;
}

Result<std::string> read_prefix(const fs::path& path, std::uint64_t max_bytes) {
  std::string data;
  struct stat st {};
  // The size only serves to reserve memory, capped at max_bytes so that a huge file does not claim
  // its full size. If stat fails, the read below still runs and reports the error.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  auto r = files::read_blocks(path, max_bytes, 65536, [&](std::string_view block) {
    data.append(block);
    return true;
  });
  if (!r) return fail(ErrorCode::io, "Cannot read file: " + r.error());
  return data;
}

// The file's size, or nullopt when it cannot be read (the reader then reports the failure).
std::optional<std::uint64_t> size_on_disk(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_markup(const fs::path& path) {
  // Markup over the limit is refused, whereas plain text is simply read up to its limit. A file of
  // exactly the limit passes.
  if (auto size = size_on_disk(path); size && *size > kMarkupFileLimit)
    return fail(ErrorCode::invalid, "This file is too large to index (over 40,000,000 bytes).");
  return read_text_file(path, kMarkupFileLimit);
}

// The PDF module, loaded by the first PDF read that can and kept for the life of the process.
Result<const pdf_module::Module*> pdf_reader() {
  static loadable::Kept<pdf_module::Module> loaded([] {
    return loadable::load_module<pdf_module::Module>(pdf_module::kFileName, pdf_module::kEntryPoint,
                                                     pdf_module::kFeature, pdf_module::kVersion);
  });
  return loaded.get();
}

Result<std::vector<ExtractedPage>> read_pdf(const fs::path& path) {
  const auto reader = pdf_reader();
  if (!reader) return fail(reader.code(), reader.error());
  const pdf_module::Module& pdf = **reader;
  auto opened = files::open_regular(path);
  if (!opened) return fail(ErrorCode::io, "Could not read this PDF: " + opened.error());
  // poppler opens by name: through our descriptor's name it gets the regular file we checked.
  const std::string name = "/proc/self/fd/" + std::to_string(*opened);
  // The deleter is the module's own close function, so a document is released by the code that
  // made it, on each way out. A null document is not passed to it.
  std::unique_ptr<pdf_module::Document, decltype(pdf.close)> doc(pdf.open(name.c_str()), pdf.close);
  ::close(*opened);
  if (!doc) return fail(ErrorCode::invalid, "Could not read this PDF (unsupported or damaged)");
  std::vector<ExtractedPage> pages;
  std::size_t budget = kTextBudgetChars;
  const int n = pdf.pages(doc.get());
  for (int i = 0; i < n && budget > 0; ++i) {
    std::string text = clean_pdf_page(pdf.page_text(doc.get(), i));
    // Stop reading pages once the budget is spent; the finish counts the same characters.
    const std::size_t chars = unicode::count(text);
    // std::min keeps the unsigned budget from wrapping below zero when a page is longer than what
    // is left. That page is stored whole here, and finish_pages cuts it.
    budget -= std::min(budget, chars);
    // Numbers start at 1 and are fixed here, so they stay right when finish_pages later drops
    // blank pages.
    pages.push_back({std::move(text), static_cast<std::uint32_t>(i + 1)});
  }
  return pages;
}

}  // namespace

// Returns the lowercased part after the last dot: "Report.PDF" gives "pdf" and "a.tar.gz" gives
// "gz". A name such as ".profile", whose only dot comes first, has no extension, and neither has
// one whose extension is not valid UTF-8.
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!unicode::is_valid(ext)) return {};
  return unicode::to_lower(ext);
}

bool is_plain_text_extension(std::string_view ext) {
  for (auto e : kPlain)
    if (e == ext) return true;
  return false;
}

// Must agree with the branches of extract_text: an extension added here without a branch there
// falls through to the plain text reader.
bool is_supported_extension(std::string_view ext) {
  return is_plain_text_extension(ext) || ext == "pdf" || ext == "odt" || ext == "rtf" || ext == "htm" ||
         ext == "docx" || ext == "html";
}

Result<std::string> read_text_file(const fs::path& path, std::uint64_t max_bytes) {
  auto data = read_prefix(path, max_bytes);
  if (!data) return data;
  const std::string& d = *data;
  // The byte order marks are tested before the search for zeros, because UTF-16 stores plain Latin
  // letters with a zero byte each and would be refused as binary. FF FE 41 00 decodes to "A".
  if (d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) == 0xFE)
    return decode_utf16(std::string_view(d).substr(2), true);
  if (d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0xFE && static_cast<unsigned char>(d[1]) == 0xFF)
    return decode_utf16(std::string_view(d).substr(2), false);
  // A zero early on, or zeros for most of what was read (a text head before a sparse or
  // zero-filled rest), is no text.
  if (std::string_view(d).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos || text::mostly_nul(d))
    return fail(ErrorCode::invalid, "Looks like a binary file");
  std::string_view body(d);
  // The UTF-8 mark is no part of the text; left in, it would become an invisible first character.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  return unicode::lossy(body);
}

// Reads one named entry of a zip archive, the form in which DOCX and ODT keep their XML. The name
// must match the entry's full path in the archive.
Result<std::string> zip_entry_text(const fs::path& path, const std::string& name) {
  auto opened = files::open_regular(path);
  if (!opened) return fail(ErrorCode::io, "Cannot read file: " + opened.error());
  const int fd = *opened;
  int code = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!z) {
    ::close(fd);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // Copied into a string before zip_error_fini, which frees the text that libzip returned.
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(ErrorCode::invalid, "Not a valid zip-based document: " + why);
  }
  std::unique_ptr<zip_t, int (*)(zip_t*)> archive(z, zip_close);
  zip_file_t* f = zip_fopen(z, name.c_str(), 0);
  if (!f) return fail(ErrorCode::invalid, "Document is missing " + name + " (damaged or password-protected)");
  // Declared after the archive and therefore destroyed before it; zip_close frees the archive the
  // entry belongs to.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(f, zip_fclose);
  std::string data;
  char buf[65536];
  while (data.size() < kZipEntryLimit) {
    // The limit applies to unpacked bytes as they arrive, not to a size stated in the archive, so
    // a small file that unpacks to a very large entry cannot fill the memory.
    const auto want = std::min<std::uint64_t>(sizeof buf, kZipEntryLimit - data.size());
    const zip_int64_t r = zip_fread(f, buf, want);
    if (r < 0) return fail(ErrorCode::io, "Cannot read " + name + ": " + zip_file_strerror(f));
    if (r == 0) break;
    data.append(buf, static_cast<std::size_t>(r));
  }
  if (!unicode::is_valid(data))
    return fail(ErrorCode::invalid, "Cannot read " + name + ": stream did not contain valid UTF-8");
  return data;
}

namespace {

// Each line's trailing blanks cut, runs of blank lines folded to one, the whole trimmed.
std::string lines_to_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool first = true;
  std::size_t pos = 0;
  while (true) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!first) joined += '\n';
    first = false;
    // Trimming comes before the folding below: a line of spaces must first become empty to count
    // as blank. "a  \n \n\nb" turns into "a\n\n\nb" and then "a\n\nb".
    joined.append(unicode::trim_end(line));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string s = replace_all(joined, patterns().blank_lines, "\n\n");
  return std::string(unicode::trim(s));
}

// Numeric character references and the common named entities decoded; others left as written.
std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  return text::regex_replace(text, patterns().entity, [](const text::MatchGroups& g) -> std::string {
    const std::string whole(*g[0]);
    const std::string name(*g[1]);
    static const std::array<std::pair<std::string_view, std::string_view>, 17> named = {{{"lt", "<"},
                                                                                         {"gt", ">"},
                                                                                         {"amp", "&"},
                                                                                         {"quot", "\""},
                                                                                         {"apos", "'"},
                                                                                         {"nbsp", " "},
                                                                                         {"copy", "\u00A9"},
                                                                                         {"bull", "\u2022"},
                                                                                         {"ndash", "\u2013"},
                                                                                         {"mdash", "\u2014"},
                                                                                         {"lsquo", "\u2018"},
                                                                                         {"rsquo", "\u2019"},
                                                                                         {"ldquo", "\u201C"},
                                                                                         {"rdquo", "\u201D"},
                                                                                         {"hellip", "\u2026"},
                                                                                         {"", ""},
                                                                                         {"", ""}}};
    if (name[0] == '#') {
      const bool hex = name.size() > 1 && name[1] == 'x';
      const std::string digits = name.substr(hex ? 2 : 1);
      // Ten digits, even hexadecimal ones, stay far below the range of 64 bits, so the loop below
      // cannot overflow. Longer references are left as written.
      if (digits.size() > 10) return whole;
      std::uint64_t v = 0;
      for (char c : digits) v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(text::hex_value(c));
      // A number that is no character, such as a surrogate or one above 0x10FFFF, is left as
      // written. "&#x2014;" and "&#8212;" both give 0x2014, an em dash.
      if (v > 0xFFFFFFFFull || !scalar(v)) return whole;
      std::string out;
      unicode::append(out, static_cast<char32_t>(v));
      return out;
    }
    for (const auto& [k, v] : named)
      if (!k.empty() && k == name) return std::string(v);
    return whole;
  });
}

}  // namespace

// The order matters. Scripts and styles go first, while their tags still mark where they end;
// block tags become line breaks before the general pattern removes the other tags; entities come
// last, so that "&lt;b&gt;" ends as the visible text "<b>" instead of being removed as a tag.
// "<p>A</p><p>B</p>" gives "A" and "B" with a blank line between.
std::string html_to_text(std::string_view html) {
  const auto& p = patterns();
  std::string s = replace_all(html, p.strip, " ");
  s = replace_all(s, p.block_tag, "\n");
  // Replaced by nothing, not by a space, since inline tags may stand inside a word: "wo<b>rd</b>"
  // must give "word".
  s = replace_all(s, p.tag, "");
  return lines_to_text(decode_entities(s));
}

// Walks from match to match and writes only what a group stands for, so the XML in between is
// dropped without a separate pass. A run "A", a <w:tab/>, a run "B" and a paragraph end give "A",
// a tab, "B" and a line break, which the final trim removes.
std::string docx_xml_to_text(std::string_view xml) {
  std::string out;
  const RE2& re = patterns().docx_text;
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(n));
  const re2::StringPiece all(xml.data(), xml.size());
  std::size_t pos = 0;
  while (pos < xml.size() && re.Match(all, pos, xml.size(), RE2::UNANCHORED, g.data(), n)) {
    // RE2 gives a group that took no part a null data pointer, while an empty run has a pointer
    // and size 0. Testing the size instead would send an empty run to the last branch and write a
    // line break.
    if (g[1].data()) out += decode_entities(std::string_view(g[1].data(), g[1].size()));
    else if (g[2].data() || g[5].data()) out += '\t';
    else out += '\n';
    // The groups are views into xml, so subtracting its start gives the match's offset. The
    // minimum step of 1 makes sure the loop advances.
    pos = static_cast<std::size_t>(g[0].data() - xml.data()) + std::max<std::size_t>(g[0].size(), 1);
  }
  return lines_to_text(out);
}

std::string odt_xml_to_text(std::string_view xml) {
  const auto& p = patterns();
  // Breaks, tabs and spaces are elements in ODT, so they must become characters before the next
  // step removes the tags. Of the forms this pattern matches, only <text:s/> begins with
  // "<text:s".
  std::string s = text::regex_replace(xml, p.odt_break, [](const text::MatchGroups& g) -> std::string {
    const std::string_view m = *g[0];
    if (m.rfind("<text:tab", 0) == 0) return "\t";
    if (m.rfind("<text:s", 0) == 0) return " ";
    return "\n";
  });
  s = replace_all(s, p.tag, "");
  return lines_to_text(decode_entities(s));
}

std::string clean_pdf_page(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // C2 AD is the UTF-8 form of the soft hyphen, which marks a possible break inside a word. C2
    // only ever starts a character in UTF-8, so the pair cannot lie across two others.
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xC2 &&
        static_cast<unsigned char>(text[i + 1]) == 0xAD) {
      ++i;
      continue;
    }
    s += text[i];
  }
  // Makes the text valid UTF-8 before the pattern runs, because RE2 reads its input as UTF-8 to
  // recognise letters.
  s = unicode::lossy(s);
  std::string joined = s;
  RE2::GlobalReplace(&joined, patterns().hyphen_break, "\\1\\2");
  return lines_to_text(joined);
}

namespace {

// ---- RTF ----------------------------------------------------------------------------------
//
// The reader is a tokenizer (rtf_token) and an interpreter (RtfReader) that keeps the state
// the tokens change. Its invariants:
// - A group ({...}) restores on its close whether text is skipped: the flag is pushed at '{'
//   and popped at '}' (an unmatched '}' just stops skipping). A group that starts with \* or a
//   destination word (kRtfDestinations) skips everything up to its close, words included.
// - \uN writes the character N (negative N counts from 65536, as RTF writes code points above
//   32767) and then skips the next `uc` characters of fallback text (\ucN sets uc, 1 at the
//   start, 0 for N < 1, 1 for \uc without a number): the skip count. Only plain characters and
//   \'hh bytes use up the count; control words and symbols are written as they come, and
//   skipped text does not use it up.
// - \'hh is one Windows-1252 byte (the few punctuation bytes above 0x7F mapped, the rest as
//   Latin-1); an incomplete one is dropped.

// Destinations whose text is not the document's.
constexpr std::array<std::string_view, 21> kRtfDestinations = {
    "info",      "pict",      "header",    "footer",     "object",       "fonttbl",           "headerl",
    "headerr",   "footerl",   "footerr",   "rsidtbl",    "fldinst",      "colortbl",          "themedata",
    "datastore", "listtable", "generator", "stylesheet", "latentstyles", "listoverridetable", "colorschememapping"};

// Control words written as one character.
constexpr std::array<std::pair<std::string_view, char32_t>, 16> kRtfCharacterWords = {{{"par", U'\n'},
                                                                                       {"row", U'\n'},
                                                                                       {"line", U'\n'},
                                                                                       {"sect", U'\n'},
                                                                                       {"page", U'\n'},
                                                                                       {"tab", U'\t'},
                                                                                       {"cell", U'\t'},
                                                                                       {"emdash", U'\u2014'},
                                                                                       {"endash", U'\u2013'},
                                                                                       {"lquote", U'\u2018'},
                                                                                       {"rquote", U'\u2019'},
                                                                                       {"ldblquote", U'\u201C'},
                                                                                       {"rdblquote", U'\u201D'},
                                                                                       {"bullet", U'\u2022'},
                                                                                       {"", 0},
                                                                                       {"", 0}}};

struct RtfToken {
  enum class Kind { end, open, close, word, byte, symbol, text };
  Kind kind = Kind::end;
  std::string word;                   // word: the control word's letters
  std::optional<std::int64_t> param;  // word: its number (none when absent or too large)
  bool starred = false;               // open: the group starts with \*
  char32_t c = 0;                     // byte: the decoded byte; symbol and text: the character
};

// The token at `i`, moving `i` past it; Kind::end at the end or at a final lone backslash. Line
// ends outside control words are no text in RTF and are passed over.
RtfToken rtf_token(const std::u32string& in, std::size_t& i) {
  const std::size_t n = in.size();
  for (;;) {  // until a token: line ends and incomplete \'hh bytes are passed over
    while (i < n && (in[i] == '\r' || in[i] == '\n')) ++i;
    RtfToken t;
    if (i >= n) return t;
    const char32_t c = in[i];
    if (c == '{') {
      t.kind = RtfToken::Kind::open;
      // Only looks ahead: i moves past the brace alone, so the \* comes next as a symbol token,
      // which the reader ignores.
      t.starred = i + 2 < n && in[i + 1] == '\\' && in[i + 2] == '*';
      ++i;
      return t;
    }
    if (c == '}') {
      t.kind = RtfToken::Kind::close;
      ++i;
      return t;
    }
    if (c != '\\') {
      t.kind = RtfToken::Kind::text;
      t.c = c;
      ++i;
      return t;
    }
    if (i + 1 >= n) {
      i = n;
      return t;
    }
    const char32_t d = in[i + 1];
    auto is_letter = [](char32_t x) { return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z'); };
    if (is_letter(d)) {
      // A control word: letters, an optional signed number, and one space that belongs to it.
      t.kind = RtfToken::Kind::word;
      std::size_t j = i + 1;
      while (j < n && is_letter(in[j])) t.word += static_cast<char>(in[j++]);
      std::size_t k = j;
      const bool neg = k < n && in[k] == '-';
      if (neg) ++k;
      const std::size_t digits_start = k;
      bool overflow = false;
      std::int64_t v = 0;
      while (k < n && in[k] >= '0' && in[k] <= '9') {
        // The bound guarantees that v * 10 + 9 still fits. On overflow the remaining digits are
        // still consumed, so they do not leak into the text, but the word gets no number.
        if (v > (INT64_MAX - 9) / 10) overflow = true;
        else v = v * 10 + static_cast<std::int64_t>(in[k] - '0');
        ++k;
      }
      // A minus sign without digits is not part of the word: j stays in front of it, and it comes
      // next as text.
      if (k > digits_start) {
        j = k;
        if (!overflow) t.param = neg ? -v : v;
      }
      // Just one space belongs to the word; a second one is text of the document.
      if (j < n && in[j] == ' ') ++j;
      i = j;
      return t;
    }
    if (d == '\'') {
      // \'hh: two hex digits, both needed.
      i += 2;
      // The test for values below 128 comes before the cast to char, which would otherwise turn
      // some larger characters into valid hex digits.
      const int hi = i < n && in[i] < 128 ? text::hex_value(static_cast<char>(in[i])) : -1;
      const int lo = i + 1 < n && in[i + 1] < 128 ? text::hex_value(static_cast<char>(in[i + 1])) : -1;
      i = std::min(n, i + 2);
      if (hi < 0 || lo < 0) continue;
      t.kind = RtfToken::Kind::byte;
      // For \'93 the digits 9 and 3 give 0x93, which windows_1252 maps to a left double quotation
      // mark.
      t.c = static_cast<char32_t>(hi * 16 + lo);
      return t;
    }
    t.kind = RtfToken::Kind::symbol;
    t.c = d;
    i += 2;
    return t;
  }
}

char32_t windows_1252(char32_t v) {
  switch (v) {
    case 0x80: return 0x20AC;
    case 0x85: return 0x2026;
    case 0x91: return 0x2018;
    case 0x92: return 0x2019;
    case 0x93: return 0x201C;
    case 0x94: return 0x201D;
    case 0x95: return 0x2022;
    case 0x96: return 0x2013;
    case 0x97: return 0x2014;
    default: return v;
  }
}

// The interpreter's state over the tokens (see the invariants above).
class RtfReader {
 public:
  // Applies one token. Tokens must arrive in document order, since each is read against the skip
  // flag and skip count left by those before it. In {a{\info x}b} the inner brace saves "not
  // skipping", \info turns skipping on, x is dropped, and the closing brace restores the flag,
  // giving "ab".
  void take(const RtfToken& t) {
    switch (t.kind) {
      case RtfToken::Kind::open:
        stack_.push_back(skip_);
        if (t.starred) skip_ = true;
        break;
      case RtfToken::Kind::close:
        if (stack_.empty()) {
          skip_ = false;
        } else {
          skip_ = stack_.back();
          stack_.pop_back();
        }
        break;
      case RtfToken::Kind::word: word(t); break;
      case RtfToken::Kind::byte: put(windows_1252(t.c)); break;
      case RtfToken::Kind::symbol: symbol(t.c); break;
      case RtfToken::Kind::text: put(t.c); break;
      case RtfToken::Kind::end: break;
    }
  }
  const std::u32string& text() const { return out_; }

 private:
  // Fallback text: what the skip count after \u leaves out.
  void put(char32_t c) {
    if (skip_) return;
    if (skip_count_ > 0) {
      --skip_count_;
      return;
    }
    out_ += c;
  }

  void word(const RtfToken& t) {
    // Looked up before skip_ is tested, and the flag is not saved here: the enclosing brace
    // already did that, so its close ends the skipping.
    if (std::find(kRtfDestinations.begin(), kRtfDestinations.end(), t.word) != kRtfDestinations.end()) {
      skip_ = true;
      return;
    }
    if (skip_) return;
    for (const auto& [w, c] : kRtfCharacterWords)
      if (!w.empty() && w == t.word) {
        out_ += c;
        return;
      }
    if (t.word == "u" && t.param) {
      const std::int64_t ch = *t.param < 0 ? *t.param + 65536 : *t.param;
      if (ch >= 0 && scalar(static_cast<std::uint64_t>(ch))) out_ += static_cast<char32_t>(ch);
      skip_count_ = uc_;
    } else if (t.word == "uc") {
      uc_ = t.param ? (*t.param < 1 ? 0 : *t.param) : 1;
    }
  }

  void symbol(char32_t d) {
    if (skip_) return;
    if (d == '\\' || d == '{' || d == '}') out_ += d;
    else if (d == '_') out_ += U'-';  // a non-breaking hyphen
    else if (d == '~') out_ += U' ';  // a non-breaking space
  }

  std::u32string out_;
  bool skip_ = false;
  std::vector<bool> stack_;  // the skip flag of each enclosing group
  std::int64_t uc_ = 1, skip_count_ = 0;
};

}  // namespace

std::string rtf_to_text(std::string_view rtf) {
  const std::u32string in = unicode::decode(rtf);
  RtfReader reader;
  std::size_t i = 0;
  // One index is shared by all calls: rtf_token moves it past what it read, and the loop stops at
  // the end token.
  for (RtfToken t = rtf_token(in, i); t.kind != RtfToken::Kind::end; t = rtf_token(in, i)) reader.take(t);
  return lines_to_text(unicode::encode(reader.text()));
}

namespace {

// The common finish: the budget over the pages in order, blank pages dropped.
Result<std::vector<ExtractedPage>> finish_pages(std::vector<ExtractedPage> pages, bool pdf) {
  std::vector<ExtractedPage> kept;
  std::size_t budget = kTextBudgetChars;
  for (auto& p : pages) {
    if (budget == 0) break;
    std::size_t chars = unicode::count(p.text);
    if (chars > budget) {
      p.text = unicode::truncate(p.text, budget);
      chars = budget;
    }
    budget -= chars;
    if (!unicode::trim(p.text).empty()) kept.push_back(std::move(p));
  }
  if (kept.empty())
    return fail(ErrorCode::invalid, pdf ? "No text found (a scanned PDF? image-only PDFs are not supported)"
                                        : "No text found in this file");
  return kept;
}

}  // namespace

// The entry point, in three steps: refuse unknown extensions before the file is opened, let the
// matching reader fill the pages, then pass them to finish_pages. A reader's error is returned
// unchanged.
Result<std::vector<ExtractedPage>> extract_text(const fs::path& path) {
  const std::string ext = extension_of(path);
  if (!is_supported_extension(ext))
    return fail(ErrorCode::invalid,
                "Unsupported file type (." + ext + "). Supported: PDF, DOCX, ODT, RTF, HTML, Markdown, text and code.");
  std::vector<ExtractedPage> pages;
  if (ext == "pdf") {
    auto r = read_pdf(path);
    if (!r) return std::move(r).take_error();
    pages = std::move(*r);
  } else if (ext == "docx" || ext == "odt") {
    auto xml = zip_entry_text(path, ext == "docx" ? "word/document.xml" : "content.xml");
    if (!xml) return std::move(xml).take_error();
    pages.push_back({ext == "docx" ? docx_xml_to_text(*xml) : odt_xml_to_text(*xml), std::nullopt});
  } else if (ext == "rtf" || ext == "htm" || ext == "html") {
    auto t = read_markup(path);
    if (!t) return std::move(t).take_error();
    pages.push_back({ext == "rtf" ? rtf_to_text(*t) : html_to_text(*t), std::nullopt});
  } else {
    // Reached by the plain text extensions alone, as the check at the top has refused unknown ones
    // and the branches above take the rest.
    auto t = read_text_file(path, kPlainReadBytes);
    if (!t) return std::move(t).take_error();
    pages.push_back({std::move(*t), std::nullopt});
  }
  return finish_pages(std::move(pages), ext == "pdf");
}

}  // namespace mv::library::extract
