// The ship draft against the HTTP stand-in as the model (local and cloud), and ship info over
// real repositories with the stand-in gh.
#include <gtest/gtest.h>

#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "runs/live_runs.hpp"
#include "ship/draft.hpp"
#include "ship/info.hpp"
#include "ship/ship_records.hpp"
#include "support/app_test.hpp"
#include "support/fake_model_servers.hpp"
#include "support/git_repo.hpp"
#include "support/planted_secrets.hpp"
#include "support/standin.hpp"

namespace mv::ship {
namespace {

namespace fs = std::filesystem;
namespace models = mv::testing::models;
using mv::testing::git;
using mv::testing::make_repo;
using mv::testing::write_file;

constexpr const char* kAnswer =
    "SUBJECT: feat: add the login page\nBODY:\nAdds it.\nPR TITLE: Add the login page\nPR BODY:\n## Changes\n- login\n";

class DraftInfoTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    state().parts.manage(std::make_shared<providers::secrets::SecretStore>(keys));
  }
  void TearDown() override {
    ::unsetenv("MV_FAKE_GH_SCRIPT");
    AppTest::TearDown();
  }
  fs::path repo() { return scratch() / "repo"; }
  Source source() {
    Source s;
    s.project_path = repo().string();
    s.task = "Add the login page";
    return s;
  }
  std::string usage_sources() {
    auto rows = column("SELECT source || '|' || model || '|' || input || '|' || output FROM usage");
    return rows.empty() ? "" : rows.front();
  }
  std::shared_ptr<providers::secrets::FakeBackend> keys = std::make_shared<providers::secrets::FakeBackend>();
  runs::LiveRuns live;
};

TEST(SecretFiles, NamesThatMarkKeysAndSecrets) {
  for (const char* p : {".env", "web/.env.local", "certs/site.PEM", "a/b.KEY", "id_rsa", "home/id_rsa.pub",
                        "notes/Secret-plan.md", "secret"})
    EXPECT_TRUE(is_secret_file(p)) << p;
  for (const char* p : {"key.txt", "src/main.rs", "envy.txt", "a.pe"}) EXPECT_FALSE(is_secret_file(p)) << p;
}

TEST_F(DraftInfoTest, TheLocalModelGetsTheExactPromptAndTheUsageIsRecorded) {
  make_repo(repo(), {{"app.js", "a\n"}, {".env", "TOKEN=1\n"}});
  write_file(repo() / "app.js", "b\n");
  write_file(repo() / ".env", "TOKEN=2\n");
  mv::testing::Standin model(models::script({models::ollama_route(
      {models::json_reply(200, json::Ordered{{"message", {{"role", "assistant"}, {"content", kAnswer}}},
                                             {"prompt_eval_count", 120},
                                             {"eval_count", 30}})})}));
  put_setting("endpoint", json::Value(model.base_url()));
  put_setting("default_model", json::Value("llama3"));
  auto d = ship_draft(state(), live, source(), {"app.js", ".env", "../x"}, true);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->source, "model");
  EXPECT_EQ(d->commit_message.substr(0, 25), "feat: add the login page\n");
  const auto reqs = model.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("path"), "/api/chat");
  auto body = json::parse(reqs[0].at("body").get<std::string>());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["model"], "llama3");
  EXPECT_EQ((*body)["stream"], false);
  EXPECT_EQ((*body)["options"]["temperature"], 0.2);
  const std::string diff = git(repo(), {"diff", "HEAD", "--no-color", "--", "app.js"});
  std::string stat = git(repo(), {"diff", "HEAD", "--no-color", "--stat", "--", "app.js"});
  stat.erase(0, stat.find_first_not_of(' '));  // git's output reaches the prompt trimmed
  const std::string want =
      "Write a git commit message and a pull request for this change.\n\nReply in exactly this plain-text format, with "
      "nothing else:\nSUBJECT: <conventional-commit subject, imperative, under 72 characters>\nBODY:\n<commit body: "
      "what "
      "and why, a few lines>\nPR TITLE: <pull request title, under 72 characters>\nPR BODY:\n<pull request description "
      "with a \"## Changes\" bullet list>\n\nTASK:\nAdd the login page\n\nAGENT "
      "SUMMARY:\n\n\nFILES:\napp.js\n.env\n\nDIFF "
      "STAT:\n" +
      stat + "\n\nDIFF (cut):\n" + diff + "\n\nFILES WHOSE CONTENTS ARE WITHHELD (names only):\n.env\n";
  EXPECT_EQ((*body)["messages"][0]["content"], want);
  EXPECT_EQ((*body)["messages"][0]["content"].get<std::string>().find("TOKEN"), std::string::npos);
  EXPECT_EQ(usage_sources(), "ship|llama3|120|30");
}

