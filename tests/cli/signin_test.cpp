// How a status command's answer, gemini's stored sign-in and a failed run's lines are read.
#include "cli/signin.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/temp_home.hpp"

namespace mv::cli {
namespace {

using runs::Harness;

// Checks how sign-in state is worked out from three sources: a status command's output and exit
// code, a credentials file in the home folder, and the last lines of a failed run. The answer has
// three values, signed in, not signed in and unknown, and an empty optional means unknown
// throughout. The tests call the readers directly with fixed text, so no tool is started. The file
// checks run in a temporary home and build up its contents step by step, so their order matters.
TEST(Signin, StatusOutput) {
  // Longer than the 300 characters kept in a detail, so the last row shows the cut.
  const std::string long_text(400, 'q');
  struct Row {
    Harness h;
    std::string out, err;
    // The exit code only helps where the text leaves room: claude's loggedIn true wins over code
    // 1, while an empty cursor answer is unknown at 0 and not signed in at 1. For opencode, "1
    // credential" with code 1 still counts as not signed in.
    int code;
    // Empty means the answer couldn't be read either way, as when loggedIn is the string "yes"
    // instead of a boolean; the raw text then becomes the detail.
    std::optional<bool> want;
    // What the user is shown. A key in the output must appear as [REDACTED], and a warning gives
    // way to a real answer but is kept when it is all there is.
    std::string detail;
  } rows[] = {
      {Harness::claude, R"({"loggedIn": true, "authMethod": "claude.ai"})", "", 0, true, "Signed in (claude.ai)"},
      {Harness::claude, R"({"loggedIn": true})", "", 1, true, "Signed in"},
      {Harness::claude, R"({"loggedIn": false})", "", 1, false, "Not signed in. Run `claude` in a terminal to sign in."},
      {Harness::claude, "Not logged in\n", "", 1, false, "Not logged in"},
      {Harness::claude, R"({"loggedIn": "yes"})", "", 0, std::nullopt, R"({"loggedIn": "yes"})"},
      {Harness::codex, "Logged in using an API key - sk-proj-abcdefghijklmnop1234\n", "", 0, true,
       "Logged in using an API key - [REDACTED]"},
      {Harness::codex, "", "Not logged in", 1, false, "Not logged in"},
      // A long warning ahead of the answer would push it out of the detail.
      {Harness::codex, "",
       "WARNING: proceeding, even though we could not create PATH aliases: Cannot create Codex helper binaries because "
       "CODEX_HOME resolves to \"/tmp/x/.codex\" under the system temporary directory \"/tmp\". Set CODEX_HOME to an "
       "existing writable directory outside the system temporary directory.\nNot logged in\n",
       1, false, "Not logged in"},
      {Harness::codex, "", "warning: only this\n", 1, false, "warning: only this"},
      {Harness::cursor, "Signed in as me@example.com", "warn: slow disk", 0, true, "Signed in as me@example.com"},
      {Harness::cursor, "", "", 0, std::nullopt, "No answer from the CLI."},
      {Harness::cursor, "", "", 1, false, "Not signed in."},
      {Harness::cursor, "Signed in as me@example.com", "", 0, true, "Signed in as me@example.com"},
      {Harness::cursor, "You are not signed in", "", 0, false, "You are not signed in"},
      {Harness::opencode, "2 credentials\n", "", 0, true, "2 provider login(s) set up"},
      {Harness::opencode, "0 credentials", "", 0, false, "No provider is set up. Run `opencode auth login` in a terminal."},
      {Harness::opencode, "1 credential", "", 1, false, "1 credential"},
      {Harness::codex, long_text, "", 0, std::nullopt, std::string(300, 'q')},
  };
  for (const auto& r : rows) {
    const auto got = read_status_output(r.h, r.out, r.err, r.code);
    // The row's output is added to the failure text, since the loop would otherwise not tell which
    // row failed.
    EXPECT_EQ(got.signed_in, r.want) << r.out << r.err;
    EXPECT_EQ(got.detail, r.detail) << r.out << r.err;
    EXPECT_EQ(got.harness, r.h);
  }
  // An unknown state is written as null, not left out, so a reader of the JSON always finds the
  // signed_in field.
  EXPECT_EQ(json::write(read_status_output(Harness::codex, "", "", 0).to_json()),
            R"({"harness":"codex","signed_in":null,"detail":"No answer from the CLI."})");
}

class GeminiSigninTest : public mv::testing::TempHomeTest {};

TEST_F(GeminiSigninTest, StoredSignInFile) {
  const std::string not_in = "Not signed in. Run `gemini` in a terminal and sign in with Google.";
  // No home, an empty home and a home without the file all read as not signed in, not as unknown.
  EXPECT_EQ(signin_without_command(Harness::gemini, std::nullopt)->detail, not_in);
  EXPECT_EQ(signin_without_command(Harness::gemini, "")->signed_in, false);
  EXPECT_EQ(signin_without_command(Harness::gemini, home().string())->signed_in, false);
  std::filesystem::create_directories(home() / ".gemini");
  // An empty file must not count as a sign-in, so the file's existence alone isn't enough.
  mv::testing::write_file(home() / ".gemini" / "oauth_creds.json", "");
  EXPECT_EQ(signin_without_command(Harness::gemini, home().string())->signed_in, false);
  // Two bytes holding no credential are enough for a yes, so the result means a stored sign-in was
  // found, not that it works. The detail checked below says as much.
  mv::testing::write_file(home() / ".gemini" / "oauth_creds.json", "{}");
  const auto yes = signin_without_command(Harness::gemini, home().string());
  EXPECT_EQ(yes->signed_in, true);
  EXPECT_EQ(yes->detail, "Google sign-in found. Whether the account may still use the CLI is only known when a run starts.");
  // For these two harnesses there is a result, but its state is unknown. Claude below gets no
  // result at all, which is different: its state comes from a status command's output.
  EXPECT_EQ(signin_without_command(Harness::grok, std::nullopt)->signed_in, std::nullopt);
  EXPECT_EQ(signin_without_command(Harness::antigravity, std::nullopt)->signed_in, std::nullopt);
  EXPECT_FALSE(signin_without_command(Harness::claude, std::nullopt));
  EXPECT_EQ(status_command_args(Harness::opencode), (std::vector<std::string>{"auth", "list"}));
  // Gemini has no status command, which is why its sign-in is read from the file instead.
  EXPECT_FALSE(status_command_args(Harness::gemini));
}

TEST(Signin, RunLineRecognisers) {
  // The same line goes to both recognisers, because they lead to different advice in
  // closing_events: a missing sign-in asks the user to sign in, a refusal says the account was
  // turned away.
  EXPECT_TRUE(auth_missing({"Error: Please set an Auth method"}));
  EXPECT_FALSE(auth_refused({"Error: Please set an Auth method"}));
  EXPECT_TRUE(auth_refused({"code: IneligibleTier", "x"}));
  EXPECT_TRUE(auth_refused({"This client is no", "longer supported"}));  // the lines are read joined
  EXPECT_TRUE(auth_refused({"This client is no longer supported"}));
  EXPECT_TRUE(auth_missing({"LOGIN REQUIRED"}));
  // Ordinary output must match nothing, or an unrelated failure would be blamed on the sign-in.
  EXPECT_FALSE(auth_missing({"all good"}));
  // The settings path is placed in the sentence as given, so the user can find the file to change.
  EXPECT_EQ(permissions_hint("/h/.gemini/antigravity-cli/settings.json"),
            "Your Antigravity settings (/h/.gemini/antigravity-cli/settings.json) pre-approve actions in "
            "permissions.allow, so a Read only run could change things. Change it back, or use another harness.");
}

}  // namespace
}  // namespace mv::cli
