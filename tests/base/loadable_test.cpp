// Opening a library when a feature first needs it, and the sentences when that cannot be done.
#include "base/loadable.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <vector>

#include "support/proc_scan.hpp"

// A function no library has, declared only so a table can name it.
extern "C" int mv_no_such_function(int);

namespace mv {
namespace {

#define MV_TEST_ZLIB_FUNCTIONS(X) X(zlibVersion) X(crc32)
struct ZlibApi {
  MV_LOADABLE_MEMBERS(MV_TEST_ZLIB_FUNCTIONS)
};

#define MV_TEST_ZLIB_AND_MORE(X) X(zlibVersion) X(mv_no_such_function)
struct ZlibAndMoreApi {
  MV_LOADABLE_MEMBERS(MV_TEST_ZLIB_AND_MORE)
};

TEST(Loadable, ATableOfFunctionsIsFilledFromTheOpenedLibraryAndCalledThroughIt) {
  // Held in a static, as every table is: it lives as long as the process.
  static const auto api = loadable::load_api<ZlibApi>(
      "libz.so.1", "Compression", [](loadable::Binder& bind, ZlibApi& a) { MV_LOADABLE_BIND(MV_TEST_ZLIB_FUNCTIONS) });
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(std::string((*api)->zlibVersion()).substr(0, 2), "1.");
  const unsigned char text[] = "hello";
  EXPECT_EQ((*api)->crc32(0, text, 5), 0x3610a686u);
}

TEST(Loadable, WhatCannotBeOpenedOrIsMissingIsSaidInOneSentenceThatNamesTheFeature) {
  auto none = loadable::Library::open("libmv-no-such-library.so.9", "Reading PDF files");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.code(), ErrorCode::unavailable);
  EXPECT_EQ(none.error().rfind("Reading PDF files needs the library libmv-no-such-library.so.9, which could not be opened (", 0), 0u)
      << none.error();
  EXPECT_EQ(none.error().back(), '.');

  auto lacking = loadable::load_api<ZlibAndMoreApi>(
      "libz.so.1", "Compression", [](loadable::Binder& bind, ZlibAndMoreApi& a) { MV_LOADABLE_BIND(MV_TEST_ZLIB_AND_MORE) });
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error(),
            "Compression needs mv_no_such_function from the library libz.so.1, which does not have it (the installed "
            "version is too old).");

  auto library = loadable::Library::open("libz.so.1", "Compression");
  ASSERT_TRUE(library) << library.error();
  EXPECT_NE(library->find("deflate"), nullptr);
  EXPECT_EQ(library->find("mv_no_such_function"), nullptr);
}

#define MV_TEST_LZMA_FUNCTIONS(X) X(lzma_version_string)
struct LzmaApi {
  MV_LOADABLE_MEMBERS(MV_TEST_LZMA_FUNCTIONS)
};

int lzma_loads = 0;

Result<const LzmaApi*> load_lzma() {
  ++lzma_loads;
  return loadable::load_api<LzmaApi>("liblzma.so.5", "Compression",
                                     [](loadable::Binder& bind, LzmaApi& a) { MV_LOADABLE_BIND(MV_TEST_LZMA_FUNCTIONS) });
}

// A process with no descriptor left cannot open a library: the sentence says so rather than
// calling the library missing, nothing of it is kept, and the first use once descriptors are back
// opens it. (The test's own process: ctest runs each test alone.)
TEST(Loadable, OutOfDescriptorsALibraryIsOpenedAtTheFirstUseAfterTheyComeBack) {
  ASSERT_EQ(mv::testing::proc_file(::getpid(), "maps").find("liblzma"), std::string::npos)
      << "the test needs a library this process has not mapped yet";
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit low = mine;
  low.rlim_cur = std::min<rlim_t>(mine.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);

  static loadable::Kept<LzmaApi> api(load_lzma);
  auto short_of = api.get();
  auto again = api.get();
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &mine);

  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.code(), ErrorCode::unavailable);
  EXPECT_EQ(short_of.error(),
            "Too many open files (os error 24): Compression could not open the library liblzma.so.5 just now; it is "
            "tried again at the next use.");
  EXPECT_EQ(short_of.failure().detail().os_error, EMFILE);
  EXPECT_FALSE(again) << "still short, tried again";
  EXPECT_EQ(lzma_loads, 2);

  auto opened = api.get();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::string((*opened)->lzma_version_string()).substr(0, 2), "5.");
  auto kept = api.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *opened);
  EXPECT_EQ(lzma_loads, 3) << "a success is kept";
}

TEST(Loadable, AShortageIsToldFromTheLoadersMessage) {
  struct Case {
    const char* message;
    int code;
  } cases[] = {
      {"libcurl.so.4: cannot open shared object file: Too many open files", EMFILE},
      {"libx.so: cannot open shared object file: Too many open files in system", ENFILE},
      {"libx.so: failed to map segment from shared object: Cannot allocate memory", ENOMEM},
      {"libx.so: cannot create shared object descriptor: Resource temporarily unavailable", EAGAIN},
      {"libx.so: cannot open shared object file: No such file or directory", 0},
      {"libx.so: invalid ELF header", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(loadable::passing_shortage(c.message), c.code) << c.message;
}

}  // namespace
}  // namespace mv
