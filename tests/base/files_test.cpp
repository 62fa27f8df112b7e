#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/odd_files.hpp"
#include "support/temp_home.hpp"

namespace mv::files {
namespace {

using mv::testing::read_file;
using mv::testing::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class FilesTest : public mv::testing::TempHomeTest {};

TEST_F(FilesTest, TempDirIsPrivateAndGoesAwayWithItsContents) {
  fs::path kept;
  {
    auto d = TempDir::create("mv-x-");
    ASSERT_TRUE(d.ok()) << d.error();
    kept = d->path();
    EXPECT_EQ(kept.parent_path(), root() / "tmp");  // TMPDIR of the test
    EXPECT_EQ(kept.filename().string().rfind("mv-x-", 0), 0u);
    EXPECT_EQ(mode_of(kept), 0700u);
    write_file(kept / "a" / "b.txt", "x");
  }
  EXPECT_FALSE(fs::exists(kept));

  auto d = TempDir::create("mv-y-", scratch());
  ASSERT_TRUE(d.ok());
  const fs::path released = d->release();
  EXPECT_TRUE(fs::is_directory(released));

  auto missing = TempDir::create("mv-z-", scratch() / "no" / "such");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST_F(FilesTest, TempFileIsNewPrivateAndRemovedUnlessReleased) {
  fs::path gone;
  {
    auto f = TempFile::create(scratch(), "part-");
    ASSERT_TRUE(f.ok()) << f.error();
    gone = f->path();
    EXPECT_EQ(mode_of(gone), 0600u);
    ASSERT_TRUE(f->write("hello").ok());
    ASSERT_TRUE(f->close().ok());
    EXPECT_EQ(read_file(gone), "hello");
  }
  EXPECT_FALSE(fs::exists(gone));

  auto f = TempFile::create(scratch(), "keep-");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write("kept").ok());
  const fs::path p = f->release();
  EXPECT_EQ(read_file(p), "kept");
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  const fs::path target = scratch() / "settings.json";
  ASSERT_TRUE(write_atomic(target, "first").ok());
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, "second, longer").ok());
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0644u);  // an existing file keeps its bits
  EXPECT_EQ(entries(scratch()), 1u);

  auto bad = write_atomic(scratch() / "missing" / "x.json", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find(scratch().string() + "/missing"), std::string::npos) << bad.error();
}

TEST_F(FilesTest, AtomicWriteReplacesALinkNotWhatItPointsTo) {
  const fs::path outside = root() / "outside.txt";
  write_file(outside, "precious");
  const fs::path link = scratch() / "link.json";
  fs::create_symlink(outside, link);
  ASSERT_TRUE(write_atomic(link, "new").ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(read_file(outside), "precious");
}

TEST_F(FilesTest, ReadFileGivesContentsOrASentence) {
  write_file(scratch() / "a.bin", std::string("a\0b", 3));
  auto r = files::read_file(scratch() / "a.bin", 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string("a\0b", 3));
  auto missing = files::read_file(scratch() / "none", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ErrorCode::not_found);
  EXPECT_EQ(missing.error(), "Cannot read " + (scratch() / "none").string() +
                                 ": No such file or directory (os error 2).");
  auto longer = files::read_file(scratch() / "a.bin", 2);
  EXPECT_EQ(longer.error(), (scratch() / "a.bin").string() + " is larger than 2 bytes.");
  auto folder = files::read_file(scratch(), 100);
  EXPECT_EQ(folder.error(), scratch().string() + " is not a regular file.");
  EXPECT_EQ(files::read_whole(scratch(), 100).error(), "Is a directory (os error 21)");
}

// Anything but a regular file is refused at once, without a read, by every face of the reader;
// a file past the limit is refused with the limit in the sentence.
TEST_F(FilesTest, TheBoundedReaderRefusesWhatIsNotAFileAtOnce) {
  constexpr std::size_t kLimit = 1u << 20;
  const fs::path p = scratch() / "package.json";
  for (auto kind : mv::testing::kOddFiles) {
    SCOPED_TRACE(mv::testing::odd_file_name(kind));
    mv::testing::make_odd_file(p, kind, kLimit);
    const bool big = kind == mv::testing::OddFile::oversized;
    const auto t0 = std::chrono::steady_clock::now();
    auto whole = files::read_file(p, kLimit);
    auto reason = files::read_whole(p, kLimit);
    auto prefix = files::read_regular_prefix(p, 10);
    auto fd = files::open_regular(p);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.code(), ErrorCode::invalid);
    EXPECT_EQ(whole.error(), p.string() + (big ? " is larger than 1 MiB." : " is not a regular file."));
    EXPECT_EQ(reason.error(), big ? "it is larger than 1 MiB" : "it is not a regular file");
    EXPECT_EQ(prefix.ok(), big);
    EXPECT_EQ(fd.ok(), big);
    if (prefix.ok()) {
      EXPECT_TRUE(prefix->longer && prefix->bytes == std::string(10, '\0'));
    }
    if (fd.ok()) ::close(*fd);
  }
  // Exactly the limit is read; one byte more is not.
  write_file(p, std::string(kLimit, 'x'));
  EXPECT_EQ(files::read_file(p, kLimit).value().size(), kLimit);
  write_file(p, std::string(kLimit + 1, 'x'));
  EXPECT_FALSE(files::read_file(p, kLimit).ok());
}