// A change that adds secrets to a file whose name does not mark it: the diff the model is given
// holds the markers in their place.
TEST_F(DraftInfoTest, TheDiffSentToTheModelHoldsNoSecret) {
  const auto secrets = mv::testing::planted_secrets();
  make_repo(repo(), {{"deploy.sh", "#!/bin/sh\n"}});
  write_file(repo() / "deploy.sh", secrets.script);
  mv::testing::Standin model(models::script({models::ollama_route(
      {models::json_reply(200, json::Ordered{{"message", {{"role", "assistant"}, {"content", kAnswer}}}})})}));
  put_setting("endpoint", json::Value(model.base_url()));
  put_setting("default_model", json::Value("llama3"));
  auto d = ship_draft(state(), live, source(), {"deploy.sh"}, true);
  ASSERT_TRUE(d.ok()) << d.error();
  const auto reqs = model.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string sent = reqs[0].at("body").get<std::string>();
  EXPECT_NE(sent.find("curl -u deploy:[REDACTED]"), std::string::npos) << sent;
  for (const auto& v : secrets.values) EXPECT_EQ(sent.find(v), std::string::npos) << v << "\n" << sent;
}

TEST_F(DraftInfoTest, TheCloudModelIsCalledThroughTheChatLayer) {
  make_repo(repo(), {{"app.js", "a\n"}});
  write_file(repo() / "app.js", "b\n");
  mv::testing::Standin cloud(models::script({models::completions_route(
      {models::json_reply(200, models::completion(json::Ordered{{"role", "assistant"}, {"content", kAnswer}}), {})})}));
  auto providers = json::parse_sorted(R"([{"id":"acme","name":"Acme","preset":"openai","base_url":")" +
                                      cloud.url("/v1") + R"(","enabled":true}])");
  ASSERT_TRUE(providers.ok());
  ASSERT_TRUE(state().settings_set("providers", *providers).ok());
  keys->put("secrets-v1", R"({"provider:acme":"sk-test-1"})");
  put_setting("default_model", json::Value("acme::gpt-x"));
  auto d = ship_draft(state(), live, source(), {"app.js"}, true);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->source, "model");
  const auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::parse(reqs[0].at("body").get<std::string>());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["model"], "gpt-x");
  EXPECT_NE((*body)["messages"][0]["content"].get<std::string>().find("FILES:\napp.js\n"), std::string::npos);
}

