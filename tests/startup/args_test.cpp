#include <gtest/gtest.h>

#include "startup/args.hpp"

namespace mv::startup {
namespace {

TEST(CommandLine, OnlyTheExactHiddenFlagCounts) {
  struct Case {
    const char* arg;
    bool hidden;
  } cases[] = {
      {"--hidden", true},   {"--HIDDEN", false},  {"--Hidden", false}, {"--hidden=1", false},
      {"--hidden ", false}, {" --hidden", false}, {"-hidden", false},  {"--hiddenx", false},
      {"hidden", false},    {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hidden_flag(c.arg), c.hidden) << "'" << c.arg << "'";
    auto args = parse_args({"/usr/bin/morrowvane", "--browser", c.arg});
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(args->hidden, c.hidden) << "'" << c.arg << "'";
  }
}

TEST(CommandLine, BrowserAndPort) {
  auto a = parse_args({"morrowvane", "--browser", "--port", "0"});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->browser);
  EXPECT_FALSE(a->hidden);
  ASSERT_TRUE(a->port.has_value());
  EXPECT_EQ(*a->port, 0);

  auto b = parse_args({"morrowvane", "--port=47000", "--unknown"});
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->browser);
  EXPECT_EQ(*b->port, 47000);

  EXPECT_FALSE(parse_args({"morrowvane"})->port.has_value());
  for (auto bad : {"65536", "-1", "x", "", "12ab"}) {
    auto r = parse_args({"morrowvane", "--port", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("--port"), std::string::npos);
  }
  EXPECT_FALSE(parse_args({"morrowvane", "--port"}).ok());
}

}  // namespace
}  // namespace mv::startup
