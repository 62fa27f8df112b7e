#pragma once
// Random ids and hashes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// n random bytes from the kernel's cryptographic generator (getrandom). Never returns fewer bytes
// than asked for.
std::vector<unsigned char> random_bytes(std::size_t n);

// A random version-4 UUID in the usual 36-character lower-case form (8-4-4-4-12).
std::string uuid_v4();

// Whether text has the 36-character form of a UUID: hexadecimal digits in groups of 8-4-4-4-12
// separated by "-" (either case).
bool is_uuid(std::string_view text);

// n random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n);

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal digits of bytes.
std::string hex_lower(const unsigned char* data, std::size_t n);

}  // namespace mv
