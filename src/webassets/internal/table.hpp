#pragma once
// The layout of the generated file table (written at build time by tools/embed_assets).
// Code outside this module uses webassets/assets.hpp.

#include <cstddef>

namespace mv::webassets::generated {

struct RawEntry {
  const char* path;  // "/index.html"
  const char* mime;  // "text/html; charset=utf-8"
  const char* etag;  // the quoted hex SHA-256 of the uncompressed bytes
  const unsigned char* brotli;
  std::size_t brotli_size;
  const unsigned char* gzip;
  std::size_t gzip_size;
  std::size_t size;  // uncompressed
};

extern const RawEntry kEntries[];
extern const std::size_t kEntryCount;
extern const char* const kInlineScriptHashes[];
extern const std::size_t kInlineScriptHashCount;
extern const bool kFrontEndBuilt;

}  // namespace mv::webassets::generated
