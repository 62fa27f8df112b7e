#include <gtest/gtest.h>

#include "webassets/assets.hpp"
#include "webassets/mime.hpp"

namespace mv::webassets {
namespace {

TEST(StoredFrontEnd, EveryEntryDecompressesToItsSize) {
  ASSERT_FALSE(all().empty());
  for (const auto& a : all()) {
    auto bytes = decompress(a);
    ASSERT_TRUE(bytes.ok()) << a.path;
    EXPECT_EQ(bytes->size(), a.size) << a.path;
    EXPECT_EQ(a.etag.size(), 66u) << a.path;  // quoted SHA-256 hex
    EXPECT_EQ(a.mime, mime_type(a.path));
  }
}

TEST(StoredFrontEnd, ResolveFallsBackToTheEntryDocument) {
  const Asset* index = find("/index.html");
  ASSERT_NE(index, nullptr);
  for (const char* path : {"/", "", "/agents", "/agents/", "/settings/deep/route",
                           "/_app/immutable/nodes/0.missing.js", "/%69ndex.html"}) {
    EXPECT_EQ(resolve(path), index) << path;
  }
  const Asset* first_other = nullptr;
  for (const auto& a : all())
    if (a.path != "/index.html") first_other = &a;
  ASSERT_NE(first_other, nullptr);
  EXPECT_EQ(resolve(first_other->path), first_other);
  // Lookups are exact: case matters.
  std::string upper(first_other->path);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != first_other->path) {
    EXPECT_EQ(resolve(upper), index);
  }
}

TEST(StoredFrontEnd, PercentDecodingKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode("/a%2"), "/a%2");
  EXPECT_EQ(percent_decode("/a%zz"), "/a%zz");
  EXPECT_EQ(percent_decode("%41%42"), "AB");
}

TEST(MimeTypes, TheTypesTheFrontEndNeeds) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/_app/immutable/entry/start.ab12.js", "text/javascript; charset=utf-8"},
      {"/a.CSS", "text/css; charset=utf-8"},
      {"/_app/version.json", "application/json"},
      {"/favicon.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/veskfx.wasm", "application/wasm"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace mv::webassets
