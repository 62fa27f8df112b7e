#pragma once
// Byte-level text helpers shared by every module: ASCII case folding and comparison, trimming of
// blanks, splitting, percent-decoding. Character-level work (counting, cutting by character,
// White_Space trimming, Unicode lower case) is in unicode.hpp; operating-system failure texts
// are in os_error.hpp.
//
// "ASCII" here means only A-Z are folded; every other byte is compared as it stands, so these
// suit protocol words (header names, schemes, host names, file extensions), not prose.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::text {

// c lowered if it is A-Z, else c.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// c raised if it is a-z, else c.
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// "1 file", "2 files": a count and its noun, the plural made by adding "s" unless given.
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many = {});

// The text with A-Z lowered.
std::string ascii_lower(std::string_view s);

// Equal when A-Z and a-z are taken as the same.
bool iequals(std::string_view a, std::string_view b);

// s begins (ends) with prefix (suffix), A-Z and a-z taken as the same.
bool istarts_with(std::string_view s, std::string_view prefix);
bool iends_with(std::string_view s, std::string_view suffix);

// hay contains needle, A-Z and a-z taken as the same.
bool icontains(std::string_view hay, std::string_view needle);

// Removes spaces and tabs at both ends (the blanks of protocol headers and of /proc files).
// For Unicode White_Space use unicode::trim.
std::string_view trim_blanks(std::string_view s);

// The pieces between each sep, empty pieces kept ("a,,b" gives "a", "", "b"; "" gives one "").
std::vector<std::string_view> split(std::string_view s, char sep);
// The first `max` parts (all by default) with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t max = SIZE_MAX);

// The lines of text, split at "\n"; no empty last piece after a final "\n"; "" gives none.
std::vector<std::string_view> split_lines(std::string_view text);

// The words of a line: the runs between spaces and tabs, none empty.
std::vector<std::string_view> split_blanks(std::string_view line);

// A decimal number written whole (an optional leading "+", then what strtod reads in the C
// locale, nothing after it), or nullopt. No blanks are skipped; "inf" and "nan" are read, so
// callers that want a finite number check it.
std::optional<double> parse_decimal(std::string_view s);

// The value of one hex digit, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%XY" (two hex digits) becomes its byte; a "%" not followed by two hex digits stays as it
// stands, and "+" is not a space (paths, not form fields).
std::string percent_decode(std::string_view s);
// Percent-encodes everything but unreserved characters and "/".
std::string percent_encode_path(std::string_view s);

// text with the user information ("user:pass@", "token@") of every "scheme://" address in it
// removed; everything else is unchanged. The one way an address is made fit to show: wherever a
// base address, an endpoint or a text that may quote one (a reply body, a library's message)
// reaches a message, a log line or an answer, it goes through here. With a `mark`, the user
// information is replaced by mark + "@" instead ("https://(hidden)@host/"), so the reader still
// sees that the address carries some.
std::string strip_url_credentials(std::string_view text, std::string_view mark = {});

// Whether c ends the authority ("user:pass@host:port") of an address after its "://".
bool ends_authority(char c);

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(const std::uint8_t* data, std::size_t size);
// The same appended to `out`, for a text being written in place around it.
void base64_append(std::string& out, const std::uint8_t* data, std::size_t size);
// The bytes of standard base64 with its padding, strictly: nothing when a character is outside
// the alphabet, the length is not a multiple of 4, padding is misplaced or its unused bits are
// set.
std::optional<std::string> base64_decode(std::string_view text);

// Every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// "&", "<", ">" and '"' as the entities of HTML and XML text.
std::string html_escape(std::string_view text);

// True when more than half of the bytes are NUL: what a sparse or zero-filled file looks like
// behind a text head, which no text holds (a stray NUL in a log does not count).
bool mostly_nul(std::string_view bytes);

}  // namespace mv::text
