#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell/asset_scope.hpp"
#include "support/temp_home.hpp"

namespace mv::shell {
namespace {

namespace fs = std::filesystem;

class AssetScopeTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    images = data_dir() / "images";
    mv::testing::write_file(images / "a.png", "PNG");
    mv::testing::write_file(images / "sub" / "b.webp", "WEBP");
    mv::testing::write_file(data_dir() / "morrowvane.sqlite", "DB");
    mv::testing::write_file(data_dir() / "images-old" / "c.png", "OLD");
    mv::testing::write_file(scratch() / "secret.txt", "SECRET");
    fs::create_symlink(scratch() / "secret.txt", images / "out.txt");
    fs::create_directory_symlink(scratch(), images / "outdir");
    fs::create_symlink(images / "a.png", images / "alias.png");
  }
  fs::path images;
};

TEST_F(AssetScopeTest, OnlyFilesBelowTheImagesFolder) {
  const std::string root = images.string();
  struct Case {
    std::string path;
    std::string bytes;  // empty: refused
  } cases[] = {
      {root + "/a.png", "PNG"},
      {root + "/sub/b.webp", "WEBP"},
      {"sub/b.webp", "WEBP"},                  // relative to the images folder
      {root + "/alias.png", "PNG"},            // a link that stays inside
      {root + "/sub/../a.png", "PNG"},
      {root + "/../morrowvane.sqlite", ""},    // the database beside the folder
      {(data_dir() / "morrowvane.sqlite").string(), ""},
      {root + "-old/c.png", ""},               // a sibling whose name begins the same way
      {root + "/out.txt", ""},                 // a link to a file outside
      {root + "/outdir/secret.txt", ""},       // through a linked folder
      {"../morrowvane.sqlite", ""},
      {root, ""},                              // the folder itself is no file
      {root + "/sub", ""},                     // nor is a folder below it
      {root + "/missing.png", ""},
      {"", ""},
      {"/etc/passwd", ""},
  };
  for (const auto& c : cases) {
    auto f = read_scoped_file(images, c.path);
    if (c.bytes.empty()) {
      EXPECT_FALSE(f.ok()) << c.path;
    } else {
      ASSERT_TRUE(f.ok()) << c.path << ": " << f.error();
      EXPECT_EQ(f->bytes, c.bytes) << c.path;
    }
  }
  EXPECT_EQ(read_scoped_file(images, root + "/a.png")->mime, "image/png");
  EXPECT_EQ(read_scoped_file(images, root + "/out.txt").error(), "That file is outside the allowed folder.");
  EXPECT_EQ(read_scoped_file(images, root + "/missing.png").error(), "That file does not exist.");
  EXPECT_EQ(read_scoped_file(images, root + "/out.txt").code(), ErrorCode::outside);
  EXPECT_EQ(read_scoped_file(images, root + "/../morrowvane.sqlite").code(), ErrorCode::outside);
  EXPECT_EQ(read_scoped_file(images, root + "/missing.png").code(), ErrorCode::not_found);
  EXPECT_EQ(read_scoped_file(images, root + "/sub").code(), ErrorCode::not_found);
}

// A FIFO nobody writes to would block a plain open (and every read) for good.
TEST_F(AssetScopeTest, AFifoIsRefusedWithoutWaitingOnIt) {
  ASSERT_EQ(::mkfifo((images / "pipe.png").c_str(), 0600), 0);
  auto f = read_scoped_file(images, (images / "pipe.png").string());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.code(), ErrorCode::not_found);
  EXPECT_EQ(read_scoped_file(images, (images / "a.png").string())->bytes, "PNG");
}

TEST_F(AssetScopeTest, NoImagesFolderRefusesEverything) {
  fs::remove_all(images);
  EXPECT_FALSE(read_scoped_file(images, (images / "a.png").string()).ok());
}

}  // namespace
}  // namespace mv::shell
