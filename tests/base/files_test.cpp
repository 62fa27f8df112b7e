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

// Replacing a user's file keeps what the file is: its mode, a link at its name (the file it
// names is replaced), and its hard links (both names keep one file, changed in place).
TEST_F(FilesTest, ReplacingAFileKeepsItsModeItsLinksAndItsHardLinks) {
  const fs::path plain = scratch() / "plain.txt";
  write_file(plain, "old plain");
  ::chmod(plain.c_str(), 0751);
  const fs::path target = scratch() / "target.txt", link = scratch() / "link.txt";
  write_file(target, "old target");
  fs::create_symlink("target.txt", link);
  const fs::path first = scratch() / "first.txt", second = scratch() / "second.txt";
  write_file(first, "old linked, and longer than the new bytes");
  fs::create_hard_link(first, second);
  struct stat before {};
  ASSERT_EQ(::stat(first.c_str(), &before), 0);
  const std::size_t had = entries(scratch());

  ASSERT_TRUE(write_over(plain, "new plain").ok());
  EXPECT_EQ(read_file(plain), "new plain");
  EXPECT_EQ(mode_of(plain), 0751u);
  ASSERT_TRUE(write_over(link, "new target").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "new target");
  ASSERT_TRUE(write_over(first, "new linked").ok());
  EXPECT_EQ(read_file(second), "new linked");
  struct stat after {};
  ASSERT_EQ(::stat(first.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(entries(scratch()), had);  // nothing left beside them

  // A missing file is made with the mode the umask leaves.
  const mode_t old_mask = ::umask(027);
  const Status made = write_over(scratch() / "new.txt", "");
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode_of(scratch() / "new.txt"), 0640u);
}

// What is no regular file, and a path the system would read otherwise than it is written, is
// refused before anything is opened for writing.
TEST_F(FilesTest, ReplacingRefusesWhatIsNoFileAndPathsThatSayLessThanTheyShow) {
  const fs::path odd = scratch() / "odd";
  for (auto kind : mv::testing::kOddFiles) {
    if (kind == mv::testing::OddFile::oversized) continue;  // a regular file: written
    SCOPED_TRACE(mv::testing::odd_file_name(kind));
    mv::testing::make_odd_file(odd, kind, 16);
    auto w = write_over(odd, "x");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.code(), ErrorCode::invalid);
    EXPECT_EQ(w.error(), "it is not a regular file");
  }
  write_file(scratch() / "a.txt", "kept");
  const struct {
    fs::path path;
    ErrorCode code;
    std::string error;
  } cases[] = {
      {scratch(), ErrorCode::invalid, "Is a directory (os error 21)"},
      {fs::path(), ErrorCode::invalid, "the path is empty"},
      {scratch() / std::string("a.txt\0.x", 9), ErrorCode::invalid, "the path holds a NUL character"},
      {scratch() / "none" / "a.txt", ErrorCode::not_found, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto w = write_over(c.path, "x");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.code(), c.code);
    EXPECT_EQ(w.error(), c.error);
  }
  EXPECT_EQ(read_file(scratch() / "a.txt"), "kept");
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
  const Status made = make_dirs(kept / "data" / "morrowvane/");
  const Status again = make_dirs(kept / "data" / "morrowvane");
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(mode_of(kept), 0755u);
  EXPECT_EQ(mode_of(kept / "data"), 0700u);
  EXPECT_EQ(mode_of(kept / "data" / "morrowvane"), 0700u);
  write_file(scratch() / "file", "x");
  const Status blocked = make_dirs(scratch() / "file" / "below");
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("is not a folder"), std::string::npos) << blocked.error();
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

  // A NUL would end the path early for the system ("src/main.cpp" here), so it is refused.
  const std::string nul("src/main.cpp\0.x", 16);
  auto with_nul = resolve_within(r, nul);
  ASSERT_FALSE(with_nul.ok());
  EXPECT_EQ(with_nul.code(), ErrorCode::invalid);
  EXPECT_EQ(with_nul.error(), "The path holds a NUL character.");
}

// Under umask 000 the folders made are still the user's alone; what was there keeps its mode.
TEST_F(FilesTest, MakeDirsGivesTheModeWhateverTheUmask) {
  const fs::path kept = scratch() / "kept";
  fs::create_directories(kept);
  ::chmod(kept.c_str(), 0755);
  const mode_t old = ::umask(0);
  const Status made = make_dirs(kept / "a" / "b");
  const Status file_in_the_way = [&] {
    write_file(scratch() / "plain", "x");
    return make_dirs(scratch() / "plain" / "c");
  }();
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode_of(kept), 0755u);
  EXPECT_EQ(mode_of(kept / "a"), 0700u);
  EXPECT_EQ(mode_of(kept / "a" / "b"), 0700u);
  EXPECT_TRUE(make_dirs(kept / "a" / "b").ok());  // already there
  ASSERT_FALSE(file_in_the_way.ok());
  EXPECT_EQ(file_in_the_way.error(), (scratch() / "plain").string() + " is not a folder");
}

// A file that decides what runs is refused when another user owns it or its folder, or either
// can be written by group or others; root's own and the user's own are used. The other owner
// is a uid of no one's, given with chown (the tests run as root).
TEST_F(FilesTest, CheckTrustedRefusesWhatAnotherUserCanChange) {
  ASSERT_EQ(::geteuid(), 0u) << "giving a file to another user needs root";
  struct Row {
    const char* name;
    mode_t file_mode;
    uid_t file_owner;
    mode_t dir_mode;
    uid_t dir_owner;
    const char* refusal;  // the end of the sentence; nullptr when the file is used
  };
  const uid_t me = ::geteuid(), other = 54321;
  const Row rows[] = {
      {"own", 0600, me, 0700, me, nullptr},
      {"readable", 0644, me, 0755, me, nullptr},
      {"group-writable", 0620, me, 0700, me, "it can be changed by other users (mode 0620)"},
      {"world-writable", 0666, me, 0700, me, "it can be changed by other users (mode 0666)"},
      {"another-owner", 0600, other, 0700, me, "it is owned by another user (uid 54321)"},
      {"open-folder", 0600, me, 0777, me, "its folder {dir} can be changed by other users (mode 0777)"},
      {"foreign-folder", 0600, me, 0700, other, "its folder {dir} is owned by another user (uid 54321)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path dir = scratch() / r.name;
    fs::create_directories(dir);
    const fs::path file = dir / "mcp.json";
    write_file(file, "{}");
    ASSERT_EQ(::chmod(file.c_str(), r.file_mode), 0);
    ASSERT_EQ(::chown(file.c_str(), r.file_owner, r.file_owner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), r.dir_mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), r.dir_owner, r.dir_owner), 0);
    const Status st = check_trusted(file, "The MCP config");
    if (!r.refusal) {
      EXPECT_TRUE(st.ok()) << st.error();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), ErrorCode::refused);
    std::string said = r.refusal;
    if (auto at = said.find("{dir}"); at != std::string::npos) said.replace(at, 5, dir.string());
    EXPECT_TRUE(st.error().starts_with("The MCP config " + file.string() + " is not used: " + said)) << st.error();
  }
  // A link is judged by where it leads: the folder the file really lies in counts too.
  const fs::path link = scratch() / "own" / "linked.json";
  fs::create_symlink(scratch() / "open-folder" / "mcp.json", link);
  EXPECT_FALSE(check_trusted(link, "The MCP config").ok());
  // A missing file is the reader's to report.
  EXPECT_TRUE(check_trusted(scratch() / "own" / "missing.json", "The MCP config").ok());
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
