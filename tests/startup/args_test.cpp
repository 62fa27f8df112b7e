/*
 * Runs argument lists through parse_args and checks either the options it sets or the error it
 * returns. The first element is the program name, and matching is exact in letter case and
 * spacing. The hidden flag is also tested through is_hidden_flag, which must agree with the parser
 * on each spelling. Anything unrecognised fails the whole parse, so a typo never starts the
 * program with default settings.
 */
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
    // A valid option comes first, so a refusal can only be due to the argument under test. An
    // empty argument is refused too.
    auto args = parse_args({"/usr/bin/morrowvane", "--browser", c.arg});
    // Only the real flag is an option at all; the look-alikes are refused as unknown.
    ASSERT_EQ(args.ok(), c.hidden) << "'" << c.arg << "'";
    if (c.hidden) {
      EXPECT_TRUE(args->hidden);
    }
  }
}

TEST(CommandLine, BrowserAndPort) {
  auto a = parse_args({"morrowvane", "--browser", "--port", "0"});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->browser);
  EXPECT_FALSE(a->hidden);
  // Port 0 is a real value and must stay distinct from no port given, hence the optional.
  ASSERT_TRUE(a->port.has_value());
  EXPECT_EQ(*a->port, 0);

  // The value may follow an equals sign or be the next argument.
  auto b = parse_args({"morrowvane", "--port=47000"});
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->browser);
  EXPECT_EQ(*b->port, 47000);

  EXPECT_FALSE(parse_args({"morrowvane"})->port.has_value());
  // The first value is one above the largest 16-bit port, 65535. "12ab" shows that digits followed
  // by other text are not cut down to 12.
  for (auto bad : {"65536", "-1", "x", "", "12ab"}) {
    auto r = parse_args({"morrowvane", "--port", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("--port"), std::string::npos);
  }
  EXPECT_FALSE(parse_args({"morrowvane", "--port"}).ok());
}

TEST(CommandLine, HelpVersionAndWhatItDoesNotKnow) {
  auto h = parse_args({"morrowvane", "--help"});
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->help);
  EXPECT_TRUE(parse_args({"morrowvane", "-h"})->help);
  EXPECT_TRUE(parse_args({"morrowvane", "--serve", "--version"})->version);
  // A mistyped option, a look-alike and a stray word are all refused, naming what was given.
  for (auto bad : {"--unknown", "--help=1", "--Hidden", "-x", "serve", "--port-0"}) {
    // "--port-0" begins like a real option, but only "--port" alone or followed by an equals sign
    // would match.
    auto r = parse_args({"morrowvane", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.code(), ErrorCode::invalid) << bad;
    EXPECT_EQ(r.error(), std::string("Unknown option \"") + bad + "\".") << bad;
  }
  // The usage names every option.
  const std::string usage = usage_text();
  // This list is kept by hand, so a new option needs an entry here to be covered. The last entry
  // is an environment variable, which the usage text must mention as well.
  for (auto opt : {"--hidden", "--serve", "--browser", "--port N", "--help", "--version", "MORROWVANE_NO_BROWSER"})
    EXPECT_NE(usage.find(opt), std::string::npos) << opt;
}

}  // namespace
}  // namespace mv::startup
