/*
 * Checks the two helpers behind a preview of project files: one picks a content type from a file
 * name, the other turns a folder into an HTML page of links. The first is pure text in and text
 * out, so a table covers it. The second reads a real temporary folder filled with awkward names,
 * and its page is compared character by character.
 */
#include "preview/content.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"

namespace mv::preview {
namespace {

namespace fs = std::filesystem;

TEST(ContentType, ByTheLastExtensionOfTheName) {
  // Case is ignored and only the last extension counts. A leading dot alone, as in ".htaccess",
  // starts no extension.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"Page.Htm", "text/html; charset=utf-8"},
      {"app.min.JS", "text/javascript; charset=utf-8"},
      {"x.mjs", "text/javascript; charset=utf-8"},
      {"site.webmanifest", "application/json; charset=utf-8"},
      {"data.csv", "text/plain; charset=utf-8"},
      {"dir/logo.svg", "image/svg+xml"},
      {"m.glb", "model/gltf-binary"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"", "application/octet-stream"},
      {std::string("x.\xff"), "application/octet-stream"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(Listing, SortsEscapesAndKeepsEveryLinkRelative) {
  auto t = files::TempDir::create("mv-listing-");
  ASSERT_TRUE(t);
  const fs::path d = t->path();
  // Names that would break a link or the markup if copied as they are. The "./" before each link
  // keeps "javascript:alert(1)" a file name and not a scheme.
  for (const char* f : {"b.txt", "a b#1.png", "Tom & Jerry's.html", "100%.txt", "javascript:alert(1)", "q?.txt", "\\\\host"})
    std::ofstream(d / f) << "x";
  fs::create_directories(d / "A");
  fs::create_directories(d / ".git");
  // The link to a folder is listed without the trailing slash that "A/" gets, and .git is left
  // out.
  fs::create_symlink("A", d / "Alink");
  const std::string page = directory_listing(d);
  const std::string head =
      "<!doctype html><meta charset=utf-8><title>Project files</title><body style=\"font:14px "
      "monospace;padding:16px\"><h3>No index.html yet</h3><ul>";
  ASSERT_TRUE(page.starts_with(head));
  EXPECT_TRUE(page.ends_with("</ul>"));
  // The 5 is the length of the closing "</ul>".
  const std::string items = page.substr(head.size(), page.size() - head.size() - 5);
  EXPECT_EQ(items,
            "<li><a href=\"./100%25.txt\">100%.txt</a></li>"
            "<li><a href=\"./A/\">A/</a></li>"
            "<li><a href=\"./Alink\">Alink</a></li>"
            "<li><a href=\"./Tom%20&amp;%20Jerry's.html\">Tom &amp; Jerry's.html</a></li>"
            "<li><a href=\"./\\\\host\">\\\\host</a></li>"
            "<li><a href=\"./a%20b%231.png\">a b#1.png</a></li>"
            "<li><a href=\"./b.txt\">b.txt</a></li>"
            "<li><a href=\"./javascript:alert(1)\">javascript:alert(1)</a></li>"
            "<li><a href=\"./q%3F.txt\">q?.txt</a></li>");
}

TEST(Listing, AnUnreadableFolderGivesTheEmptyPage) {
  const std::string page = directory_listing("/nonexistent/folder/here");
  EXPECT_TRUE(page.ends_with("<ul></ul>"));
}

}  // namespace
}  // namespace mv::preview
