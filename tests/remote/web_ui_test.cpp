// The front end served to the phone: names, caching, content types and the folder's guards.
#include <gtest/gtest.h>

#include "remote/remote_fixture.hpp"

namespace mv::testing {
namespace {

// Builds a small web folder on disk and asks the router for its files, checking status, headers
// and body. The folder mixes files that may be served with ones that must not be: dot files, a
// source map, and symbolic links leading outside. Each request goes through the handler made in
// SetUp, so the routing and the file lookup are tested together.
class PhoneFrontEnd : public RouterTest {
 protected:
  void SetUp() override {
    // The base goes first because the scratch folder and the server used below come from it.
    RouterTest::SetUp();
    root_ = scratch() / "webroot";
    fs::create_directories(root_ / "assets");
    fs::create_directories(root_ / "_app" / "immutable");
    fs::create_directories(root_ / ".git");
    fs::create_directories(root_ / "dir");
    write_file(root_ / "assets" / "app-AbCd1234.js", "console.log(1)");
    write_file(root_ / "_app" / "immutable" / "x.js", "x");
    write_file(root_ / "_app" / "version.json", R"({"version":"1"})");
    write_file(root_ / "sw.js", "self.x=1");
    write_file(root_ / "manifest.webmanifest", "{}");
    write_file(root_ / "app.js.map", "{}");
    write_file(root_ / "app.js", "1");
    write_file(root_ / "page.html", "<script>a()</script>");
    write_file(root_ / "weird.zzz", "z");
    write_file(root_ / ".env", "SECRET=1");
    write_file(root_ / ".git" / "config", "[core]");
    write_file(scratch() / "outside.txt", "outside");
    // One link points to a single file outside the folder and the other to the whole parent, so
    // both the last component and a folder on the way are covered.
    fs::create_symlink(scratch() / "outside.txt", root_ / "link.txt");
    fs::create_symlink(scratch(), root_ / "up");
    files = std::make_shared<remote::WebFiles>(root_);
    server->web_files = files;
    // The router is built again after the server has been given the new files.
    handler = remote::router(server);
  }
  fs::path root_;
};

TEST_F(PhoneFrontEnd, NamesCachingAndTypes) {
  struct Case {
    std::string path;
    unsigned status;
    std::string type;   // "" : not checked
    std::string cache;  // "" : not checked
    bool policy = false;
  };
  const std::string immutable = "public, max-age=31536000, immutable";
  // SetUp writes no index.html, yet the page paths and the bare folder "/dir" still answer with
  // HTML. Extra slashes are accepted at the start of a path but not inside it. "%61pp.js" is not
  // decoded to "app.js", and the hidden files, the map and the links exist on disk but answer 404
  // like a missing name.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "no-cache", true},
      {"///", 200, "text/html; charset=utf-8", "no-cache", true},
      {"//index.html", 200, "text/html; charset=utf-8", "no-cache", true},
      {"/remote", 200, "text/html; charset=utf-8", "no-cache", true},
      {"/pair?x=1", 200, "text/html; charset=utf-8", "no-cache", true},
      {"/dir", 200, "text/html; charset=utf-8", "no-cache", true},
      {"/assets/app-AbCd1234.js", 200, "text/javascript; charset=utf-8", immutable},
      {"/_app/immutable/x.js", 200, "text/javascript; charset=utf-8", immutable},
      {"/_app/version.json", 200, "application/json", "no-cache"},
      {"/sw.js", 200, "text/javascript; charset=utf-8", "no-cache"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "no-cache"},
      {"/manifest.webmanifest", 200, "application/manifest+json", "no-cache"},
      {"/page.html", 200, "text/html; charset=utf-8", "no-cache", true},
      {"/weird.zzz", 200, "application/octet-stream", "no-cache"},
      {"/missing.js", 404, "", ""},
      {"/app.js.map", 404, "", ""},
      {"/a/../app.js", 404, "", ""},
      {"/./app.js", 404, "", ""},
      {"/assets//app-AbCd1234.js", 404, "", ""},
      {"/assets/", 404, "", ""},
      {"/%61pp.js", 404, "", ""},
      {"/a:b", 404, "", ""},
      {"/.env", 404, "", ""},
      {"/.git/config", 404, "", ""},
      {"/link.txt", 404, "", ""},
      {"/up/outside.txt", 404, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = send("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 404) {
      // A refused file and a missing one look the same to the client, with nothing in the body.
      EXPECT_TRUE(r.bytes().empty()) << c.path;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.path;
    }
    if (!c.cache.empty()) {
      EXPECT_EQ(r.header("cache-control").value_or(""), c.cache) << c.path;
    }
    // Compared both ways: HTML pages must carry the policy, and other types and 404 answers must
    // not.
    EXPECT_EQ(r.header("content-security-policy").has_value(), c.policy) << c.path;
    // Holds for every case in the table, the 404 answers included.
    EXPECT_EQ(r.header("x-frame-options").value_or(""), "DENY") << c.path;
  }
  EXPECT_EQ(send("GET", "/.env").bytes().find("SECRET"), std::string::npos);
  EXPECT_EQ(send("HEAD", "/app.js").status, 200u);
  // The file exists, so the refusal is due to the method.
  EXPECT_EQ(send("POST", "/app.js").status, 405u);
  // A path that only begins with the letters of "/api" is a page, but leaves uncached.
  const auto apix = send("GET", "/apix");
  EXPECT_EQ(apix.status, 200u);
  // The table's pages are sent with "no-cache", which allows storing; this one must not be stored
  // at all.
  EXPECT_EQ(apix.header("cache-control").value_or(""), "no-store");
}

}  // namespace
}  // namespace mv::testing
