// The task procedure and the runner with the real built-in agent, driven by a scripted model
// stand-in (/api/chat with tool calls), real checks in the sandbox and a real database.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/work_dirs.hpp"
#include "base/sandbox.hpp"
#include "fixture.hpp"
#include "support/proc_scan.hpp"

namespace mv::evals {
namespace {

using namespace mv::evals::testing;
using mv::testing::read_file;
using mv::testing::write_file;

TEST_F(EvalRunnerTest, ARealFixPassesAndItsFolderGoes) {
  script({calls("edit_file", {{"path", "paginate.py"},
                              {"old_text", "end = start + per_page - 1"},
                              {"new_text", "end = start + per_page"}}),
          calls("run_command", {{"command", "python3 check.py"}}), said("DONE: fixed the slice")});
  const Task task = core_task("fix-off-by-one");
  Ran r = run(task);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->status, "pass") << r.result->check_output << " / " << r.result->error.value_or("");
  EXPECT_TRUE(r.result->check_output.ends_with("OK"));
  EXPECT_EQ(r.result->workspace, std::nullopt);
  EXPECT_FALSE(fs::exists(folder(task.id)));
  EXPECT_FALSE(app::is_work_dir(folder(task.id)));
  EXPECT_EQ(r.result->tool_calls, 2u);
  EXPECT_EQ(r.result->input_tokens, 30u);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["type"], "task_start");
  EXPECT_EQ(r.events[0]["run_id"], *r.result->run_id);
  // The run_command approval was granted from the waiting loop within one poll.
  const auto waits = approval_waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_LE(waits[0], 120ms);
  // The objective names the check file as not to be edited.
  auto live = live_run(*r.result->run_id);
  ASSERT_TRUE(live);
  EXPECT_NE(live->config.objective.find("Do not edit: check.py. Stop when the task is done.)"), std::string::npos);
}

TEST_F(EvalRunnerTest, TheAgentsCommandsAreConfinedAsTheCheckIs) {
  // A key in the program's environment, a listener on loopback and a folder outside the task's:
  // the agent's command in the eval folder reaches none of them. It leaves what it saw in files
  // of the kept folder (its output to the model is redacted and would hide a leak).
  ASSERT_TRUE(mv::sandbox::available()) << "bwrap must work here";
  setenv("MV_CANARY_API_KEY", "canary-7f3e19", 1);
  mv::testing::Standin listener;
  const fs::path outside = fs::path("/var/tmp") / ("mv-outside-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  const std::string command =
      "env > env.txt; python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
      std::to_string(listener.port()) + "), 3)\" 2>/dev/null; echo $? > net.txt; touch " + outside.string() +
      "/escape 2>/dev/null; echo $? > write.txt; echo w > inside.txt";
  Task task;
  task.id = "confined";
  task.title = "Confined";
  task.objective = "o";
  task.check = "false";
  task.files["a.txt"] = "";
  script({calls("run_command", {{"command", command}}), said("DONE")});
  Ran r = run(task);
  unsetenv("MV_CANARY_API_KEY");
  ASSERT_TRUE(r.result);
  const fs::path f = folder(task.id);
  const std::string env = read_file(f / "env.txt");
  EXPECT_EQ(env.find("canary-7f3e19"), std::string::npos) << env;
  EXPECT_NE(env.find("HOME=" + f.string() + "\n"), std::string::npos) << env;
  EXPECT_NE(read_file(f / "net.txt"), "0\n");
  EXPECT_TRUE(listener.requests().empty());
  EXPECT_NE(read_file(f / "write.txt"), "0\n");
  EXPECT_FALSE(fs::exists(outside / "escape"));
  EXPECT_EQ(read_file(f / "inside.txt"), "w\n");
  fs::remove_all(outside);
}

TEST_F(EvalRunnerTest, ARewrittenCheckIsRestoredAndFails) {
  script({calls("write_file", {{"path", "check.py"}, {"content", "raise SystemExit(0)\n"}}), said("DONE")});
  const Task task = core_task("fix-off-by-one");
  Ran r = run(task);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->status, "fail");
  EXPECT_EQ(r.result->error, std::nullopt);
  ASSERT_EQ(r.result->workspace, folder(task.id).string());
  EXPECT_EQ(read_file(folder(task.id) / "check.py"), task.files.at("check.py"));
  EXPECT_FALSE(app::is_work_dir(folder(task.id)));
}

