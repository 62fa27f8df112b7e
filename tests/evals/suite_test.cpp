/*
 * Pins how eval suites are parsed, listed and checked, from bare JSON text up to real
 * interpreters. The parser tests build their input as text in memory and compare values or refusal
 * messages. The listing tests put files in a temporary home and read them back through
 * list_suites. The reference tests write the built-in tasks to scratch folders and run their
 * checks twice, with and without a solution. They also switch the sandbox probe for the duration
 * of a test, so teardown has to put it back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/sandbox.hpp"
#include "evals/sandbox.hpp"
#include "evals/suite.hpp"
#include "support/temp_home.hpp"

namespace mv::evals {
namespace {

namespace fs = std::filesystem;
using mv::testing::write_file;

// Joins raw text instead of building a JSON value, so repeated keys and wrong types reach the
// parser as written. Both arguments are member lists without braces, and suite_head must not be
// empty because a comma follows it.
std::string one_task(const std::string& task_fields, const std::string& suite_head = R"("name":"s","version":1)") {
  return "{" + suite_head + R"(,"tasks":[{)" + task_fields + "}]}";
}
// A complete task with no trailing comma, so a test adds a member by appending text that starts
// with one.
const std::string kTask = R"("id":"t1","title":"T","objective":"do it","files":{"a.py":"x"},"check":"true")";

TEST(EvalSuite, DefaultsAndKeptText) {
  // Blank space around the object and the unknown key "extra" are both accepted. Neither limit is
  // given, so 20 and 600 below are the defaults.
  auto s = parse_suite("  " + one_task(kTask + R"(,"extra":1)") + "\n");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->tasks[0].max_steps, 20u);
  EXPECT_EQ(s->tasks[0].timeout_secs, 600u);
  EXPECT_TRUE(s->tasks[0].protected_files.empty());
  auto big = parse_suite(one_task(kTask + R"(,"max_steps":100000,"files":{})"));
  // "files" given twice is a repeated key.
  EXPECT_FALSE(big.ok());
  // The same large max_steps passes here, so the number is not what refused the text above. An
  // empty "files" object is allowed too.
  auto empty_files = parse_suite(one_task(R"("id":"t1","title":"T","objective":"o","files":{},"check":"c","max_steps":100000)"));
  ASSERT_TRUE(empty_files.ok()) << empty_files.error();
  EXPECT_EQ(empty_files->tasks[0].max_steps, 100000u);
}

TEST(EvalSuite, RefusalsInOrder) {
  struct Case {
    std::string text;
    std::string want;  // exact message, or a prefix ending in ": "
  };
  const std::string bad = "This is not a valid eval suite: ";
  // The first six rows break the format itself: a byte order mark, null for a list, a negative
  // version, 4294967296 (one more than 32 unsigned bits hold), a repeated key and trailing text.
  // Several later rows carry two faults to fix which is reported first: a blank name before an
  // empty task list, a shared id before an empty title, a blank objective before an empty check.
  // "A.py" against "a.py" shows that names match by case.
  const Case cases[] = {
      {"\xEF\xBB\xBF" + one_task(kTask), bad},
      {one_task(kTask + R"(,"protected":null)"), bad},
      {one_task(kTask, R"("name":"s","version":-1)"), bad},
      {one_task(kTask + R"(,"max_steps":4294967296)"), bad},
      {one_task(kTask, R"("name":"s","name":"t","version":1)"), bad},
      {one_task(kTask) + "x", bad},
      {R"({"name":"   ","version":1,"tasks":[]})", "The suite needs a name."},
      {R"({"name":"s","version":1,"tasks":[]})", "The suite has no tasks."},
      {one_task(R"("id":"a b","title":"T","objective":"o","files":{},"check":"c")"),
       R"(Task id "a b" must be letters, digits, - or _.)"},
      {one_task(R"("id":"","title":"T","objective":"o","files":{},"check":"c")"),
       R"(Task id "" must be letters, digits, - or _.)"},
      {R"({"name":"s","version":1,"tasks":[{"id":"x","title":"","objective":"o","files":{},"check":"c"},)"
       R"({"id":"x","title":"","objective":"o","files":{},"check":"c"}]})",
       R"(Two tasks share the id "x".)"},
      {one_task(R"("id":"t","title":"T","objective":"  ","files":{},"check":"")"), "Task t has no objective."},
      {one_task(R"("id":"t","title":"T","objective":"o","files":{},"check":" ")"), "Task t has an empty check."},
      {one_task(R"("id":"t","title":"T","objective":"o","files":{},"check":"c","max_steps":0)"),
       "Task t needs max_steps and timeout_secs above zero."},
      {one_task(R"("id":"t","title":"T","objective":"o","files":{"a.py":""},"check":"c","protected":["A.py"])"),
       R"(Task t: protected file "A.py" is not in files.)"},
      {one_task(R"("id":"t","title":"T","objective":"o","files":{"a.py":""},"check":"c","protected":["./a.py"])"),
       R"(Task t: the path "./a.py" must be relative and stay inside the task folder.)"},
  };
  for (const auto& c : cases) {
    auto s = parse_suite(c.text);
    // Stops here on an accepted text, so error() is not read from a successful result.
    ASSERT_FALSE(s.ok()) << c.text;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(s.error().starts_with(c.want)) << s.error();
    } else {
      EXPECT_EQ(s.error(), c.want) << c.text;
    }
  }
}

TEST(EvalSuite, FilePathsSafeAndUnsafe) {
  // The drive-letter path is refused even though a POSIX system would treat it as relative.
  for (const char* name : {"../x.py", "/x.py", "C:/x.py", "./x.py", ""}) {
    auto s = parse_suite(one_task(std::string(R"("id":"t","title":"T","objective":"o","check":"c","files":{")") + name + R"(":""})"));
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error(), "Task t: the path " + quote_value(name) + " must be relative and stay inside the task folder.");
  }
  // The doubled escapes leave two backslashes in the JSON text, which decode to one, so the path
  // tested is sub\x.py. A "." or an empty part is accepted in the middle of a path, while a
  // leading "./" is refused above.
  for (const char* name : {"sub/x.py", "sub\\\\x.py", "a//b.py", "a/./b.py"}) {
    auto s = parse_suite(one_task(std::string(R"("id":"t","title":"T","objective":"o","check":"c","files":{")") + name + R"(":""})"));
    EXPECT_TRUE(s.ok()) << name << ": " << s.error();
  }
}

TEST(EvalSuite, CoreHasTenTasksOfTheFixedShape) {
  const Suite core = core_suite();
  EXPECT_EQ(core.name, "core");
  EXPECT_EQ(core.version, 1u);
  ASSERT_EQ(core.tasks.size(), 10u);
  for (const auto& t : core.tasks) {
    EXPECT_EQ(t.max_steps, 20u);
    EXPECT_EQ(t.timeout_secs, 600u);
    // One task is checked by a shell script and the others by Python, so the expected command
    // depends on the id.
    EXPECT_EQ(t.check, t.id == "fix-shell-script" ? "sh check.sh" : "python3 check.py") << t.id;
  }
}

class EvalSuitesCommand : public mv::testing::TempHomeTest {};

TEST_F(EvalSuitesCommand, ListsCoreUserFileAndPath) {
  auto only = list_suites(data_dir(), std::nullopt);
  ASSERT_TRUE(only.ok());
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].source, "core");

  // This file stays in place for the rest of the test, so later listings hold it as well; that is
  // why the given path is looked up with back() and not by index.
  write_file(my_tasks_path(data_dir()), "not json");
  // A blank path counts as no path: two entries come back, not three. The unreadable user file is
  // reported inside its own entry while the call succeeds.
  auto broken = list_suites(data_dir(), std::string("  "));
  ASSERT_TRUE(broken.ok());
  ASSERT_EQ(broken->size(), 2u);
  EXPECT_EQ((*broken)[1].name, "my-tasks");
  EXPECT_TRUE((*broken)[1].tasks.empty());
  EXPECT_TRUE((*broken)[1].error->starts_with("my-tasks.json could not be read: This is not a valid eval suite: "));
  EXPECT_EQ("core", (*broken)[0].name);  // the broken file does not hide the built-in suite

  const fs::path mine = scratch() / "mine.json";
  write_file(mine, one_task(kTask));
  auto with_path = list_suites(data_dir(), "  " + mine.string() + " ");
  ASSERT_TRUE(with_path.ok()) << with_path.error();
  EXPECT_EQ(with_path->back().source, mine.string());
  EXPECT_EQ(with_path->back().tasks[0].id, "t1");

  // Unlike the user's own file, a path that was asked for and cannot be read fails the whole call.
  const std::string missing = (scratch() / "nope.json").string();
  auto gone = list_suites(data_dir(), missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().starts_with("Could not read " + missing + ": No such file")) << gone.error();

  // A suite another user can change (here: others may write it) runs no check of its.
  ::chmod(mine.c_str(), 0666);
  // The same file was listed successfully above, so the mode is the one thing that changed. chmod
  // ignores the umask, which makes the 0666 in the message exact.
  auto open = list_suites(data_dir(), mine.string());
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error(), "The suite " + mine.string() +
                              " is not used: it can be changed by other users (mode 0666); make it writable by you "
                              "alone (chmod go-w " +
                              mine.string() + ").");
}

// Every reference solution passes its check, and every starting folder fails it: run with the
// real interpreters, confined by bubblewrap and in the fallback without it.
class CoreReference : public mv::testing::TempHomeTest, public ::testing::WithParamInterface<bool> {
 protected:
  // An empty probe setting keeps the normal lookup; a path that does not exist forces the
  // fallback. The assertion makes the bwrap row fail on a machine that cannot confine, where it
  // would otherwise repeat the fallback row unnoticed.
  void SetUp() override {
    TempHomeTest::SetUp();
    mv::sandbox::set_probe_program_for_tests(GetParam() ? std::nullopt : std::optional<std::string>("/nonexistent/bwrap"));
    ASSERT_EQ(sandbox::confined(), GetParam());
  }
  // Restores the normal probe so that later tests in this process do not inherit the nonexistent
  // program.
  void TearDown() override {
    mv::sandbox::set_probe_program_for_tests(std::nullopt);
    TempHomeTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Rows, CoreReference, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "bwrap" : "fallback"; });

TEST_P(CoreReference, SolutionsPassStartingFilesFail) {
  const fs::path solutions = mv::testing::source_dir() / "tests" / "evals" / "solutions";
  for (const Task& t : core_suite().tasks) {
    for (bool solved : {false, true}) {
      // The suffix gives the two runs of a task separate folders, so files left by the solved run
      // cannot make the starting files pass.
      const fs::path work = scratch() / (t.id + (solved ? "-solved" : "-start"));
      ASSERT_TRUE(write_task_files(work, t).ok());
      if (solved) {
        ASSERT_TRUE(fs::is_directory(solutions / t.id)) << t.id;
        // Solutions are laid over the starting files, hence the overwrite option. The iterator
        // does not descend, so solution files must sit directly in the task's folder.
        for (const auto& e : fs::directory_iterator(solutions / t.id))
          fs::copy_file(e.path(), work / e.path().filename(), fs::copy_options::overwrite_existing);
      }
      const CheckOutcome out = sandbox::run_check(work.string(), t.check, std::chrono::seconds(60));
      EXPECT_EQ(out.passed, solved) << t.id << (solved ? " solved: " : " start: ") << out.output;
      // (A python3 that is a shell wrapper may warn about the locale first.)
      if (solved) {
        EXPECT_TRUE(out.output.ends_with("OK")) << t.id;
      }
    }
  }
}

}  // namespace
}  // namespace mv::evals
