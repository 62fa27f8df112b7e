// The phone server's rules on texts: cleaning error messages, names, ids, the agent defaults,
// the page policy's hashes and the pairing code's picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include "remote/internal/phone_common.hpp"
#include "remote/remote.hpp"
#include "remote/remote_fixture.hpp"
#include "remote/internal/tailscale.hpp"
#include "remote/web_ui.hpp"

namespace mv::testing {
namespace {

// Checks the remote module's text helpers by direct calls, mostly as tables of inputs with the
// exact expected output. The tests share no state, though two reach outside plain strings: the
// tool search writes small shell scripts into a temporary folder and runs them, and the agent
// defaults are read through an application state with stored settings. Many cases sit on either
// side of a limit, so a changed bound or rule shows up as one failing row.
TEST(RemoteText, ErrorMessagesLoseCredentialsAndFolders) {
  // A path of two or more components keeps only its last one, while "/tmp" alone, web addresses
  // and Windows paths stay. "/dev/null" is spared only as a whole path: "/dev/null/x" is shortened
  // like the others. The credential's scheme word matches in any letter case, and the blanks after
  // it are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Could not read /home/me/projects/app/src/notes.txt now", "Could not read …/notes.txt now"},
      {"/home/me/a at the start", "…/a at the start"},
      {"open '/srv/data/x.json' failed", "open '…/x.json' failed"},
      {"one component /tmp stays", "one component /tmp stays"},
      {"see https://example.com/a/b", "see https://example.com/a/b"},
      {"C:\\Users\\me\\x stays", "C:\\Users\\me\\x stays"},
      {"path=/tmp/a/b and (/var/log/y)", "path=…/b and (…/y)"},
      {"--- /dev/null\n+++ b/notes.txt", "--- /dev/null\n+++ b/notes.txt"},
      {"/dev/nullish/x and /dev/null/x", "…/x and …/x"},
      {"Authorization: Bearer abc.def failed", "Authorization: Bearer [redacted] failed"},
      {"bEaReR   tok123 failed", "bEaReR   [redacted] failed"},
      {"the bearer of bad news", "the bearer of bad news"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(remote::api_error(400, in).message, out) << in;
  const auto r = remote::api_error_response(remote::api_error(500, "a \"quote\"\\ and \x01"));
  EXPECT_EQ(r.body, R"({"error":"a \"quote\"\\ and \u0001"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST(RemoteText, DeviceNamesRunIdsAndCuts) {
  EXPECT_EQ(remote::clean_device_name(""), "Phone");
  EXPECT_EQ(remote::clean_device_name(" \t\x01 "), "Phone");
  // The inner tab is dropped, not turned into a blank, so the two words join.
  EXPECT_EQ(remote::clean_device_name("  Anna\tphone  "), "Annaphone");
  EXPECT_EQ(remote::clean_device_name(std::string(50, 'x')), std::string(40, 'x'));
  // The bytes c2 85 are one control character, U+0085, in UTF-8; both must go without harming the
  // letters around them.
  EXPECT_EQ(remote::clean_device_name("Äöü\xc2\x85z"), "Äöüz");
  // Control characters are dropped before counting: "a", tab, "b" cut to 2 gives "ab", not "a".
  EXPECT_EQ(remote::cut_chars("a\tb\nc", 2), "ab");
  EXPECT_EQ(remote::cut_chars(std::string(100, 'y'), 60), std::string(60, 'y'));
  EXPECT_EQ(remote::cut_chars("\t\n\r", 5), "");
  EXPECT_EQ(remote::valid_run_id(" abc-1_Z "), "abc-1_Z");
  // 64 characters is the longest id accepted; the loop below starts with 65.
  EXPECT_EQ(remote::valid_run_id(std::string(64, 'a')), std::string(64, 'a'));
  for (const std::string& bad : {std::string(65, 'a'), std::string("a.b"), std::string("a/b"), std::string("")})
    EXPECT_FALSE(remote::valid_run_id(bad).has_value()) << bad;
}

TEST(RemoteText, ConstantTimeComparisonCountsLengths) {
  EXPECT_TRUE(remote::same_in_constant_time("abc", "abc"));
  // The explicit length 4 keeps the trailing NUL in the view, so the two differ in length alone.
  EXPECT_FALSE(remote::same_in_constant_time("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(remote::same_in_constant_time("abc", "ab"));
  EXPECT_FALSE(remote::same_in_constant_time("", "a"));
  // Moves a single differing character through all 64 positions, so a comparison that skips one
  // would fail at that index.
  for (std::size_t i = 0; i < 64; ++i) {
    std::string t(64, '5');
    t[i] = '6';
    EXPECT_FALSE(remote::same_in_constant_time(t, std::string(64, '5'))) << i;
  }
}

TEST(RemoteText, TailnetAddressesAndTheIpLine) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {" 100.100.1.2 \r", ""},
      {"fd7a:115c:a1e0::5", ""},
      {"100.64.0.0", ""},
      {"100.127.255.255", ""},
      {"100.128.0.1", "100.128.0.1 is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so Remote will not listen on it."},
      {"::ffff:100.64.0.1", "::ffff:100.64.0.1 is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so Remote will not listen on it."},
      {"nope", "\"nope\" is not an IP address."},
  };
  for (const auto& c : cases) {
    auto r = remote::tailscale::parse_ip_line(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.line << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // An IPv4-mapped address is judged here by the IPv4 address inside it, whereas the line parser
  // above refuses the same form.
  EXPECT_TRUE(remote::is_tailnet_ip(boost::asio::ip::make_address("::ffff:100.64.0.9")));
  EXPECT_FALSE(remote::is_tailnet_ip(boost::asio::ip::make_address("::ffff:10.0.0.5")));
  auto refused = remote::listen_tailnet(boost::asio::ip::make_address("127.0.0.1"), 47821);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "127.0.0.1 is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so Remote will not listen on it.");
}

TEST(RemoteText, TheToolIsLookedForInItsPlacesInOrder) {
  // The process id in the name keeps test programs running at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("mv-ts-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path first = dir / "first", second = dir / "second", locked = dir / "locked";
  write_file(first, "#!/bin/sh\necho first \"$@\"\n");
  write_file(second, "#!/bin/sh\necho second\n");
  write_file(locked, "#!/bin/sh\necho locked\n");
  fs::permissions(first, fs::perms::owner_all);
  fs::permissions(second, fs::perms::owner_all);
  // Without an execute bit the file is found but cannot be started, which is a different outcome
  // from an absent file.
  fs::permissions(locked, fs::perms::owner_read);
  const CancelToken never;
  // The absent first entry is passed over and the next one runs; its script echoes its arguments,
  // which shows they were handed on.
  std::vector<std::string> places = {(dir / "absent").string(), first.string(), second.string()};
  auto r = remote::tailscale::run_cli({"ip", "-4"}, std::chrono::seconds(5), never, &places);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "first ip -4\n");
  EXPECT_TRUE(r->success);
  // A place that holds a program which cannot be started ends the search with that failure.
  places = {locked.string(), second.string()};
  r = remote::tailscale::run_cli({}, std::chrono::seconds(5), never, &places);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  // The first letter is left out so that either spelling, "Permission" or "permission", matches.
  EXPECT_NE(r->err.find("ermission denied"), std::string::npos) << r->err;
  places = {"mv-no-such-tool-anywhere", (dir / "absent").string()};
  // When no place holds the tool the result itself is empty, unlike the failed start above, which
  // returns a result with its error text.
  EXPECT_FALSE(remote::tailscale::run_cli({}, std::chrono::seconds(5), never, &places));
  // The time limit kills the tool's group.
  write_file(first, "#!/bin/sh\nsleep 30 &\nsleep 30\n");
  places = {first.string()};
  const auto t0 = std::chrono::steady_clock::now();
  r = remote::tailscale::run_cli({}, std::chrono::milliseconds(300), never, &places);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err, "timed out");
  fs::remove_all(dir);
}

TEST(RemoteText, PagePolicyHashesInlineElements) {
  const std::string page =
      "<html><head><style>a{}</style><script src=\"/x.js\"></script><script>one()</script>"
      "<SCRIPT>no()</SCRIPT><scripts>no</scripts><script type=\"module\">two()</script></head>"
      "<body><div style=\"color: red\">x</div><styled>no</styled></body></html>";
  // Only one() and two() count: a script with a src has no inline text to hash, the upper-case tag
  // is not matched, and "scripts" is another element's name.
  const auto scripts = remote::csp_script_hashes(page, "script");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "'sha256-" + std::string("HR7iaask9daLMRRskMI++QeJtjWDOjyPA6lGzYGzKW4=") + "'") << scripts[0];
  EXPECT_EQ(remote::csp_script_hashes(page, "style").size(), 1u);
  const std::string policy = remote::page_policy(page);
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' " + scripts[0] + " " + scripts[1] + "; style-src 'self' '"))
      << policy;
  // The style attribute and the announcer's fixed style.
  const auto attr = policy.substr(policy.find("style-src-attr 'unsafe-hashes' "));
  // Three quoted sources with two quote marks each make six.
  EXPECT_EQ(std::count(attr.begin(), attr.begin() + attr.find(';'), '\''), 6) << attr;  // 'unsafe-hashes' and two
  EXPECT_TRUE(policy.ends_with("img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'"));
  // A page without inline elements keeps the blanks and the one fixed hash.
  const std::string bare = remote::page_policy("<p>x</p>");
  // With no hashes to list, the blank that would precede them remains before the semicolon.
  EXPECT_NE(bare.find("script-src 'self' ; style-src 'self' ; style-src-attr 'unsafe-hashes' 'sha256-"), std::string::npos) << bare;
}

TEST(RemoteText, ThePairingCodeIsAWholePixelQrCode) {
  // A 41-module symbol (version 6) with its quiet zone, 5-pixel modules: 245 pixels square.
  auto svg = remote::qr_svg(std::string(100, 'x'));
  ASSERT_TRUE(svg.ok()) << svg.error();
  // 41 modules plus 4 on each side make 49, and 49 × 5 pixels give 245.
  EXPECT_NE(svg->find("width=\"245\" height=\"245\""), std::string::npos) << svg->substr(0, 200);
  EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#000000\""), std::string::npos);
  auto real = remote::qr_svg("https://mv-test.tail1234.ts.net:47821/pair#" + std::string(64, 'a'));
  ASSERT_TRUE(real.ok());
  // The text must begin with the svg element itself, with no XML declaration before it.
  EXPECT_EQ(real->find("<svg xmlns=\"http://www.w3.org/2000/svg\""), 0u);
}

class AgentDefaults : public AppTest {};

TEST_F(AgentDefaults, ThePhoneReadsAccessAndStepsStrictly) {
  struct Case {
    std::optional<std::string> setting;
    runs::AccessMode access;
    std::uint32_t steps;
  };
  using runs::AccessMode;
  // Whole numbers from zero up are brought into 1 to 500, so 0 gives 1 and 1000 gives 500. A
  // negative number, a fraction form such as 12.0 or a wrongly cased access word falls back to the
  // default, 25 or ask.
  const std::vector<Case> cases = {
      {std::nullopt, AccessMode::ask, 25},
      {"[]", AccessMode::ask, 25},
      {R"({"access":"auto","max_steps":0})", AccessMode::auto_, 1},
      {R"({"max_steps":1000})", AccessMode::ask, 500},
      {R"({"access":"Auto","max_steps":-3})", AccessMode::ask, 25},
      {R"({"max_steps":12.0})", AccessMode::ask, 25},
      {R"({"access":"read_only","max_steps":499})", AccessMode::read_only, 499},
  };
  for (const auto& c : cases) {
    // A stored setting stays for the following cases, so the case without one has to come first.
    if (c.setting) put_setting_text("agent_defaults", *c.setting);
    const auto d = remote::read_agent_defaults(state());
    EXPECT_EQ(d.access, c.access) << c.setting.value_or("none");
    EXPECT_EQ(d.max_steps, c.steps) << c.setting.value_or("none");
  }
}

}  // namespace
}  // namespace mv::testing