// Under an open umask every folder made is 0700; one that exists keeps its mode, and a file in
// the way is refused with the system's reason.
TEST_F(FilesTest, PrivateDirsAreMadeWithTheirModeNotTheUmasks) {
  const fs::path kept = scratch() / "kept";
  fs::create_directories(kept);
  ::chmod(kept.c_str(), 0755);
  const mode_t old_mask = ::umask(0);
  const Status made = make_private_dirs(kept / "data" / "morrowvane/");
  const Status again = make_private_dirs(kept / "data" / "morrowvane");
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(mode_of(kept), 0755u);
  EXPECT_EQ(mode_of(kept / "data"), 0700u);
  EXPECT_EQ(mode_of(kept / "data" / "morrowvane"), 0700u);
  write_file(scratch() / "file", "x");
  const Status blocked = make_private_dirs(scratch() / "file" / "below");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

TEST(FilesLimitText, WholeUnitsOrBytes) {
  EXPECT_EQ(files::limit_text(1u << 20), "1 MiB");
  EXPECT_EQ(files::limit_text(64u << 20), "64 MiB");
  EXPECT_EQ(files::limit_text(512u << 10), "512 KiB");
  EXPECT_EQ(files::limit_text(1000), "1000 bytes");
  EXPECT_EQ(files::limit_text(1), "1 byte");
}

TEST_F(FilesTest, RemoveTreeNeverFollowsALink) {
  const fs::path outside = root() / "outside";
  write_file(outside / "keep.txt", "keep");
  write_file(outside / "deep" / "keep2.txt", "keep");

  const fs::path tree = scratch() / "tree";
  write_file(tree / "a.txt", "a");
  write_file(tree / "sub" / "b.txt", "b");
  fs::create_directory_symlink(outside, tree / "sub" / "dirlink");
  fs::create_symlink(outside / "keep.txt", tree / "filelink");
  fs::create_symlink(tree / "nowhere", tree / "dangling");

  ASSERT_TRUE(remove_tree(tree).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(outside / "deep" / "keep2.txt"), "keep");

  // The root itself a link: only the link goes.
  const fs::path rootlink = scratch() / "rootlink";
  fs::create_directory_symlink(outside, rootlink);
  ASSERT_TRUE(remove_tree(rootlink).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(rootlink)));
  EXPECT_EQ(entries(outside), 2u);

  // A single file, and a path that is not there.
  write_file(scratch() / "single", "x");
  EXPECT_TRUE(remove_tree(scratch() / "single").ok());
  EXPECT_FALSE(fs::exists(scratch() / "single"));
  EXPECT_TRUE(remove_tree(scratch() / "never-was").ok());
}

