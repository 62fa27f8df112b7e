// Mining a task from a real agent run on a temporary git repository, and the draft's checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/ids.hpp"
#include "base/sandbox.hpp"
#include "evals/mine.hpp"
#include "fixture.hpp"
#include "support/git_repo.hpp"

namespace mv::evals {
namespace {

using namespace mv::evals::testing;
using mv::testing::read_file;
using mv::testing::write_file;

// Matching ignores case and looks at the file's own name, not its folders: Keys.PEM counts, while
// .env/x.txt does not. The public half of a key pair counts as well.
TEST(EvalMine, SensitiveNamesAndIds) {
  for (const char* p : {".env.local", "deploy/id_rsa.pub", "Keys.PEM", "a/credentials.json", "secrets.yml"})
    EXPECT_TRUE(mine::is_sensitive_file(p)) << p;
  for (const char* p : {"env.txt", "a.pe", ".env/x.txt", "key"}) EXPECT_FALSE(mine::is_sensitive_file(p)) << p;
  // Letters become lower case, each run of other characters becomes one hyphen, and hyphens at the
  // ends are dropped. If nothing is left, as with "!!!", the id is my-task.
  EXPECT_EQ(mine::draft_id("Add the Export button (2nd try)!"), "add-the-export-button-2nd-try");
  EXPECT_EQ(mine::draft_id("!!!"), "my-task");
  // The limit is 40 characters. Here 39 letters, a hyphen and b make 41; cutting at 40 leaves a
  // hyphen at the end, which must go too, so 39 remain.
  EXPECT_EQ(mine::draft_id(std::string(39, 'a') + " b"), std::string(39, 'a'));
  EXPECT_EQ(mine::draft_id(std::string(100, 'x')).size(), 40u);
}

TEST(EvalMine, DraftChecks) {
  // A megabyte is 1,048,576 bytes here: 3,250,586 / 1,048,576 is just over 3.1.
  TaskDraft big{"t", "", "o", "c", {{"a", std::string(3250586, 'x')}}};
  EXPECT_EQ(task_from_draft(big).error(), "The files add up to 3.1 MB; the limit is 2 MB.");
  // The length is passed explicitly, because a string built from the bare literal would end at the
  // NUL and hold only "a".
  TaskDraft nul{"t", "", "o", "c", {{"b.bin", std::string("a\0b", 3)}}};
  EXPECT_EQ(task_from_draft(nul).error(), "b.bin is not a text file.");
  TaskDraft spaced{"a b", "", "o", "c", {}};
  EXPECT_EQ(task_from_draft(spaced).error(), R"(Task id "a b" must be letters, digits, - or _.)");
  // Outer spaces are trimmed before the id is checked, so " t " is accepted while "a b" above is
  // not. A blank title falls back to the id.
  auto ok = task_from_draft({" t ", "  ", " o ", " c ", {}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->title, "t");
  EXPECT_EQ(ok->objective, "o");
}

class EvalMineTest : public EvalRunnerTest {
 protected:
  void register_commands(app::CommandTable& t) override {
    EvalRunnerTest::register_commands(t);
  }
};

TEST_F(EvalMineTest, AFinishedRunBecomesATask) {
  const fs::path project = scratch() / "project";
  // The seeded bug makes add(1, 2) return -1, so make test fails until the agent has changed the
  // file.
  mv::testing::make_repo(project, {{"calc.py", "def add(a, b):\n    return a - b\n"},
                                   {".env", "KEY=1\n"},
                                   {"Makefile", "test:\n\tpython3 -c 'import calc; assert calc.add(1, 2) == 3'\n"}});
  // The link's own path lies inside the project but its target does not, which is what the listing
  // and the read below have to notice.
  fs::create_symlink("/etc/passwd", project / "passwd");
  // Each call feeds one part of the draft: the command becomes the check, calc.py becomes a
  // starting file, .env becomes a warning, and new.py, which did not exist before the run, is left
  // out.
  script({calls("run_command", {{"command", "make test"}}),
          calls("write_file", {{"path", "calc.py"}, {"content", "def add(a, b):\n    return a + b\n"}}),
          calls("write_file", {{"path", ".env"}, {"content", "KEY=2\n"}}),
          calls("write_file", {{"path", "new.py"}, {"content", "x = 1\n"}}), said("DONE: fixed add")});
  runs::AgentConfig c;
  c.project_path = project.string();
  c.model = "qwen3";
  // The text from the CONTINUING line on is not part of the mined objective. The first line alone
  // supplies the title and the id.
  c.objective = "Fix add() in calc.py\nIt subtracts.\n\n\xE2\x80\x94 CONTINUING \xE2\x80\x94\nmore";
  c.access = runs::AccessMode::auto_;
  auto started = runner::app_host(driver().app_ptr()).start_agent(c);
  ASSERT_TRUE(started.ok()) << started.error();
  const auto w = runner::wait_for_run(Clock::now(), 60s, 5s, 20ms, **started, CancelToken());
  ASSERT_TRUE(w.finished);
  const std::string id = (*started)->id;
  const std::string args = json::write(json::Ordered{{"id", id}});

  const json::Ordered pre = driver().ok("eval_task_prefill", args);
  EXPECT_EQ(pre["draft"]["objective"], "Fix add() in calc.py\nIt subtracts.");
  EXPECT_EQ(pre["draft"]["id"], "fix-add-in-calc-py");
  EXPECT_EQ(pre["draft"]["title"], "Fix add() in calc.py");
  EXPECT_EQ(pre["draft"]["check"], "make test");
  // The draft holds calc.py as it was before the run, with a - b, although the file on disk now
  // has the fix. Makefile is missing because the agent did not change it.
  EXPECT_EQ(json::write(pre["draft"]["files"]), R"({"calc.py":"def add(a, b):\n    return a - b\n"})");
  EXPECT_EQ(json::write(pre["warnings"]),
            R"([".env: may contain secrets, so it is not included. Add it by hand if it is safe."])");

  // The project's files: no link, nothing under .git.
  const json::Ordered listed = driver().ok("eval_task_project_files", args);
  std::vector<std::string> paths;
  for (const auto& e : listed) paths.push_back(e["path"].get<std::string>());
  // The order is by byte value, so the dot comes first, then capitals, then small letters.
  // README.md comes from make_repo(), and .env is listed but marked as secret.
  EXPECT_EQ(paths, (std::vector<std::string>{".env", "Makefile", "README.md", "calc.py", "new.py"}));
  EXPECT_EQ(listed[0]["secret"], true);

  auto read = [&](const std::string& path) {
    return driver().call_json("eval_task_read_file", json::Ordered{{"id", id}, {"path", path}});
  };
  EXPECT_EQ(read("Makefile").value, read_file(project / "Makefile"));
  EXPECT_EQ(read("passwd").error(), "Path passwd is outside the project folder.");
  EXPECT_EQ(read("../secret.txt").error(), "Path ../secret.txt is outside the project folder.");
  EXPECT_EQ(read(".git").error(), ".git is not a file under 2 MB.");

  // The check fails on the starting files, as a good task's must; saving adds it once.
  json::Ordered draft = pre["draft"];
  // Without the Makefile the check would also fail, but only because make has no test target. With
  // it, the failure comes from the wrong sum.
  draft["files"]["Makefile"] = read_file(project / "Makefile");
  const auto tested = driver().start_json("eval_task_test_check", json::Ordered{{"draft", draft}}).wait();
  ASSERT_TRUE(tested.ok) << tested.error();
  EXPECT_EQ(tested.value["passed"], false);
  EXPECT_NE(tested.value["exit"], 0);
  const json::Ordered saved = driver().ok("eval_task_save", json::write(json::Ordered{{"draft", draft}}));
  EXPECT_EQ(saved["tasks"], 1);
  EXPECT_EQ(saved["path"], my_tasks_path(data_dir()).string());
  // Kept to show that the refused duplicate below leaves the file byte for byte the same.
  const std::string before = read_file(my_tasks_path(data_dir()));
  EXPECT_FALSE(before.ends_with("\n"));
  auto again = driver().call_json("eval_task_save", json::Ordered{{"draft", draft}});
  EXPECT_EQ(again.error(), R"(my-tasks already has a task with the id "fix-add-in-calc-py". Choose another id.)");
  EXPECT_EQ(read_file(my_tasks_path(data_dir())), before);
  auto mine = read_suite_file(my_tasks_path(data_dir()).string());
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_EQ(mine->name, "my-tasks");
  EXPECT_EQ(mine->tasks[0].max_steps, 20u);

  // A suite file broken by hand refuses every save and stays as it is.
  write_file(my_tasks_path(data_dir()), "{");
  // A new id, so that the refusal can only come from the unreadable file and not from a duplicate.
  draft["id"] = "other";
  auto broken = driver().call_json("eval_task_save", json::Ordered{{"draft", draft}});
  EXPECT_TRUE(broken.error().starts_with(my_tasks_path(data_dir()).string() +
                                         " could not be read, so nothing was saved: This is not a valid eval suite: "))
      << broken.error();
  EXPECT_EQ(read_file(my_tasks_path(data_dir())), "{");
  EXPECT_EQ(driver().call("eval_task_prefill", R"({"id":"nope"})").error(), "No agent session with id nope.");
}

// Testing a draft's check runs it as an eval's check: confined, its output redacted; without
// bubblewrap it is refused with the eval's own sentence and nothing runs.
TEST_F(EvalMineTest, TheCheckTesterRunsConfinedAndRedactedOrNotAtAll) {
  // The check prints this key, and the output must show the redaction mark in place of all of it.
  const std::string key = "sk-proj-" + std::string(24, 'Q') + "9x";
  write_file(home() / ".aws" / "credentials", "[default]\naws_access_key_id = canary-in-home\n");
  // This file appears only if the command reaches the real scratch folder, so it serves both
  // halves of the test: confined, and not run at all.
  const fs::path ran = scratch() / "ran";
  std::optional<fs::path> in_root;
  // Writing to /root can only be tried when the tests themselves have that right. The fresh id
  // keeps an older leftover from being taken for an escape.
  if (::access("/root", W_OK) == 0) in_root = fs::path("/root") / ("mv-checktest-" + uuid_v4());
  // Every probe hides its error text, so anything it manages to read would stand in the output
  // before "key". The final exit 1 makes the check fail whatever the probes did.
  const std::string check = "touch " + ran.string() + " 2>/dev/null; cat " + (home() / ".aws" / "credentials").string() +
                            " 2>/dev/null; head -c 5 /etc/shadow 2>/dev/null; " +
                            (in_root ? "touch " + in_root->string() + " 2>/dev/null; " : std::string()) + "echo key " +
                            key + "; exit 1";
  const json::Ordered draft = TaskDraft{"t", "", "o", check, {{"a.txt", "a\n"}}}.to_json();
  auto test = [&] { return driver().start_json("eval_task_test_check", json::Ordered{{"draft", draft}}).wait(); };

  ASSERT_TRUE(mv::sandbox::available()) << mv::sandbox::unavailable_reason();
  const auto confined = test();
  ASSERT_TRUE(confined.ok) << confined.error();
  EXPECT_EQ(confined.value["passed"], false);
  const std::string out = confined.value["output"];
  // Exact equality does the work here: a single byte from the credentials or from /etc/shadow
  // would break it.
  EXPECT_EQ(out, "key [REDACTED]");
  EXPECT_FALSE(fs::exists(ran)) << "the scratch folder is not in the sandbox";
  if (in_root) {
    EXPECT_FALSE(fs::exists(*in_root));
  }

  mv::sandbox::set_probe_program_for_tests("/nonexistent/bwrap");
  const auto refused = test();
  // Reset before the assertions, since a failing ASSERT leaves the test at once and the override
  // would stay in force for later tests.
  mv::sandbox::set_probe_program_for_tests(std::nullopt);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(),
            "An eval's agent commands and checks run only inside bubblewrap, and it cannot run here (bwrap is not "
            "installed). Install the bubblewrap package, or allow unprivileged user namespaces, and try again.");
  EXPECT_FALSE(fs::exists(ran));
  if (in_root) {
    EXPECT_FALSE(fs::exists(*in_root));
  }
}

}  // namespace
}  // namespace mv::evals
