#include "base/ids.hpp"

#include <cctype>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// The digest functions proper: the EVP interface sets OpenSSL up at its first use (its
// configuration file read, every algorithm registered), about 2 ms of the start that hashes a
// folder name; these compute the same digest without it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/random.h>

namespace mv {

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (n == 0) return out;
  // The kernel's generator: what OpenSSL seeds itself from, without setting up OpenSSL's own
  // generator (about a millisecond and a half of every start, for the one key it makes).
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No source of randomness at all: ids made now could repeat, which is worse than stopping.
      std::fputs("[morrowvane] no source of random bytes\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string hex_lower(const unsigned char* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::string random_hex(std::size_t n) {
  const auto bytes = random_bytes(n);
  return hex_lower(bytes.data(), bytes.size());
}

std::string uuid_v4() {
  auto b = random_bytes(16);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
  const std::string h = hex_lower(b.data(), b.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 || SHA256_Final(md, &ctx) != 1) {
    std::fputs("[morrowvane] SHA-256 is not available\n", stderr);
    std::abort();
  }
  return hex_lower(md, sizeof md);
}

}  // namespace mv