TEST(FilesWithin, ComparesWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b", "/a/b/c", true}, {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},    {"/a/b/", "/a/b/c", true}, {"/", "/x", true},
      {"/a/b", "/a/b/../c", false}, {"/a/b", "/x/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(c.root, c.path), c.inside) << c.root << " " << c.path;
}

TEST_F(FilesTest, ResolveWithinFollowsNoLinkOutOfTheRoot) {
  const fs::path r = scratch() / "root";
  write_file(r / "src" / "main.cpp", "int main(){}");
  write_file(root() / "secret.txt", "secret");
  write_file(scratch() / "rootx" / "f", "x");
  fs::create_directory_symlink(r / "src", r / "src_link");
  fs::create_directory_symlink("../src", r / "src" / "up");  // relative, stays inside
  fs::create_symlink(root() / "secret.txt", r / "leak");
  fs::create_directory_symlink(root(), r / "leakdir");
  fs::create_symlink(root() / "new-outside.txt", r / "dangling");
  fs::create_directory_symlink("../rootx", r / "sibling");  // /root vs /rootx

  struct Case {
    fs::path path;
    fs::path expect;  // empty: refused
  } cases[] = {
      {"src/main.cpp", r / "src" / "main.cpp"},
      {r / "src" / "main.cpp", r / "src" / "main.cpp"},
      {"src_link/main.cpp", r / "src" / "main.cpp"},
      {"src/up/main.cpp", r / "src" / "main.cpp"},
      {"src/./new/../new.txt", r / "src" / "new.txt"},
      {"not/yet/there.txt", r / "not" / "yet" / "there.txt"},
      {".", r},
      {"leak", {}},
      {"leakdir/secret.txt", {}},
      {"dangling", {}},
      {"sibling/f", {}},
      {"../secret.txt", {}},
      {"src/../../secret.txt", {}},
      {"missing/../../secret.txt", {}},
      {root() / "secret.txt", {}},
  };
  for (const auto& c : cases) {
    auto got = resolve_within(r, c.path);
    if (c.expect.empty()) {
      ASSERT_FALSE(got.ok()) << c.path << " -> " << *got;
      EXPECT_EQ(got.error(), "The path " + c.path.string() + " is outside " + r.string() + ".");
    } else {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
      EXPECT_EQ(*got, c.expect) << c.path;
    }
  }

  // A root given through a link is taken as its canonical folder.
  fs::create_directory_symlink(r, scratch() / "root_alias");
  auto via_alias = resolve_within(scratch() / "root_alias", "src/main.cpp");
  ASSERT_TRUE(via_alias.ok());
  EXPECT_EQ(*via_alias, r / "src" / "main.cpp");

  auto no_root = resolve_within(scratch() / "absent", "x");
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error(), "The folder " + (scratch() / "absent").string() +
                                 " cannot be opened: No such file or directory (os error 2).");
}

TEST_F(FilesTest, WellKnownFoldersFollowHomeAndXdg) {
  EXPECT_EQ(paths::home_dir(), home());
  EXPECT_EQ(paths::dot_dir(), home() / ".morrowvane");
  EXPECT_EQ(paths::data_dir(), data_dir());

  setenv("XDG_DATA_HOME", (root() / "xdg").c_str(), 1);
  EXPECT_EQ(paths::data_dir(), root() / "xdg" / "morrowvane");
  for (const char* ignored : {"", "relative/share"}) {
    setenv("XDG_DATA_HOME", ignored, 1);
    EXPECT_EQ(paths::data_dir(), home() / ".local" / "share" / "morrowvane") << ignored;
  }
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(paths::data_dir(), home() / ".local" / "share" / "morrowvane");
}

}  // namespace
}  // namespace mv::files
