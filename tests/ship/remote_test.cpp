// origin's addresses, the default branch, gh's state and the open pull request (through the
// stand-in gh of tests/fakes).
#include "ship/remote.hpp"

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/temp_home.hpp"

namespace mv::ship {
namespace {

namespace fs = std::filesystem;
using mv::testing::git;
using mv::testing::make_repo;
using mv::testing::read_file;
using mv::testing::write_file;

TEST(RemoteAddresses, Table) {
  struct Case {
    std::string url, bare, display;
    std::optional<std::string> repo;
    std::string host;
  } cases[] = {
      {"https://alice:ghp_tok@github.com/acme/app.git", "https://github.com/acme/app.git", "github.com/acme/app",
       "github.com/acme/app", "github.com"},
      {"git@github.com:acme/app.git", "github.com:acme/app.git", "github.com/acme/app", "github.com/acme/app",
       "github.com"},
      {"https://github.com/acme/app.git/", "https://github.com/acme/app.git/", "github.com/acme/app",
       "github.com/acme/app", "github.com"},
      {"ssh://git@git.example.com:2222/acme/app.git", "ssh://git.example.com:2222/acme/app.git",
       "git.example.com:2222/acme/app", "git.example.com/acme/app", "git.example.com"},
      {"https://github.com/acme/app/extra", "https://github.com/acme/app/extra", "github.com/acme/app/extra",
       std::nullopt, "github.com"},
      {"https://gitbox/acme/app", "https://gitbox/acme/app", "gitbox/acme/app", std::nullopt, "gitbox"},
      {"https://example.com/", "https://example.com", "example.com", std::nullopt, "example.com"},
      // A folder on this computer keeps its name: "/srv/git/app" is a path that does not exist.
      {"  /srv/git/app.git  ", "/srv/git/app.git", "/srv/git/app.git", std::nullopt, ""},
      {"file:///srv/git/app.git", "file:///srv/git/app.git", "/srv/git/app.git", std::nullopt, ""},
      {"../origin.git", "../origin.git", "../origin.git", std::nullopt, ""},
      {"host:/abs/app.git.git", "host:/abs/app.git.git", "host/abs/app", std::nullopt, "host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_without_credentials(c.url), c.bare) << c.url;
    EXPECT_EQ(remote_display(c.url), c.display) << c.url;
    EXPECT_EQ(github_repo_from_url(c.url), c.repo) << c.url;
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
  EXPECT_EQ(remote_display("https://h.com/o/r.git/"), remote_display("git@h.com:o/r.git"));
  EXPECT_EQ(nonempty_lines("a\r\n\r\n  b  \n\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pr_origin_error(),
            "Pull requests need origin to be an address like https://github.com/owner/repo, and it is not. Commit and "
            "push still work.");
}

class RemoteTest : public mv::testing::TempHomeTest {
 protected:
  fs::path repo() { return scratch() / "repo"; }
  // The stand-in gh, answering from `script`; every call is recorded.
  std::string fake_gh(const std::string& script) {
    write_file(scratch() / "gh-script.sh", script);
    ::setenv("MV_FAKE_GH_SCRIPT", (scratch() / "gh-script.sh").c_str(), 1);
    ::setenv("MV_FAKE_GH_RECORD", record().c_str(), 1);
    return (mv::testing::source_dir() / "tests" / "fakes" / "gh").string();
  }
  fs::path record() { return scratch() / "gh-record.txt"; }
  void TearDown() override {
    ::unsetenv("MV_FAKE_GH_SCRIPT");
    ::unsetenv("MV_FAKE_GH_RECORD");
    TempHomeTest::TearDown();
  }
};

TEST_F(RemoteTest, OriginAddressesAndDefaultBranch) {
  make_repo(repo());
  const fs::path root = fs::canonical(repo());
  EXPECT_EQ(remote_url_for("git", root).error(),
            "This repository has no remote named \"origin\", so it cannot be pushed.");
  EXPECT_EQ(git_config_get("git", root), std::nullopt);
  EXPECT_EQ(origin_default_branch("git", root), "main");

  mv::testing::add_bare_origin(repo(), scratch() / "origin.git");
  git(repo(), {"remote", "set-url", "--add", "--push", "origin", "https://u:p@example.com/a/b.git"});
  git(repo(), {"remote", "set-url", "--add", "--push", "origin", (scratch() / "origin.git").string()});
  EXPECT_EQ(*remote_url_for("git", root), (scratch() / "origin.git").string());
  auto push = push_urls_for("git", root);
  ASSERT_TRUE(push.ok()) << push.error();
  EXPECT_EQ(*push, (std::vector<std::string>{"https://u:p@example.com/a/b.git", (scratch() / "origin.git").string()}));
  EXPECT_EQ(git_config_get("git", root), (scratch() / "origin.git").string());

  // No origin HEAD, neither main nor master: the current branch; detached: "main".
  git(repo(), {"branch", "-m", "main", "dev"});
  EXPECT_EQ(origin_default_branch("git", root), "dev");
  git(repo(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(origin_default_branch("git", root), "main");
  git(repo(), {"branch", "-q", "master"});
  EXPECT_EQ(origin_default_branch("git", root), "master");
  // origin's HEAD wins when recorded.
  git(repo(), {"fetch", "-q", "origin"});
  git(repo(), {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  EXPECT_EQ(origin_default_branch("git", root), "main");
}

TEST_F(RemoteTest, GhAuthState) {
  fs::create_directories(repo());
  EXPECT_EQ(gh_auth_state("no-gh-here", repo(), "github.com"), (GhState{false, false, "sudo apt install gh"}));
  const std::string gh = fake_gh("case \"$1 $2\" in \"auth status\") [ \"$4\" = github.com ] && exit 0; exit 1;; esac\n");
  EXPECT_EQ(gh_auth_state(gh, repo(), "github.com"), (GhState{true, true, std::nullopt}));
  EXPECT_EQ(gh_auth_state(gh, repo(), "ghe.example.com"),
            (GhState{true, false, "gh auth login --hostname ghe.example.com"}));
  EXPECT_EQ(gh_auth_state(gh, repo(), std::nullopt), (GhState{true, false, "gh auth login"}));
  const std::string rec = read_file(record());
  EXPECT_NE(rec.find("auth\x1fstatus\x1f--hostname\x1fghe.example.com\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("env GH_PROMPT_DISABLED=1 GIT_TERMINAL_PROMPT=0 GH_NO_UPDATE_NOTIFIER=1 NO_COLOR=1"),
            std::string::npos);
}

TEST_F(RemoteTest, FindOpenPrThroughGh) {
  fs::create_directories(repo());
  const std::string gh = fake_gh(
      "echo '[{\"number\":7,\"url\":\"https://github.com/acme/app/pull/7\",\"isDraft\":true,\"state\":\"OPEN\","
      "\"headRefName\":\"mv/x\",\"baseRefName\":\"main\"}]'\n");
  auto pr = find_open_pr(GitPrograms{"git", gh}, repo(), "github.com/acme/app", "mv/x");
  ASSERT_TRUE(pr.ok()) << pr.error();
  EXPECT_EQ(*pr, (PrInfo{7, "https://github.com/acme/app/pull/7", true, "OPEN", "main"}));
  EXPECT_EQ(json::write(pr_info_serialize(*pr)),
            R"({"number":7,"url":"https://github.com/acme/app/pull/7","is_draft":true,"state":"OPEN","base":"main"})");
  EXPECT_EQ(json::write(pr_info_serialize(std::nullopt)), "null");
  EXPECT_EQ(read_file(record()).substr(0, read_file(record()).find('\n')),
            "pr\x1flist\x1f--repo\x1fgithub.com/acme/app\x1f--head\x1fmv/x\x1f--state\x1fopen\x1f--json\x1f"
            "number,url,isDraft,state,headRefName,baseRefName");

  const std::string failing = fake_gh("echo 'HTTP 401: Bad credentials (token ghp_AbC123xyzAbC123xyzAbC123xyzAbC123xyz)' >&2; exit 1\n");
  EXPECT_EQ(find_open_pr(GitPrograms{"git", failing}, repo(), "github.com/acme/app", "mv/x").error(),
            "HTTP 401: Bad credentials (token [REDACTED])");
}

TEST(OpenPrReply, Table) {
  const std::string ok = R"("headRefName":"b","url":"u","baseRefName":"main")";
  struct Case {
    std::string reply;
    std::optional<std::uint64_t> number;  // nullopt: none
  } cases[] = {
      {"[]", std::nullopt},
      {"[{\"number\":3,\"state\":\"OPEN\"," + ok + "}]", 3},
      {"[{\"number\":3,\"state\":\"oPeN\"," + ok + "}]", 3},
      {"[{\"number\":3," + ok + "}]", 3},
      {"[{\"number\":3,\"state\":7," + ok + "}]", 3},
      {"[{\"number\":3,\"state\":\"MERGED\"," + ok + "},{\"number\":4," + ok + "}]", 4},
      {R"([{"number":5,"headRefName":"other"}])", std::nullopt},
      {"[{" + ok + "}]", std::nullopt},
      {"[{\"number\":0," + ok + "}]", std::nullopt},
      {"[{\"number\":-2," + ok + "}]", std::nullopt},
      {"[{\"number\":2.5," + ok + "}]", std::nullopt},
      {"{\"number\":3," + ok + "}", std::nullopt},
      {"[1, \"x\", {\"number\":9," + ok + "}]", 9},
  };
  for (const auto& c : cases) {
    auto r = open_pr_from_reply(c.reply, "b");
    ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error();
    EXPECT_EQ(r->has_value() ? std::optional<std::uint64_t>((*r)->number) : std::nullopt, c.number) << c.reply;
  }
  auto fallback = open_pr_from_reply(R"([{"number":3,"headRefName":"b"}])", "b");
  EXPECT_EQ(**fallback, (PrInfo{3, "", false, "OPEN", ""}));
  EXPECT_EQ(open_pr_from_reply("not json", "b").error(), "gh sent a reply that is not JSON.");
}

}  // namespace
}  // namespace mv::ship
