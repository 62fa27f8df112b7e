// Opening a library when a feature first needs it, and the sentences when that cannot be done.
#include "base/loadable.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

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

}  // namespace
}  // namespace mv