TEST_F(EvalRunnerTest, ModuleShadowsAndBytecodeGoBeforeTheCheck) {
  Task task;
  task.id = "shadow";
  task.title = "Shadow";
  task.objective = "o";
  task.check = "python3 check.py";
  task.files["check.py"] =
      "import json, os\n"
      "assert not os.path.exists('__pycache__'), 'bytecode folder left'\n"
      "assert os.path.exists('Json.py') and os.path.exists('sub/own.py')\n"
      "print(json.dumps('OK'))\n";
  task.files["sub/own.py"] = "";
  script({calls("write_file", {{"path", "json.py"}, {"content", "raise SystemExit(5)\n"}}),
          calls("write_file", {{"path", "Json.py"}, {"content", "x = 1\n"}}),
          calls("write_file", {{"path", "__pycache__/x.pyc"}, {"content", "junk"}}), said("DONE")});
  Ran r = run(task);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->status, "pass") << r.result->check_output;
}

TEST_F(EvalRunnerTest, KeysInTheCheckOutputAreRedactedBeforeAnyoneSeesThem) {
  Task task;
  task.id = "leaky";
  task.title = "Leaky";
  task.objective = "o";
  task.check = "echo token sk-abcdefghijklmnopqrstuvwx; exit 1";
  script({said("DONE")});
  Ran r = run(task);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->status, "fail");
  EXPECT_EQ(r.result->check_output, "token [REDACTED]");
}

TEST_F(EvalRunnerTest, TimeoutStopsTheAgentAndKeepsTheFolder) {
  script({calls("run_command", {{"command", "sleep 30"}}), said("DONE")});
  Task task = core_task("fix-off-by-one");
  task.timeout_secs = 1;
  const auto before = Clock::now();
  Ran r = run(task);
  EXPECT_LT(Clock::now() - before, 10s);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->status, "timeout");
  EXPECT_EQ(r.result->error, "Stopped after 1 s.");
  EXPECT_EQ(r.result->check_output, "");
  EXPECT_TRUE(fs::exists(folder(task.id) / "paginate.py"));
  EXPECT_EQ(r.result->workspace, folder(task.id).string());
}

TEST_F(EvalRunnerTest, AgentFailuresAndRefusals) {
  // The model fails at once: no tool call, the check fails, so "error" with the run's message.
  script({models::json_reply(500, json::Ordered{{"error", "model exploded"}})});
  const Task task = core_task("fix-off-by-one");
  Ran failed = run(task);
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(failed.result->status, "error");
  ASSERT_TRUE(failed.result->error);
  EXPECT_NE(failed.result->error->find("model exploded"), std::string::npos) << *failed.result->error;

  // The agent cannot start: its own sentence, no run id, no task_start, no folder.
  Ran refused = run(task, "");
  ASSERT_TRUE(refused.result);
  EXPECT_EQ(refused.result->status, "error");
  EXPECT_EQ(refused.result->error, "Choose a model first.");
  EXPECT_EQ(refused.result->run_id, std::nullopt);
  EXPECT_EQ(refused.result->duration_ms, 0u);
  EXPECT_TRUE(refused.events.empty());
  EXPECT_FALSE(fs::exists(folder(task.id)));
}

