#pragma once
// Text as Unicode scalar values: counting and cutting by character, lossy UTF-8 decoding,
// White_Space trimming and lower-casing. Built on utf8proc's character tables.
//
// Every function here accepts any bytes. Functions that look at characters read ill-formed
// UTF-8 the way lossy() does: each maximal ill-formed subpart counts as one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace mv::unicode {

// U+FFFD, which stands for each ill-formed sequence.
inline constexpr char32_t kReplacement = 0xFFFD;

// True when text is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid(std::string_view text);

// The text with each ill-formed sequence replaced by U+FFFD, by the "maximal subpart" rule:
// a lead byte and the continuation bytes that could still begin a well-formed sequence
// become one U+FFFD; a byte that can begin nothing becomes one U+FFFD of its own.
std::string lossy(std::string_view bytes);

// Decodes the next character at bytes[pos] and advances pos past it (U+FFFD and the length of
// the maximal subpart for an ill-formed sequence). pos must be below bytes.size().
char32_t next(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 form of c (U+FFFD for a surrogate or a value above U+10FFFF).
void append(std::string& out, char32_t c);

// UTF-8 to scalar values and back; an ill-formed sequence decodes to kReplacement, and
// encoding writes U+FFFD for a value that is no scalar.
std::u32string decode(std::string_view bytes);
std::string encode(std::u32string_view chars);

// The number of characters (scalar values).
std::size_t count(std::string_view text);

// The first max characters; never splits a character. A well-formed prefix is returned byte for
// byte as it stood.
std::string truncate(std::string_view text, std::size_t max);

// The Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Removes White_Space at both ends, or at the start or the end only.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Lower case by Unicode's default mapping of each character (U+0130 becomes "i" and U+0307);
// ill-formed sequences become U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace mv::unicode
