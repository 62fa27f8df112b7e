/*
 * Checks how a preview picks the HTML page to open and how it notices that a folder has changed.
 * walk_html_pages searches a tree by itself, while find_pages starts from a list of changed files
 * and looks near them first. folder_signature condenses the state of the files into a short
 * string, which the tests compare before and after a change. SipHash13 is checked on its own
 * against known values.
 */
#include "preview/pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"

namespace mv::preview {
namespace {

namespace fs = std::filesystem;

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = files::TempDir::create("mv-pages-");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    root_ = tmp_->path();
  }
  void touch(const std::string& rel, const std::string& bytes = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  std::optional<files::TempDir> tmp_;
  fs::path root_;
};

TEST_F(PagesTest, WalkFindsTheShallowestIndexFirst) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> found;
  };
  // Folders are searched up to four levels down: a/b/c/d is reached and a/b/c/d/e is not. An index
  // page wins even over a shallower page of another name, and names are matched without regard to
  // case.
  const std::vector<Case> cases = {
      {{"index.html", "a/index.html"}, "index.html"},
      {{"docs/readme.html", "site/index.html"}, "site/index.html"},
      {{"a/b/c/d/e/page.html"}, std::nullopt},
      {{"a/b/c/d/page.html"}, "a/b/c/d/page.html"},
      {{"x/Index.HTML", "a/other.htm"}, "x/Index.HTML"},
      {{"node_modules/index.html", "vendor/index.html", ".cache/index.html", "site-packages/index.html"},
       std::nullopt},
      {{"b/page.HTM", "a/z/index.html"}, "a/z/index.html"},
  };
  for (const auto& c : cases) {
    // Makes a new temporary folder for each case, so pages of the case before cannot be found.
    SetUp();
    for (const auto& f : c.files) touch(f);
    EXPECT_EQ(walk_html_pages(root_), c.found) << c.files.front();
  }
}

TEST_F(PagesTest, LinksAreNotPages) {
  touch("real/page.html");
  fs::create_symlink(root_ / "real" / "page.html", root_ / "index.html");
  EXPECT_EQ(walk_html_pages(root_), "real/page.html");
  // "aaa" sorts before "real", so a walk that followed folder links would answer aaa/page.html.
  fs::create_symlink(root_ / "real", root_ / "aaa");
  EXPECT_EQ(walk_html_pages(root_), "real/page.html");
}

TEST_F(PagesTest, FindPagesLooksNearTheNewestChangeFirst) {
  touch("src/pages/about/form.js");
  touch("src/index.html");
  touch("src/pages/index.html");
  touch("zeta.html");
  touch("alpha.html");
  // The search climbs from the changed file's folder: about has no page, so src/pages is next and
  // wins before src/index.html is reached.
  EXPECT_EQ(find_pages(root_, {"src/pages/about/form.js"}), "src/pages/index.html");
  EXPECT_EQ(find_pages(root_, {"nowhere/x.js"}), "alpha.html");
  touch("index.html");
  EXPECT_EQ(find_pages(root_, {}), "index.html");
  // Only the newest 50 changes count.
  touch("far/index.html");
  // The list runs from oldest to newest. With 51 entries far/x.js falls outside the last 50; once
  // one of the others is erased it counts again.
  std::vector<std::string> changed{"far/x.js"};
  for (int i = 0; i < 50; ++i) changed.push_back("n" + std::to_string(i) + "/x.js");
  EXPECT_EQ(find_pages(root_, changed), "index.html");
  changed.erase(changed.begin() + 1);
  EXPECT_EQ(find_pages(root_, changed), "far/index.html");
}

// A project whose only page lies further down: found without changes and with changes far from
// it, as walk_html_pages (which offers the agent's preview tool) finds it.
TEST_F(PagesTest, APageOnlyInASubfolderIsFoundAsTheWalkFindsIt) {
  touch("README.md");
  touch("web/index.html");
  EXPECT_EQ(walk_html_pages(root_), "web/index.html");
  EXPECT_EQ(find_pages(root_, {}), "web/index.html");
  EXPECT_EQ(find_pages(root_, {"README.md", "src/x.js"}), "web/index.html");
  EXPECT_EQ(find_pages_blocking(root_, std::vector<std::string>{}).entry, "web/index.html");
}

TEST_F(PagesTest, ChangedFoldersOutsideOrThroughLinksAreIgnored) {
  auto other = files::TempDir::create("mv-pages-out-");
  ASSERT_TRUE(other);
  std::ofstream(other->path() / "index.html") << "x";
  fs::create_symlink(other->path(), root_ / "out");
  touch("b.html");
  EXPECT_EQ(find_pages(root_, {"out/a.js", "../x/a.js"}), "b.html");
}

TEST_F(PagesTest, TheSignatureFollowsFilesButNotDependencies) {
  touch("a.txt");
  touch("node_modules/x.js");
  touch(".git/HEAD");
  const std::string s0 = folder_signature(root_);
  EXPECT_TRUE(s0.ends_with("-1")) << s0;
  // The string is 16 characters, a dash and the file count; a.txt is the one file counted.
  EXPECT_EQ(s0.size(), 18u);
  EXPECT_EQ(folder_signature(root_), s0);
  touch("node_modules/x.js", "changed");
  touch(".git/HEAD", "changed");
  EXPECT_EQ(folder_signature(root_), s0);
  touch("a.txt", "longer");
  const std::string s1 = folder_signature(root_);
  EXPECT_NE(s1, s0);
  // The same size, another time.
  timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
  // UTIME_OMIT leaves the access time alone, so the modification time is the one thing that is
  // set.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0), 0);
  EXPECT_NE(folder_signature(root_), s1);
  touch("b/c.txt");
  EXPECT_TRUE(folder_signature(root_).ends_with("-2"));
}

TEST_F(PagesTest, TheSignatureCountsAtMost5001Files) {
  // The count stops one past 5000, so "-5001" stands for every larger folder too.
  for (int i = 0; i < 5003; ++i) std::ofstream(root_ / ("f" + std::to_string(i)));
  EXPECT_TRUE(folder_signature(root_).ends_with("-5001"));
}

TEST(SipHash13, MatchesTheReference) {
  // Values of CPython's bytes hash (SipHash-1-3) with PYTHONHASHSEED=0, whose keys are zero.
  const std::vector<std::pair<std::string, std::uint64_t>> rows = {
      {std::string(1, '\0'), 0x68a914128e01e473ULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {"hello world, this is sip", 0x04c64b2bfef3a884ULL},
  };
  // The inputs are 1, 9 and 24 bytes long: less than one 8-byte block, one block and a byte, and
  // exactly three blocks. Feeding single bytes checks that a partial block is carried from one
  // write to the next.
  for (const auto& [input, want] : rows) {
    SipHash13 whole;
    whole.write(input.data(), input.size());
    EXPECT_EQ(whole.finish(), want) << input;
    SipHash13 pieces;  // fed byte by byte: the same
    for (char c : input) pieces.write(&c, 1);
    EXPECT_EQ(pieces.finish(), want) << input;
  }
}

}  // namespace
}  // namespace mv::preview