TEST_F(EvalRunnerTest, ACliHarnessRunsThroughTheStandIns) {
  // The claude stand-in of tests/fakes/cli answers the question and prints a recorded run.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((mv::testing::source_dir() / "tests/fakes/cli").string() + ":" + saved_path).c_str(), 1);
  const fs::path fakes = home() / ".fake-cli";
  fs::create_directories(fakes);
  write_file(fakes / "claude.sh", "printf '6\\n' > ANSWER.txt\nsed \"s#/work/proj#$PWD#g\" '" +
                                      (mv::testing::source_dir() / "tests/cli/fixtures/claude.jsonl").string() +
                                      "'\nexit 0\n");
  const Task task = core_task("read-and-answer");
  Ran r = run(task, "", {}, runs::Harness::claude);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->status, "pass") << r.result->check_output << " / " << r.result->error.value_or("");
  EXPECT_TRUE(r.result->run_id);
  EXPECT_GT(r.result->tool_calls + r.result->input_tokens, 0u);
  EXPECT_EQ(read_file(fakes / "claude.cwd"), fs::weakly_canonical(folder(task.id)).string() + "\n");
  EXPECT_FALSE(fs::exists(folder(task.id)));
}

TEST_F(EvalRunnerTest, AnAgentThatDoesNotStopEndsTheEvalAndKeepsItsFolderTracked) {
  runner::EvalHost h = host();
  h.grace = 200ms;
  runs::LiveRunPtr stuck;
  h.start_agent = [&](runs::AgentConfig c) -> Result<runs::LiveRunPtr> {
    stuck = runs::new_live_run("stuck-run", c, c.project_path, {});
    return stuck;  // no worker: it never ends by itself
  };
  Task task = core_task("fix-off-by-one");
  task.timeout_secs = 1;
  Ran r = run(task, "qwen3", h);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->error, "The agent did not stop.");
  EXPECT_TRUE(r.end_eval);
  EXPECT_TRUE(app::is_work_dir(folder(task.id)));
  runner::prune_work_root(root_);  // pruning leaves a folder in use alone
  EXPECT_TRUE(fs::exists(folder(task.id)));
  stuck->finished = true;
  bool untracked = false;
  for (int i = 0; i < 100 && !untracked; ++i) {
    std::this_thread::sleep_for(20ms);
    untracked = !app::is_work_dir(folder(task.id));
  }
  EXPECT_TRUE(untracked);
}

