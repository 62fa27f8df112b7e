/*
 * Fills a file with reproducible random bytes and hashes the same blocks on their way out, so the
 * returned digest is had without reading the file back.
 */
#include "support/marked_stream.hpp"

#include <fstream>
#include <random>
#include <vector>

namespace mv::testing {

std::string write_random_file(const std::string& path, std::size_t mebibytes, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  // The standard fixes this generator's sequence, so one seed and size give the same digest on
  // every run.
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::size_t i = 0; i < mebibytes; ++i) {
    for (auto& v : block) v = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    EVP_DigestUpdate(ctx, block.data(), block.size() * 8);
  }
  std::string digest(32, '\0');
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(digest.data()), &len);
  EVP_MD_CTX_free(ctx);
  return digest;
}

}  // namespace mv::testing