TEST_F(DraftInfoTest, FallsBackToTheTemplateWithANote) {
  make_repo(repo(), {{"app.js", "a\n"}});
  write_file(repo() / "app.js", "b\n");
  auto off = ship_draft(state(), live, source(), {"app.js"}, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(off->source, "template");
  EXPECT_EQ(off->note, std::nullopt);
  auto none = ship_draft(state(), live, source(), {"app.js"}, true);
  EXPECT_EQ(none->note.value_or(""), "No model is set up, so this is a template. Edit it as you like.");
  mv::testing::Standin model(models::script({models::ollama_route(
      {models::json_reply(404, json::Ordered{{"error", "model \"llama3\" not found, Bearer abc.def"}}),
       models::json_reply(200, json::Ordered{{"message", {{"role", "assistant"}, {"content", "just words"}}}})})}));
  put_setting("endpoint", json::Value(model.base_url()));
  put_setting("default_model", json::Value("llama3"));
  auto refused = ship_draft(state(), live, source(), {"app.js"}, true);
  EXPECT_EQ(refused->note.value_or(""),
            "The model could not write it (model \"llama3\" not found, Bearer [redacted]), so this is a template.");
  auto garbled = ship_draft(state(), live, source(), {"app.js"}, true);
  EXPECT_EQ(garbled->note.value_or(""), "The model did not answer in the expected format, so this is a template.");
  put_setting("endpoint", json::Value("http://127.0.0.1:9"));
  auto unreachable = ship_draft(state(), live, source(), {"app.js"}, true);
  EXPECT_NE(unreachable->note.value_or("").find(
                "The model could not write it (Could not reach Ollama at http://127.0.0.1:9: "),
            std::string::npos)
      << unreachable->note.value_or("");
  EXPECT_EQ(usage_sources(), "");  // failed calls record nothing; the garbled answer carried no tokens
}

// An agent CLI's model is a name of its own tool unless the local runtime serves it: the draft
// then falls back to the default model, and says no model is set up only when there is none.
TEST_F(DraftInfoTest, AnAgentCliRunDraftsWithItsOwnModelOnlyWhereTheLocalRuntimeServesIt) {
  const json::Ordered tags = models::json_reply(
      200, json::Ordered{{"models", json::Ordered::array({json::Ordered{{"name", "qwen2.5-coder:7b"}},
                                                          json::Ordered{{"name", "phi:latest"}}})}});
  mv::testing::Standin runtime(
      models::script({models::Route{"GET", "/api/tags", std::vector<json::Ordered>(8, tags)}}));
  put_setting("endpoint", json::Value(runtime.base_url()));
  auto with = [](std::optional<std::string> builtin, std::optional<std::string> cli) {
    DraftRunInfo r;
    r.model = std::move(builtin);
    r.cli_model = std::move(cli);
    return std::optional<DraftRunInfo>(std::move(r));
  };
  const struct {
    const char* what;
    std::optional<DraftRunInfo> run;
    std::optional<std::string> default_model;
    std::optional<std::string> want;
  } cases[] = {
      {"served by the runtime", with({}, "qwen2.5-coder:7b"), "llama3", "qwen2.5-coder:7b"},
      {"served under its latest tag", with({}, "phi"), "llama3", "phi"},
      {"a cloud name of the tool's", with({}, "claude-sonnet-4-5"), "llama3", "llama3"},
      {"nothing served, nothing set", with({}, "claude-sonnet-4-5"), std::nullopt, std::nullopt},
      {"the built-in agent's own", with("wren-model", {}), "llama3", "wren-model"},
      {"no run", std::nullopt, "llama3", "llama3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_setting("default_model", c.default_model ? json::Value(*c.default_model) : json::Value(""));
    EXPECT_EQ(draft_text_model(state(), c.run), c.want);
  }

  // A claude run's ship info names the default model, not claude's.
  make_repo(repo(), {{"a.txt", "a\n"}});
  put_setting("default_model", json::Value("llama3"));
  runs::AgentConfig c;
  c.project_path = repo().string();
  c.harness = runs::Harness::claude;
  c.model = "claude-sonnet-4-5";
  auto run = runs::new_live_run("cli1", c, fs::canonical(repo()).string(), nullptr);
  runs::register_live_run(live, run);
  Source s = source();
  s.run_id = "cli1";
  auto info = gather_ship_info(state(), live, GitPrograms{"git", "no-gh-here"}, s);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->text_model, "llama3");
}

TEST_F(DraftInfoTest, InfoWithoutOriginWithoutGhAndOnAFeatureBranchWithAPullRequest) {
  make_repo(repo(), {{"a.txt", "a\n"}});
  git(repo(), {"branch", "mv/add-the-login-page"});
  write_file(repo() / "a.txt", "A\n");
  Source s = source();
  s.hint_paths = {"a.txt", "../outside.txt"};
  GitPrograms progs{"git", "no-gh-here"};
  auto bare = gather_ship_info(state(), live, progs, s);
  ASSERT_TRUE(bare.ok()) << bare.error();
  json::Ordered j = bare->to_json();
  EXPECT_EQ(j["branch"], "main");
  EXPECT_EQ(j["suggested_branch"], "mv/add-the-login-page-2");
  EXPECT_TRUE(j["remote"].is_null());
  EXPECT_TRUE(j["gh"].is_null());
  EXPECT_TRUE(j["repo"].is_null());
  EXPECT_EQ(j["default_branch"], "main");
  EXPECT_EQ(json::write(j["files"]), R"([{"path":"a.txt","kind":"modified","staged":false,"from_run":true}])");
  EXPECT_EQ(j["recorded"], true);
  EXPECT_TRUE(j["amend"].is_null());
  EXPECT_TRUE(j["amend_note"].is_null());

  mv::testing::add_bare_origin(repo(), scratch() / "origin.git");
  git(repo(), {"remote", "set-url", "origin", "https://github.com/acme/app.git"});
  auto no_gh = gather_ship_info(state(), live, progs, s);
  ASSERT_TRUE(no_gh.ok()) << no_gh.error();
  EXPECT_EQ(json::write(no_gh->to_json()["gh"]), R"({"installed":false,"authed":false,"hint":"sudo apt install gh"})");
  EXPECT_EQ(no_gh->to_json()["repo"], "github.com/acme/app");

  git(repo(), {"checkout", "-q", "-b", "feature/x"});
  write_file(
      scratch() / "gh.sh",
      "case \"$1 $2\" in \"pr list\") echo '[{\"number\":3,\"url\":\"https://github.com/acme/app/pull/3\","
      "\"isDraft\":true,\"state\":\"OPEN\",\"headRefName\":\"feature/x\",\"baseRefName\":\"main\"}]';; esac\nexit 0\n");
  ::setenv("MV_FAKE_GH_SCRIPT", (scratch() / "gh.sh").c_str(), 1);
  progs.gh = (mv::testing::source_dir() / "tests" / "fakes" / "gh").string();
  auto feature = gather_ship_info(state(), live, progs, s);
  ASSERT_TRUE(feature.ok()) << feature.error();
  j = feature->to_json();
  EXPECT_EQ(j["suggested_branch"], "feature/x");
  EXPECT_EQ(json::write(j["existing_pr"]),
            R"({"number":3,"url":"https://github.com/acme/app/pull/3","is_draft":true,"state":"OPEN","base":"main"})");
  EXPECT_EQ(json::write(j["bases"]), R"(["feature/x","main","mv/add-the-login-page"])");
  s.branch = "release";
  EXPECT_TRUE(gather_ship_info(state(), live, progs, s)->to_json()["existing_pr"].is_null());
}

}  // namespace
}  // namespace mv::ship
