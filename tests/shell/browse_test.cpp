// The in-page picker's listing of the home folder, on real folders and links.
#include <gtest/gtest.h>

#include "shell/browse.hpp"
#include "support/temp_home.hpp"

namespace mv::shell {
namespace {

namespace fs = std::filesystem;

// Builds a small home folder with one link that stays inside it, two that lead out and one whose
// target does not exist, so the listing rules can be checked against the real file system.
class BrowseTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    mv::testing::write_file(home() / "code" / "app" / "main.cpp", "int main() {}\n");
    mv::testing::write_file(home() / "Notes.txt", "n");
    mv::testing::write_file(home() / "b.txt", "b");
    fs::create_directories(home() / ".cache");
    fs::create_directories(home() / "Desk");
    // Lies beside the home folder, not in it; the two links that lead out point here.
    mv::testing::write_file(scratch() / "outside" / "secret.txt", "s");
    fs::create_directory_symlink(scratch() / "outside", home() / "escape");     // leads out
    fs::create_directory_symlink(home() / "code", home() / "code-link");        // stays in
    fs::create_symlink(scratch() / "outside" / "secret.txt", home() / "s.txt");  // leads out
    fs::create_symlink(home() / "gone", home() / "dangling");
    // Listings give resolved paths, so the expected ones must start from the resolved home folder
    // too, in case the temporary folder is itself reached through a link.
    root = fs::canonical(home()).string();
  }

  // Marks folders with a trailing slash, so one comparison covers names, kinds and order.
  static std::vector<std::string> names(const BrowseListing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name + (e.directory ? "/" : ""));
    return out;
  }

  std::string root;
};

TEST_F(BrowseTest, ListsTheHomeFolderWithoutLinksThatLeadOut) {
  auto all = browse(home(), std::nullopt, false);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->path, root);
  EXPECT_EQ(all->home, root);
  // The home folder is the top of what can be browsed, so it offers no way up.
  EXPECT_FALSE(all->parent.has_value());
  // (.config and .local are the test home's own XDG folders.)
  EXPECT_EQ(names(*all), (std::vector<std::string>{".cache/", ".config/", ".local/", "code/", "code-link/", "Desk/",
                                                   "b.txt", "Notes.txt"}));
  // A link inside the home folder is offered as its target.
  EXPECT_EQ(all->entries[4].name, "code-link");
  // Index 4 follows from the order above: folders first, then files, each sorted without regard to
  // case.
  EXPECT_EQ(all->entries[4].path, root + "/code");

  // An empty path means the home folder, just like no path, and the last argument leaves out the
  // files.
  auto dirs = browse(home(), std::string(""), true);
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(names(*dirs), (std::vector<std::string>{".cache/", ".config/", ".local/", "code/", "code-link/", "Desk/"}));
  EXPECT_EQ(json::write(browse(home(), root + "/code/app", false)->to_json()),
            R"({"path":")" + root + R"(/code/app","parent":")" + root + R"(/code","home":")" + root +
                R"(","entries":[{"name":"main.cpp","path":")" + root +
                R"(/code/app/main.cpp","directory":false}],"truncated":false})");
}

TEST_F(BrowseTest, PathsAreResolvedInsideTheHomeFolder) {
  struct Case {
    std::string asked;
    std::string listed;  // empty: refused
  } cases[] = {
      {"~", root},
      {"~/code", root + "/code"},
      {"code/app", root + "/code/app"},
      {"code-link", root + "/code"},
      {root + "/code/../Desk", root + "/Desk"},
      {root + "/code/app/main.cpp", root + "/code/app"},  // a file lists its folder
      {root + "/escape", ""},
      {root + "/escape/../..", ""},
      {"..", ""},
      {"/etc", ""},
      {"/", ""},
      {root + "-other", ""},  // a neighbour sharing the name's start
      {root + "/missing", ""},
      {std::string("co\0de", 5), ""},
  };
  // Folders only is asked for throughout, and a file's path still lists the folder it lies in. The
  // text with a zero byte is built with its length, or it would end after "co".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto l = browse(home(), c.asked, true);
    if (c.listed.empty()) {
      // The message is built only when the assertion fails, which is when l holds a listing and
      // has a path.
      ASSERT_FALSE(l.ok()) << l->path;
      EXPECT_FALSE(l.error().empty());
    } else {
      ASSERT_TRUE(l.ok()) << l.error();
      EXPECT_EQ(l->path, c.listed);
    }
  }
  // A path outside and a missing one inside get different sentences, so the reason stays visible
  // to the user.
  EXPECT_EQ(browse(home(), "/etc", true).error(), "Only folders inside your home folder " + root + " can be browsed.");
  EXPECT_EQ(browse(home(), root + "/missing", true).error(), "The folder " + root + "/missing does not exist.");
}

}  // namespace
}  // namespace mv::shell
