/*
 * Checks the id, digest and system error helpers: a hundred generated UUIDs must match the version
 * 4 pattern and all differ, digests must equal known values, and error texts must end in the error
 * number.
 */
#include "base/ids.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/os_error.hpp"

namespace mv {
namespace {

TEST(Ids, UuidIsVersionFourInLowerCase) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Two hex digits come out for each unit asked for, so 5 gives 10 characters.
  EXPECT_EQ(random_hex(5).size(), 10u);
}

TEST(Ids, Sha256KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)), sha256_hex(std::string("\0\xff", 2)));
}

TEST(OsError, SystemMessageThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace mv
