/*
 * Checks the rules by which front-end files are served: which paths may be cached for good, what
 * an unknown path gets, which stored encoding a client's accept value selects, and what the
 * content-security policy contains. The tests call the serving functions directly, without a
 * window or a server, and share no state. Cases that differ in input alone sit in tables, and a
 * failing row prints its input.
 */
#include <gtest/gtest.h>

#include "shell/front_end.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {
namespace {

TEST(FrontEndFiles, OnlyHashedBuildFilesAreCachedForGood) {
  // The false rows differ from a true one in folder, extension or hash: index-DVwU.js has four
  // characters after the dash where the true rows have eight. Under /_app/immutable/ a plain 0.js
  // counts as well.
  struct Case {
    const char* path;
    bool hashed;
  } cases[] = {
      {"/assets/index-DVwUaWPx.js", true},   {"/assets/style-Bz3IN40N.css", true},
      {"/_app/immutable/nodes/0.js", true},  {"/assets/logo.png", false},
      {"/boot-vars.js", false},              {"/index.html", false},
      {"/assets/index-DVwU.js", false},      {"/assets/noext-DVwUaWPx", false},
      {"/other/index-DVwUaWPx.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hashed_build_file(c.path), c.hashed) << c.path;
}

TEST(FrontEndFiles, AnUnknownModuleGetsTheEntryDocumentNeverAScript) {
  const auto a = serve_front_end("/_app/immutable/nodes/99.missing.js", "default-src 'self'", Encoding::identity, "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  // The stored document is compressed, so it is unpacked before it is compared with the identity
  // answer.
  EXPECT_EQ(a.body, *webassets::decompress(*webassets::find("/index.html")));
  bool has_policy = false;
  for (const auto& [k, v] : a.headers) has_policy = has_policy || (k == "Content-Security-Policy" && v == "default-src 'self'");
  EXPECT_TRUE(has_policy);
}

TEST(FrontEndFiles, TheStoredCopyFollowsWhatTheClientAccepts) {
  struct Case {
    const char* accept;
    Encoding want;
  } cases[] = {
      {"", Encoding::identity},
      {"identity", Encoding::identity},
      {"gzip", Encoding::gzip},
      {"gzip, deflate", Encoding::gzip},
      {"GZIP", Encoding::gzip},
      {"x-gzip", Encoding::gzip},
      {"gzip, deflate, br, zstd", Encoding::brotli},
      {"br;q=0, gzip", Encoding::gzip},
      {"br; q=0.0 , gzip;q=0.5", Encoding::gzip},
      {"gzip;q=0", Encoding::identity},
      {"gzip;q=abc", Encoding::identity},  // an unreadable q never widens what is taken
      {"*", Encoding::brotli},
      {"*;q=0", Encoding::identity},
      {"br;q=0, *", Encoding::gzip},
      {"deflate", Encoding::identity},
      {"brotli, gzipped", Encoding::identity},  // names match whole, not by substring
  };
  // A refused name falls through to the next: "br;q=0, *" rules out brotli, and the star then
  // allows gzip.
  for (const auto& c : cases) EXPECT_EQ(pick_encoding(c.accept), c.want) << c.accept;
}

TEST(FrontEndFiles, ThePolicyNamesTheAssetOriginAndTheBridgeSocketOnlyWhereGiven) {
  const std::string window = content_security_policy({"mv://asset", "", false});
  EXPECT_NE(window.find("img-src 'self' data: blob: mv://asset"), std::string::npos);
  // The semicolon belongs to the check: with no socket given, nothing may follow 'self'.
  EXPECT_NE(window.find("connect-src 'self';"), std::string::npos);
  // Frames: the project previews on loopback only.
  EXPECT_NE(window.find("frame-src http://127.0.0.1:* https://127.0.0.1:* http://localhost:* https://localhost:*;"),
            std::string::npos);
  EXPECT_NE(window.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(window.find("frame-ancestors"), std::string::npos);
  const std::string browser = content_security_policy({"", "ws://127.0.0.1:5000", true});
  EXPECT_NE(browser.find("connect-src 'self' ws://127.0.0.1:5000;"), std::string::npos);
  EXPECT_EQ(browser.find("mv://"), std::string::npos);
  for (const std::string& p : {window, browser}) {
    // Cuts out the script-src directive up to its semicolon, so 'unsafe-inline' in another
    // directive does not count. Without a script-src, substr throws and the test fails.
    const auto scripts = p.substr(p.find("script-src"), p.find(';', p.find("script-src")) - p.find("script-src"));
    EXPECT_EQ(scripts.find("'unsafe-inline'"), std::string::npos) << scripts;
    EXPECT_EQ(scripts.find(" 'unsafe-eval'"), std::string::npos) << scripts;
  }
}

}  // namespace
}  // namespace mv::shell
