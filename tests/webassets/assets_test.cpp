/*
 * Tests the front end stored in the program: its entries decompress to their recorded size, large
 * compressed copies can be read back through a file descriptor, and request paths resolve to the
 * expected entry. Several tests walk the real table from all(), so what they cover depends on what
 * was embedded; the lookup rules also run on a small local table through resolve_in. The manifest
 * and icon tests get their bytes from front_end_file, which reads stored entries in a built
 * program and source files otherwise.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/temp_home.hpp"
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
    // A SHA-256 is 32 bytes, so 64 hex digits plus the two quotes make 66.
    EXPECT_EQ(a.etag.size(), 66u) << a.path;  // quoted SHA-256 hex
    EXPECT_EQ(a.mime, mime_type(a.path));
  }
}

TEST(StoredFrontEnd, LargeCompressedCopiesLieInASealedFileByteForByte) {
  std::size_t placed = 0;
  int fd = -1;
  for (const auto& a : all()) {
    for (const auto& copy : {a.brotli, a.gzip}) {
      SCOPED_TRACE(std::string(a.path));
      const auto place = file_place(copy);
      // Copies under the threshold must have no place, and the byte comparison below is skipped
      // for them.
      if (copy.size() < kFileCopyMin) {
        EXPECT_FALSE(place.has_value());
        continue;
      }
      ASSERT_TRUE(place.has_value());
      ++placed;
      // Keeps the descriptor of the last placed copy for the seal checks after the loop. The test
      // does not close it, as later reads through file_place need it open.
      fd = place->fd;
      std::string read(copy.size(), '\0');
      // pread takes its own offset and leaves the descriptor's file position alone. A short read
      // fails here, before the contents are compared.
      ASSERT_EQ(::pread(place->fd, read.data(), read.size(), static_cast<off_t>(place->offset)),
                static_cast<ssize_t>(read.size()));
      EXPECT_EQ(read, std::string(reinterpret_cast<const char*>(copy.data()), copy.size()));
      // Only the whole copy has a place: a part of it would be sent with the wrong length.
      EXPECT_FALSE(file_place(copy.subspan(0, copy.size() - 1)).has_value());
      EXPECT_FALSE(file_place(copy.subspan(1)).has_value());
    }
  }
  // With nothing placed, fd is still -1 and the checks below would pass without testing a seal:
  // writes to a bad descriptor fail anyway, and the -1 from fcntl has every bit of the mask set.
  if (placed == 0) GTEST_SKIP() << "no stored copy is large enough (the built-in page only)";
  // Sealed: what a socket still sends from its pages never changes.
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  EXPECT_NE(::ftruncate(fd, 0), 0);
  // Masking lets the file carry further seals; these three together fix its contents and its size.
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
  // Bytes that are no stored copy have no place.
  const std::vector<std::uint8_t> other(kFileCopyMin * 2, 7);
  // The buffer is twice the minimum size, so it is refused for not being a stored copy and not for
  // being small.
  EXPECT_FALSE(file_place(other).has_value());
}

TEST(StoredFrontEnd, ResolveFallsBackToTheEntryDocument) {
  const Asset* index = find("/index.html");
  ASSERT_NE(index, nullptr);
  // The escape %69 is "i", so the last path names the entry document itself. The missing script
  // shows that even a path under /_app gets the entry document and not a null result.
  for (const char* path : {"/", "", "/agents", "/agents/", "/settings/deep/route",
                           "/_app/immutable/nodes/0.missing.js", "/%69ndex.html"}) {
    EXPECT_EQ(resolve(path), index) << path;
  }
  const Asset* first_other = nullptr;
  // The loop has no break, so it ends with the last entry that is not the entry document.
  for (const auto& a : all())
    if (a.path != "/index.html") first_other = &a;
  ASSERT_NE(first_other, nullptr);
  EXPECT_EQ(resolve(first_other->path), first_other);
  // Lookups are exact: case matters.
  std::string upper(first_other->path);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A path without lower-case letters equals its upper-case form and would rightly find its own
  // entry, so it cannot show that case matters.
  if (upper != first_other->path) {
    EXPECT_EQ(resolve(upper), index);
  }
}

// The lookup rules on a small table of our own, so that every fallback has a file to find.
TEST(StoredFrontEnd, LookupTriesThePathThenHtmlThenIndexThenTheEntryDocument) {
  // Only the paths matter to these lookups; the other fields stay empty. The entries stand in byte
  // order of their paths, as the embed tool writes them, so a new one belongs in its sorted place.
  const Asset table[] = {
      {"/Case.js", "", "", {}, 0},          {"/a b.js", "", "", {}, 0},
      {"/about.html", "", "", {}, 0},       {"/docs/index.html", "", "", {}, 0},
      {"/index.html", "", "", {}, 0},       {"/notes", "", "", {}, 0},
      {"/notes.html", "", "", {}, 0},
  };
  // Each request is paired with the path it must find. For "/about//" one slash is dropped and
  // "/about/" remains, which matches no entry even with a suffix added, so the entry document
  // answers.
  struct Case {
    const char* request;
    const char* found;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/about", "/about.html"},           // path + ".html"
      {"/about/", "/about.html"},          // one trailing slash dropped first
      {"/docs", "/docs/index.html"},       // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/notes", "/notes"},                // the exact file wins over its ".html" form
      {"/a%20b.js", "/a b.js"},            // percent-decoded
      {"/Case.js", "/Case.js"},
      {"/case.js", "/index.html"},         // exact case only
      {"/agents/", "/index.html"},         // a client-side route
      {"/about//", "/index.html"},         // only one slash is dropped
  };
  for (const auto& c : cases) {
    const Asset* a = resolve_in(table, c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.found) << c.request;
  }
  // Without an entry document nothing answers an unknown path.
  const Asset no_index[] = {{"/about.html", "", "", {}, 0}};
  EXPECT_EQ(resolve_in(no_index, "/settings"), nullptr);
  // The ".html" step works without an entry document; just the last fallback is lost.
  EXPECT_NE(resolve_in(no_index, "/about"), nullptr);
}

TEST(StoredFrontEnd, PercentDecodingKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  // One hex digit is too few for an escape, so the text stays as it came.
  EXPECT_EQ(percent_decode("/a%2"), "/a%2");
  EXPECT_EQ(percent_decode("/a%zz"), "/a%zz");
  EXPECT_EQ(percent_decode("%41%42"), "AB");
}

TEST(MimeTypes, TheTypesTheFrontEndNeeds) {
  // "/a.CSS" shows that the extension's case is ignored, and "/dir.d/file" that a dot in a folder
  // name starts no extension.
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

// The phone's install files: the manifest and the icons it names (the stored ones when the
// front end is built, else the source files that the build stores).
std::string front_end_file(const std::string& path) {
  if (front_end_built()) {
    const Asset* a = find(path);
    if (!a) return "";
    return std::string(decompress(*a).value());
  }
  // substr(1) drops the leading slash; joined with it, the path would count as absolute and
  // replace the source folder.
  const auto p = mv::testing::source_dir() / "web" / "public" / path.substr(1);
  return std::filesystem::exists(p) ? mv::testing::read_file(p) : "";
}

// Reads width and height from a PNG's header: 8 signature bytes, 4 length bytes, "IHDR" at 12,
// then the width at 16 and the height at 20, which is why 24 bytes are needed. Other input gives 0
// by 0.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    // Big-endian: 512 is stored as 0, 0, 2, 0, and v goes 0, 0, 2, 512. The unsigned cast keeps a
    // byte such as 0xC0 from being sign-extended over the higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(StoredFrontEnd, TheManifestStartsThePhoneOnTheRemotePage) {
  if (front_end_built()) {
    const Asset* m = find("/manifest.webmanifest");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mime, "application/manifest+json");
  }
  auto parsed = json::parse(front_end_file("/manifest.webmanifest"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const json::Ordered& m = *parsed;
  EXPECT_EQ(m.value("name", ""), "Morrowvane Remote");
  EXPECT_EQ(m.value("short_name", ""), "Morrowvane");
  EXPECT_EQ(m.value("description", ""), "Chat, agents and approvals on your computer, from your phone.");
  EXPECT_EQ(m.value("start_url", ""), "/remote");
  EXPECT_EQ(m.value("scope", ""), "/");
  EXPECT_EQ(m.value("display", ""), "standalone");
  EXPECT_EQ(m.value("orientation", ""), "portrait");
  EXPECT_EQ(m.value("background_color", ""), "#120b08");
  EXPECT_EQ(m.value("theme_color", ""), "#120b08");
  ASSERT_TRUE(m.contains("icons") && m["icons"].is_array());
  // Compared as written text, so the order of the icons and of the keys inside them counts too.
  EXPECT_EQ(json::write(m["icons"]),
            R"([{"src":"/icon-192.png","sizes":"192x192","type":"image/png"},)"
            R"({"src":"/icon-512.png","sizes":"512x512","type":"image/png"}])");
}

TEST(StoredFrontEnd, IconsHaveTheSizesTheyAreNamedFor) {
  struct Case {
    const char* path;
    unsigned side;
  } cases[] = {{"/favicon.png", 64}, {"/apple-touch-icon.png", 180}, {"/icon-192.png", 192}, {"/icon-512.png", 512}};
  for (const auto& c : cases) {
    // A missing or unreadable icon comes back as 0 by 0 and fails both checks under its path.
    const auto [w, h] = png_size(front_end_file(c.path));
    EXPECT_EQ(w, c.side) << c.path;
    EXPECT_EQ(h, c.side) << c.path;
  }
}

}  // namespace
}  // namespace mv::webassets
