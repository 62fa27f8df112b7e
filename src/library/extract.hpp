#pragma once
// Text extraction: one file of a collection to plain UTF-8 text, page by page. The reader is
// chosen by the file name's extension alone: PDF (poppler-cpp, one page per PDF page), DOCX and
// ODT (the document entry of the zip container, through libzip), RTF, HTML and 38 plain-text
// and source-code extensions. At most kTextBudgetChars characters are kept per document.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mv::library {

// One page of a document's text (a whole document is one page unless it is a PDF).
struct ExtractedPage {
  std::string text;
  std::optional<std::uint32_t> page;  // PDF pages only, from 1
};

namespace extract {

// The most characters kept of one document, over all its pages.
inline constexpr std::size_t kTextBudgetChars = 3'000'000;
// The most bytes read of a DOCX or ODT document entry.
inline constexpr std::uint64_t kZipEntryLimit = 100'000'000;
// The head of a plain-text file in which one zero byte makes it binary.
inline constexpr std::size_t kBinaryProbeBytes = 4096;
// The most of a plain-text file that the budget can use: four bytes per character, and a
// byte-order mark.
inline constexpr std::uint64_t kPlainReadBytes = kTextBudgetChars * 4 + 3;
// HTML and RTF must be read whole; above this they are refused (the walk's size limit).
inline constexpr std::uint64_t kMarkupFileLimit = 40'000'000;

// The extension after the name's last '.', lower-cased; empty for README, .profile and "..".
std::string extension_of(const std::filesystem::path& path);
// True when extract_text has a reader for the (lower-cased) extension.
bool is_supported_extension(std::string_view ext);
bool is_plain_text_extension(std::string_view ext);  // one of the 38 read as they stand

// The pages of the file (never empty, none only white space), or one sentence: an unsupported
// extension, "Unsupported file type (.{ext}). ..."; no text, "No text found in this file" (a PDF:
// "No text found (a scanned PDF? ...)"), both ErrorCode::invalid; a file that cannot be read
// (ErrorCode::io). Blocking, on the calling thread; the PDF module is loaded on first use.
Result<std::vector<ExtractedPage>> extract_text(const std::filesystem::path& path);

// The file as text: UTF-16 with a byte-order mark decoded, a UTF-8 mark dropped, invalid
// sequences replaced; a zero among the first 4096 bytes (not UTF-16), or zeros for more than
// half of what was read, is "Looks like a binary file". At most max_bytes are read.
Result<std::string> read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// The entry `name` of the zip container, read up to kZipEntryLimit bytes, as UTF-8. Errors: "Not a
// valid zip-based document: ...", "Document is missing {name} (...)" and invalid UTF-8
// (ErrorCode::invalid); a read that failed, "Cannot read ..." (ErrorCode::io).
Result<std::string> zip_entry_text(const std::filesystem::path& path, const std::string& name);

// The text of each format's markup, tidied (lines trimmed, blank runs folded). Never fail: what
// they cannot read is left out. RTF: destinations and \* groups skipped, \uN read with its
// \uc fallback skipped, \'hh as Windows-1252; HTML: scripts, styles and comments dropped,
// block tags as line ends, entities decoded; DOCX and ODT: their text runs, tabs and breaks.
std::string rtf_to_text(std::string_view rtf);
std::string html_to_text(std::string_view html);
std::string docx_xml_to_text(std::string_view xml);
std::string odt_xml_to_text(std::string_view xml);
// A PDF page's text: soft hyphens removed, words broken at a line end joined, tidied.
std::string clean_pdf_page(std::string_view text);

}  // namespace extract
}  // namespace mv::library
