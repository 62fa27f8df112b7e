/*
 * Runs canonical_project_path on real folders, files and links in a scratch home: first spellings
 * that must all resolve to one folder, then inputs that must fail with an exact message and code.
 */
#include "app/helpers.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace mv::app {
namespace {

namespace fs = std::filesystem;
using mv::testing::write_file;

class HelpersTest : public mv::testing::TempHomeTest {};

TEST_F(HelpersTest, CanonicalProjectPathTrimsAndResolves) {
  const auto folder = scratch() / "proj";
  fs::create_directories(folder / "sub");
  fs::create_directory_symlink(folder, scratch() / "link");
  write_file(folder / "file.txt", "x");

  // The third spelling reaches the folder through the link, with U+3000 before it and U+00A0 after
  // it as UTF-8 bytes, so trimming must cover more than ASCII blanks. The last one needs sub to
  // exist, or its ".." could not be resolved.
  for (const std::string& given : {folder.string(), " \t" + folder.string() + "\n", "\xE3\x80\x80" + (scratch() / "link").string() + "\xC2\xA0",
                                   (folder / "sub" / "..").string()}) {
    auto p = canonical_project_path(given);
    ASSERT_TRUE(p.ok()) << given << ": " << p.error();
    EXPECT_EQ(*p, folder.string());
  }

  struct Case {
    std::string given;
    // Messages quote the input untrimmed, hence the doubled spaces around a padded path. Blank
    // input fails as a missing path does.
    std::string error;
    ErrorCode code = ErrorCode::not_found;
  } cases[] = {
      {" " + (folder / "file.txt").string() + " ", "Project path  " + (folder / "file.txt").string() + "  is not a directory.",
       ErrorCode::invalid},
      {"", "Project folder  is not usable: No such file or directory (os error 2)"},
      {" \xE3\x80\x80 ", "Project folder  \xE3\x80\x80  is not usable: No such file or directory (os error 2)"},
      {(folder / "missing").string(),
       "Project folder " + (folder / "missing").string() + " is not usable: No such file or directory (os error 2)"},
      {(folder / "file.txt" / "x").string(),
       "Project folder " + (folder / "file.txt" / "x").string() + " is not usable: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto p = canonical_project_path(c.given);
    ASSERT_FALSE(p.ok()) << c.given;
    EXPECT_EQ(p.error(), c.error);
    EXPECT_EQ(p.code(), c.code) << c.given;
  }
}

}  // namespace
}  // namespace mv::app