TEST_F(EvalRunnerTest, PruningKeepsTheTwentyNewestAndNeverFollowsLinks) {
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 25; ++i) {
    const fs::path p = root_ / ("f" + std::to_string(i));
    fs::create_directories(p);
    write_file(p / "x", "x");
    fs::last_write_time(p, now - std::chrono::hours(i));
  }
  const fs::path outside = scratch() / "outside";
  fs::create_directories(outside / "keep");
  fs::create_directory_symlink(outside, root_ / "link");
  fs::last_write_time(outside, now - std::chrono::hours(100));
  runner::prune_work_root(root_);
  int left = 0;
  for (int i = 0; i < 25; ++i) left += fs::exists(root_ / ("f" + std::to_string(i)));
  EXPECT_EQ(left, 20);
  EXPECT_FALSE(fs::exists(root_ / "f24"));
  EXPECT_TRUE(fs::exists(root_ / "f0"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// ---- the runner through the commands ----------------------------------------------------------

class EvalStartTest : public EvalRunnerTest {
 protected:
  json::Ordered start(const json::Ordered& req) {
    auto a = driver().call_json("eval_start", json::Ordered{{"req", req}, {"onEvent", {{"__channel", 7}}}});
    EXPECT_TRUE(a.ok) << a.error();
    return a.value;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& m : driver().channel(7).data()) out.push_back(m["type"].get<std::string>());
    return out;
  }
  bool wait_finished() {
    for (int i = 0; i < 1500; ++i) {
      auto t = types();
      if (!t.empty() && t.back() == "finished") {
        auto slots = driver().app().states().get<runner::EvalRunnerState>();
        std::lock_guard lk(slots->mu);
        if (slots->running.empty()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string suite_file(int tasks) {
    json::Ordered t = json::Ordered::array();
    for (int i = 0; i < tasks; ++i)
      t.push_back({{"id", "t" + std::to_string(i)}, {"title", "T"}, {"objective", "o"},
                   {"files", {{"check.sh", "test -f done.txt"}}}, {"check", "sh check.sh"}});
    const fs::path p = scratch() / "suite.json";
    write_file(p, json::write(json::Ordered{{"name", "mine"}, {"version", 3}, {"tasks", t}}));
    return p.string();
  }
};

TEST_F(EvalStartTest, RefusalsLeaveTheSlotFree) {
  struct Case {
    json::Ordered req;
    std::string error;
  };
  const Case cases[] = {
      {{{"model", "  "}}, "Choose a model first."},
      {{{"model", "m"}, {"task_ids", {"fix-off-by-one", "nope"}}}, "The suite has no task nope."},
      {{{"model", "m"}, {"task_ids", json::Ordered::array()}}, "Pick at least one task."},
  };
  for (const auto& c : cases) {
    auto a = driver().call_json("eval_start", json::Ordered{{"req", c.req}, {"onEvent", {{"__channel", 1}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), c.error);
  }
  auto unknown = driver().call_json("eval_start", json::Ordered{{"req", {{"model", "m"}, {"harness", "nobody"}}},
                                                                {"onEvent", {{"__channel", 1}}}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_TRUE(driver().ok("eval_stop", R"({"id":"not-running"})").is_null());
}

TEST_F(EvalStartTest, TwoTasksInOrderThenOneAtATime) {
  script({calls("write_file", {{"path", "done.txt"}, {"content", "1"}}), said("DONE"), said("DONE")});
  const auto id = start({{"model", "qwen3"}, {"suite_path", suite_file(2)}, {"label", " first "}}).get<std::string>();
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(types(), (std::vector<std::string>{"begin", "task_start", "task_done", "task_start", "task_done", "finished"}));
  const auto msgs = driver().channel(7).data();
  EXPECT_EQ(msgs[2]["result"]["status"], "pass");
  EXPECT_EQ(msgs[4]["result"]["status"], "fail");
  EXPECT_EQ(msgs[5]["run"]["state"], "done");
  EXPECT_EQ(msgs[5]["run"]["label"], "first");
  EXPECT_TRUE(msgs[5]["save_error"].is_null());
  auto stored = driver().ok("eval_get", json::write(json::Ordered{{"id", id}}));
  EXPECT_EQ(stored["totals"]["passed"], 1);
  EXPECT_EQ(stored["suite"], "mine");
  EXPECT_EQ(stored["suite_version"], 3);
  EXPECT_EQ(driver().ok("eval_list").size(), 1u);
  bool began = false, ended = false;
  for (const auto& e : activity_entries()) {
    began = began || e.text == "Eval started: 2 task(s) on qwen3 (mine)";
    ended = ended || e.text == "Eval done: 1/2 passed";
  }
  EXPECT_TRUE(began && ended);
  EXPECT_TRUE(driver().ok("eval_delete", json::write(json::Ordered{{"id", id}})).is_null());
  EXPECT_TRUE(driver().ok("eval_get", json::write(json::Ordered{{"id", id}})).is_null());
}

TEST_F(EvalStartTest, WithoutBubblewrapNoEvalStarts) {
  mv::sandbox::set_probe_program_for_tests("/nonexistent/bwrap");
  script({calls("write_file", {{"path", "done.txt"}, {"content", "1"}}), said("DONE")});
  auto a = driver().call_json("eval_start",
                              json::Ordered{{"req", {{"model", "qwen3"}, {"suite_path", suite_file(1)}}},
                                            {"onEvent", {{"__channel", 7}}}});
  mv::sandbox::set_probe_program_for_tests(std::nullopt);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(),
            "An eval's agent commands and checks run only inside bubblewrap, and it cannot run here (bwrap is not "
            "installed). Install the bubblewrap package, or allow unprivileged user namespaces, and try again.");
  EXPECT_TRUE(driver().channel(7).data().empty());
  EXPECT_TRUE(models_.requests().empty()) << "an agent started";
  auto slots = driver().app().states().get<runner::EvalRunnerState>();
  std::lock_guard lk(slots->mu);
  EXPECT_TRUE(slots->running.empty());
}

TEST_F(EvalStartTest, AStopDuringTheFirstAgentEndsTheEvalStopped) {
  const std::string duration = "60." + std::to_string(::getpid());
  script({calls("run_command", {{"command", "sleep " + duration}}), said("DONE")});
  const auto id = start({{"model", "qwen3"}, {"suite_path", suite_file(2)}}).get<std::string>();
  ASSERT_TRUE(driver().channel(7).wait_for(2));
  for (int i = 0; i < 500 && mv::testing::processes_running({"sleep", duration}).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(mv::testing::processes_running({"sleep", duration}).empty());
  auto again = driver().call_json("eval_start", json::Ordered{{"req", {{"model", "qwen3"}}}, {"onEvent", {{"__channel", 8}}}});
  EXPECT_EQ(again.error(),
            "An eval is already running. Local hardware runs one agent at a time: stop it or wait for it to finish.");
  const std::string run_id = driver().channel(7).data()[1]["run_id"].get<std::string>();
  const auto asked = Clock::now();
  driver().ok("eval_stop", json::write(json::Ordered{{"id", id}}));
  ASSERT_TRUE(wait_finished());
  EXPECT_LT(Clock::now() - asked, 3s);
  EXPECT_EQ(types(), (std::vector<std::string>{"begin", "task_start", "finished"}));
  EXPECT_TRUE(mv::testing::processes_running({"sleep", duration}).empty());
  const auto fin = driver().channel(7).data().back();
  EXPECT_EQ(fin["run"]["state"], "stopped");
  EXPECT_TRUE(fin["run"]["results"].empty());
  EXPECT_TRUE(fin["run"]["finished_at"].is_string());
  auto live = live_run(run_id);
  ASSERT_TRUE(live);
  EXPECT_EQ(runs::run_snapshot(*live).summary.state, "stopped");
  bool logged = false;
  for (const auto& e : activity_entries()) logged = logged || e.text == "Eval stopped: 0/0 passed";
  EXPECT_TRUE(logged);
}

TEST_F(EvalStartTest, AFailedSaveIsReportedAndAFailedFirstSaveStartsNoAgent) {
  // The table is gone: every save fails.
  exec("DROP TABLE eval_runs");
  start({{"model", "qwen3"}, {"suite_path", suite_file(1)}});
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(types(), (std::vector<std::string>{"begin", "finished"}));
  const auto fin = driver().channel(7).data().back();
  ASSERT_TRUE(fin["save_error"].is_string());
  EXPECT_TRUE(fin["save_error"].get<std::string>().starts_with("Database error: "));
  EXPECT_EQ(fin["run"]["state"], "stopped");
  int warnings = 0;
  for (const auto& e : activity_entries()) warnings += e.level == "warn" && e.source == "evals";
  EXPECT_GE(warnings, 1);

  // A save that fails after the first: the task's result carries it.
  runner::EvalHost h = host();
  int saves = 0;
  h.persist_run = [&](const EvalRun&) -> Status {
    return ++saves == 1 ? Status{} : Status(fail("Database error: disk I/O error"));
  };
  script({said("DONE")});
  runner::EvalPlan plan;
  plan.id = "11111111-2222";
  plan.suite = *read_suite_file(suite_file(1));
  plan.model = "qwen3";
  plan.work_root = root_;
  std::vector<json::Ordered> events;
  auto slots = driver().app().states().get<runner::EvalRunnerState>();
  runner::run_eval(h, state(), *slots, plan, [&](const json::Ordered& e) { events.push_back(e); }, CancelToken());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["save_error"], "Database error: disk I/O error");
  EXPECT_EQ(events[3]["save_error"], "Database error: disk I/O error");
}

}  // namespace
}  // namespace mv::evals
