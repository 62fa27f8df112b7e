#pragma once
// Output checked to the last byte without keeping it: the bytes between two markers are hashed
// as they arrive, whatever pieces they come in. And the Base64 the terminal's events carry.

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace mv::testing {

// The bytes of a Base64 text the program sent; a text that is not Base64 comes back as a marker
// no expected output contains, so the comparison that follows fails and shows it.
inline std::string base64_decode(std::string_view in) {
  return mv::text::base64_decode(in).value_or("<not base64: " + std::string(in.substr(0, 40)) + ">");
}

// SHA-256 of what comes between "\x01BEGIN\x01" and "\x01END\x01".
class MarkedHash {
 public:
  MarkedHash() : ctx_(EVP_MD_CTX_new()) {}
  ~MarkedHash() { EVP_MD_CTX_free(ctx_); }
  MarkedHash(const MarkedHash&) = delete;
  MarkedHash& operator=(const MarkedHash&) = delete;

  void feed(const std::string& bytes) {
    if (ended_) return;
    pending_ += bytes;
    static const std::string begin = "\x01" "BEGIN\x01", end = "\x01" "END\x01";
    if (!begun_) {
      auto at = pending_.find(begin);
      if (at == std::string::npos) {
        if (pending_.size() > begin.size()) pending_.erase(0, pending_.size() - begin.size());
        return;
      }
      pending_.erase(0, at + begin.size());
      begun_ = true;
      EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    }
    auto at = pending_.find(end);
    if (at != std::string::npos) {
      EVP_DigestUpdate(ctx_, pending_.data(), at);
      hashed_ += at;
      unsigned char md[32];
      unsigned len = 0;
      EVP_DigestFinal_ex(ctx_, md, &len);
      digest_.assign(reinterpret_cast<char*>(md), len);
      ended_ = true;
      return;
    }
    // What might be the start of the end marker waits for the next piece.
    const std::size_t keep = std::min(pending_.size(), end.size() - 1);
    EVP_DigestUpdate(ctx_, pending_.data(), pending_.size() - keep);
    hashed_ += pending_.size() - keep;
    pending_.erase(0, pending_.size() - keep);
  }
  bool done() const { return ended_; }
  const std::string& digest() const { return digest_; }  // raw 32 bytes once done
  std::size_t hashed() const { return hashed_; }

 private:
  EVP_MD_CTX* ctx_;
  bool begun_ = false, ended_ = false;
  std::string pending_, digest_;
  std::size_t hashed_ = 0;
};

// Writes `megabytes` MiB of seeded random bytes to `path`; their SHA-256 (raw 32 bytes).
std::string write_random_file(const std::string& path, std::size_t mebibytes, unsigned seed);

}  // namespace mv::testing
